"""End to end: many connections through the gates at once. With a classic peer
a burst of clients waits in the Client port's backlog and is served one after
another; between two gates of this version each connection runs beside the
others with a flow of its own and ends on its own, with its own record row."""

import hashlib
import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
from dranvel_support import recv_exactly, wait_until  # noqa: E402
from twopcs import CLOSE_WORD, run_clients  # noqa: E402
import test_e2e  # noqa: E402  (its PCs per test class)
from test_record import log_rows  # noqa: E402

KIB = 1 << 10
MIB = 1 << 20


def sha(data):
    return hashlib.sha256(data).hexdigest()


class ClassicPeerBurst(test_e2e.PcsTestCase):
    """The Server gate kept classic: one connection at a time, as the classic
    protocol has it, and a burst of clients queued rather than reset."""
    options = {"classic": ("server",)}

    def test_32_clients_at_once_are_all_served_one_after_another_exact(self):
        self.pcs.open_connection(timeout=120).close()
        payloads = [os.urandom(64 * KIB) for _ in range(32)]
        results = run_clients(self.pcs.client_port, payloads)
        for index, payload in enumerate(payloads):
            digest, _, error = results[index]
            self.assertIsNone(error, "client %d" % index)
            self.assertEqual(sha(payload), digest, "client %d" % index)


def relayed(port, timeout=60):
    """A connection to the Client port that has had one byte echoed."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    conn.sendall(b"?")
    if recv_exactly(conn, 1, timeout=timeout) != b"?":
        raise AssertionError("no echo")
    return conn


def endings(pc, since):
    """The endings of the record rows that pc's gate added after the first since rows."""
    return [row["ending"] for row in (log_rows(pc) or [])[since:]]


class ManyAtOnce(test_e2e.PcsTestCase):
    """Both gates of this version: connections run beside each other."""

    def setUp(self):
        test_e2e.relaying_connection(self.pcs).close()

    def rows(self):
        return [len(log_rows(pc) or []) for pc in (self.pcs.client, self.pcs.server)]

    def test_32_connections_at_once_each_a_mebibyte_echoed_exact(self):
        payloads = [os.urandom(MIB) for _ in range(32)]
        results = run_clients(self.pcs.client_port, payloads)
        for index, payload in enumerate(payloads):
            digest, _, error = results[index]
            self.assertIsNone(error, "client %d" % index)
            self.assertEqual(sha(payload), digest, "client %d" % index)

    def test_a_stalled_reader_holds_back_only_its_own_connection(self):
        pause = 20
        payloads = [os.urandom(2 * MIB) for _ in range(4)]
        started = time.monotonic()
        results = run_clients(self.pcs.client_port, payloads,
                              {0: {"pause_after": 256 * KIB, "pause": pause}})
        for index, payload in enumerate(payloads):
            digest, _, error = results[index]
            self.assertIsNone(error, "client %d" % index)
            self.assertEqual(sha(payload), digest, "client %d" % index)
        # The others came back while the first one's reader still slept.
        self.assertGreaterEqual(results[0][1], pause)
        for index in range(1, 4):
            self.assertLess(results[index][1], pause, "client %d waited for the stalled one" % index)
        self.assertGreaterEqual(time.monotonic() - started, pause)

    def test_a_service_that_closes_ends_only_its_own_connection(self):
        before = self.rows()
        others = [relayed(self.pcs.client_port) for _ in range(3)]
        quitter = relayed(self.pcs.client_port)
        with quitter:
            quitter.sendall(CLOSE_WORD)
            self.assertTrue(test_e2e.closed_by_peer(quitter))
        wait_until(lambda: "service-closed" in endings(self.pcs.server, before[1]), 60,
                   what="the server's row of the closed service")
        self.assertEqual(endings(self.pcs.server, before[1]), ["service-closed"])
        for conn in others:
            with conn:
                payload = os.urandom(256 * KIB)
                conn.sendall(payload)
                self.assertEqual(sha(payload), sha(recv_exactly(conn, len(payload), timeout=120)))

    def test_a_service_that_takes_no_connection_holds_back_only_the_new_one(self):
        flowing = relayed(self.pcs.client_port)
        fillers = self.pcs.service.hold_accepts()
        try:
            waiting = socket.create_connection(("127.0.0.1", self.pcs.client_port), timeout=60)
            waiting.sendall(b"waiting")
            waiting.settimeout(3)
            with self.assertRaises(socket.timeout):
                waiting.recv(1)  # its connect to the service hangs meanwhile
            with flowing:
                payload = os.urandom(256 * KIB)
                flowing.sendall(payload)
                self.assertEqual(sha(payload),
                                 sha(recv_exactly(flowing, len(payload), timeout=60)))
        finally:
            self.pcs.service.resume_accepts()
            for filler in fillers:
                filler.close()
        with waiting:
            self.assertEqual(recv_exactly(waiting, 7, timeout=120), b"waiting")

    def test_closing_the_gate_ends_every_connection_as_gate_closed(self):
        before = self.rows()
        conns = [relayed(self.pcs.client_port) for _ in range(8)]
        wait_until(lambda: self.pcs.client.status().get("up") == "8", 60,
                   what="8 connections up in DranvelCtl status")
        current = [line for line in self.pcs.client.ctl("status")[1].splitlines()
                   if line.startswith("current: ")]
        self.assertEqual(len(current), 8)
        self.pcs.client.ctl("disconnect")
        wait_until(lambda: len(endings(self.pcs.client, before[0])) >= 8, 60,
                   what="8 rows in the client's record")
        self.assertEqual(endings(self.pcs.client, before[0]), ["gate-closed"] * 8)
        for conn in conns:
            with conn:
                self.assertTrue(test_e2e.closed_by_peer(conn))
        self.pcs.client.ctl("open")


class OneMoreThanTheLimit(test_e2e.PcsTestCase):
    """A Client gate that carries 4 connections at once: the fifth waits in the
    backlog until one ends, and is then served; none is lost."""

    @classmethod
    def prepare(cls, pcs):
        pcs.client.configure_gate(1, client_port=pcs.client_port, auto_connect=1,
                                  auto_user="bob", max_connections=4)

    def test_the_fifth_waits_its_turn_and_nothing_is_lost(self):
        test_e2e.relaying_connection(self.pcs).close()
        first = [relayed(self.pcs.client_port) for _ in range(4)]
        fifth = socket.create_connection(("127.0.0.1", self.pcs.client_port), timeout=60)
        with fifth:
            fifth.sendall(b"fifth")
            fifth.settimeout(3)
            with self.assertRaises(socket.timeout):
                fifth.recv(1)  # nothing comes back while four are up
            first[0].close()
            self.assertEqual(recv_exactly(fifth, 5, timeout=60), b"fifth")
        for conn in first[1:]:
            with conn:
                conn.sendall(b"still here")
                self.assertEqual(recv_exactly(conn, 10, timeout=60), b"still here")


if __name__ == "__main__":
    unittest.main(verbosity=2)
