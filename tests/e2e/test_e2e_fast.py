"""End to end, gates of this version: with a classic gate (the other side's
CLASSIC switch) the wire is the classic one; between two of them the tunnel
runs without the tick and in wide packets, and loses nothing to a slow
service or a local program that stops reading."""

import hashlib
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support"), os.path.join(HERE, "..", "..", "bench")]
from dranvel_support import wait_until  # noqa: E402
from twopcs import echo_transfer  # noqa: E402
from slow_service import MemorySampler, SlowEchoService, paced_echo_transfer  # noqa: E402
import test_e2e  # noqa: E402  (its PCs per test class; imported whole so its tests stay its own)

MIB = 1 << 20

KIND_NULL, KIND_CONNECTION, KIND_DATA, KIND_ANNOUNCE, KIND_WIDE_DATA = 0, 1, 3, 16, 17
CLASSIC_KINDS = {KIND_NULL, KIND_CONNECTION, KIND_DATA}
SLOT_PAYLOAD = 30976 - 40  # the most a classic-sized packet carries


def written_headers(pc, start=0):
    """(time index, header fields) of each packet the PC's gate wrote, from its
    stand-in's log of the gate's lines (cut at 200 characters: the header is in)."""
    headers = []
    for line in pc.standin_log.lines[start:]:
        words = line.split(" ")
        if not line.startswith("gate -> ALTER APPLICATION ") or len(words) < 8 or words[5] != "WRITE":
            continue
        raw = bytes.fromhex(words[7][:80])
        field = lambda at: raw[at] | raw[at + 1] << 8  # noqa: E731
        headers.append({"kind": field(10), "dataSize": field(2), "seq": int.from_bytes(raw[28:32], "little"),
                        "wideSize": int.from_bytes(raw[32:36], "little"), "reserved": raw[32:40]})
    return headers


def sha(data):
    return hashlib.sha256(data).hexdigest()


class ClassicPeer:
    """One gate kept classic, the other of this version; the subclasses say
    which side is which."""
    classic_side = None

    def test_the_wire_is_classic_and_a_mebibyte_comes_back_exact(self):
        pcs = self.pcs
        conn = pcs.open_connection(timeout=120)
        with conn:
            payload = os.urandom(MIB)
            started = time.monotonic()
            echoed, _ = echo_transfer(conn, payload)
            seconds = time.monotonic() - started
            self.assertEqual(sha(payload), sha(echoed))
        classic_pc = pcs.server if self.classic_side == "server" else pcs.client
        new_pc = pcs.client if classic_pc is pcs.server else pcs.server
        # Keep-alives after 600 idle ticks, from both gates: the wire rests classically.
        wait_until(lambda: all(any(h["kind"] == KIND_NULL for h in written_headers(pc))
                               for pc in (classic_pc, new_pc)), 60, what="a keep-alive from each gate")
        for pc in (classic_pc, new_pc):
            headers = written_headers(pc)
            name = "%s gate" % pc.name
            self.assertEqual([h["seq"] for h in headers], list(range(len(headers))),
                             name + ": every packet numbered in order")
            kinds = [h["kind"] for h in headers]
            if pc is new_pc:
                # Its announcement, which the classic gate counts and ignores, and nothing else new.
                self.assertEqual(kinds[0], KIND_ANNOUNCE, name)
                kinds = kinds[1:]
            self.assertLessEqual(set(kinds), CLASSIC_KINDS, name)
            self.assertTrue(all(h["dataSize"] <= SLOT_PAYLOAD for h in headers), name)
            self.assertTrue(all(h["reserved"] == bytes(8) for h in headers[-len(kinds):]),
                            name + ": the classic header's last 8 bytes stay 0")
            data = sum(1 for k in kinds if k == KIND_DATA)
            # One packet per 20 ms tick at most: 50 a second, with room for a late tick.
            self.assertLessEqual(data, 52 * seconds + 2,
                                 "%s: %d data packets in %.1f s" % (name, data, seconds))


class ClassicServerGate(ClassicPeer, test_e2e.PcsTestCase):
    classic_side = "server"
    options = {"classic": ("server",)}


class ClassicClientGate(ClassicPeer, test_e2e.PcsTestCase):
    classic_side = "client"
    options = {"classic": ("client",)}


class BothOfThisVersion(test_e2e.PcsTestCase):
    """Both gates of this version; the service behind the Server side can be
    slowed down (SlowEchoService at its fastest unless a test slows it)."""

    @classmethod
    def prepare(cls, pcs):
        pcs.service.stop()
        cls.service = pcs.service = SlowEchoService(0, 0, 0)
        pcs.server.configure_gate(0, server_port=cls.service.port)

    def setUp(self):
        self.service.rate = 0
        self.service.read = 0

    def test_64_mib_echoed_exact_both_ways_at_once_in_wide_packets(self):
        marks = [len(pc.standin_log.lines) for pc in (self.pcs.client, self.pcs.server)]
        conn = self.pcs.open_connection(timeout=120)
        with conn:
            payload = os.urandom(64 * MIB)
            echoed, seconds = echo_transfer(conn, payload, timeout=900)
            self.assertEqual(len(payload), len(echoed))
            self.assertEqual(sha(payload), sha(echoed))
        for pc, mark in zip((self.pcs.client, self.pcs.server), marks):
            wide = [h for h in written_headers(pc, mark) if h["kind"] == KIND_WIDE_DATA]
            self.assertTrue(wide, "%s gate wrote no wide packet" % pc.name)
            # Two small reads join into a small wide packet; under load most are wider than a slot.
            self.assertTrue(all(0 < h["wideSize"] <= 65536 for h in wide), pc.name)
            self.assertTrue(any(h["wideSize"] > SLOT_PAYLOAD for h in wide), pc.name)
        print("64 MiB echoed in %.1f s, %.0f B/s each way; wide packets of %d to %d bytes"
              % (seconds, len(payload) / seconds, min(h["wideSize"] for h in wide),
                 max(h["wideSize"] for h in wide)))

    def test_a_slow_service_and_a_stalled_reader_lose_nothing_in_bounded_memory(self):
        memory = MemorySampler(self.pcs)
        before = memory.now()
        memory.start_peak()
        try:
            # The service reads 400 KB/s: the writer waits for it, nothing piles up.
            self.service.rate = 400 * 1024
            conn = self.pcs.open_connection(timeout=120)
            with conn:
                payload = os.urandom(2 * MIB)
                echoed, _, _ = paced_echo_transfer(conn, payload, 0, 0)
                self.assertEqual(sha(payload), sha(echoed), "slow service")
            # The local program stops reading for 15 s after a MiB and goes on sending.
            self.service.rate = 0
            conn = self.pcs.open_connection(timeout=120)
            with conn:
                payload = os.urandom(16 * MIB)
                echoed, _, at_resume = paced_echo_transfer(conn, payload, 0, 15)
                self.assertEqual(sha(payload), sha(echoed), "stalled reader")
                self.assertIsNotNone(at_resume)
        finally:
            memory.stop_peak()
        for label, peak in memory.peak.items():
            growth = peak[1] - before[label][1]
            # A few windows and queues: the gates' queues are allocated whole, a
            # stand-in holds at most its streams' windows.
            self.assertLess(growth, 8 * 1024, "%s grew by %d KB private" % (label, growth))


if __name__ == "__main__":
    unittest.main(verbosity=2)
