"""End to end: two PCs (two Wine prefixes), each with a stand-in and a gate,
forward real TCP connections from the Client port to an echo service."""

import hashlib
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
from dranvel_support import recv_exactly, wait_until  # noqa: E402
from twopcs import CLOSE_WORD, TwoPcs, echo_transfer  # noqa: E402

BUILD = os.environ["DRANVEL_BUILD"]
WINE_RUN = os.environ["DRANVEL_WINE_RUN"]
ROOT = os.path.join(BUILD, "e2e")


def make_pcs(name, **options):
    return TwoPcs(os.path.join(ROOT, name), os.path.join(BUILD, "bin"), WINE_RUN, **options)


# The Client side's status line while the gate is attached and closed, and
# while the messenger refuses the attach.
GATE_CLOSED = "Gateは閉じています"
ATTACH_REFUSED = "通信ドライバと切断中"


def relays(port):
    """True when a connection to the Client port gets a byte echoed. A gate that
    has no stream refuses the connection or closes it; the wait for the echo
    matters only if something listens and keeps quiet."""
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        return False
    with conn:
        conn.settimeout(20)
        try:
            conn.sendall(b"?")
            return conn.recv(1) == b"?"
        except OSError:
            return False


def relaying_connection(pcs, timeout=240):
    """A relayed connection, whatever an earlier test left: a gate that stays
    closed is opened again (auto-connect would take up to a minute)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return pcs.open_connection(timeout=15)
        except TimeoutError:
            if time.monotonic() >= deadline:
                raise
        status = pcs.client.status()
        # The button offers "open" while the gate is closed; the status line
        # says closed only once the messenger has attached.
        if status.get("gate") == "open" and status.get("status", "").startswith(GATE_CLOSED):
            pcs.client.ctl("open")


def closed_by_peer(conn, timeout=60):
    """True when the other end closes the connection (EOF or reset) within timeout."""
    conn.settimeout(timeout)
    try:
        while True:
            if not conn.recv(65536):
                return True
    except ConnectionError:
        return True
    except socket.timeout:
        return False


class PcsTestCase(unittest.TestCase):
    """Two PCs shared by the tests of one class, made with the class's options."""
    options = {}

    @classmethod
    def prepare(cls, pcs):
        """Changes the configuration before anything starts."""

    @classmethod
    def setUpClass(cls):
        cls.pcs = make_pcs(cls.__name__, **cls.options)
        try:
            cls.prepare(cls.pcs)
            cls.pcs.start()
        except Exception:
            cls.pcs.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pcs.stop()


class Forwarding(PcsTestCase):
    """The Client side opens the gate by itself; data flows both ways. The tests
    share one pair of PCs, so each starts from a relayed connection of its own."""

    def setUp(self):
        self.conn = relaying_connection(self.pcs)
        self.addCleanup(self.conn.close)

    def test_small_writes_and_five_megabytes_byte_exact(self):
        conn = self.conn
        with conn:
            for size in (1, 7, 100, 1500, 10240, 10241, 30000):
                payload = os.urandom(size)
                conn.sendall(payload)
                self.assertEqual(payload, recv_exactly(conn, size), "size %d" % size)
            big = os.urandom(5 * 1024 * 1024 + 123)
            echoed, _ = echo_transfer(conn, big)
            self.assertEqual(len(big), len(echoed))
            self.assertEqual(hashlib.sha256(big).hexdigest(), hashlib.sha256(echoed).hexdigest())

    def test_connections_one_after_the_other_and_either_side_closing(self):
        # Local client closes first, several times over the same stream.
        for round_number in range(3):
            conn = self.conn if round_number == 0 else self.pcs.open_connection(timeout=60)
            with conn:
                conn.sendall(b"round %d" % round_number)
                self.assertEqual(b"round %d" % round_number, recv_exactly(conn, 7))
        # The service closes first: the gate closes the local connection.
        conn = self.pcs.open_connection(timeout=60)
        with conn:
            conn.sendall(CLOSE_WORD)
            self.assertTrue(closed_by_peer(conn), "the service's close did not reach the client")
        # And the next connection is accepted and relayed again.
        conn = self.pcs.open_connection(timeout=60)
        conn.close()

    def test_gate_closed_and_reopened_with_dranvelctl(self):
        conn = self.conn
        rc, out = self.pcs.client.ctl("disconnect")
        self.assertEqual(0, rc, out)
        self.assertTrue(closed_by_peer(conn, 60), "closing the gate left the local connection open")
        conn.close()
        # The open/close button reads "open" while the gate is closed.
        wait_until(lambda: self.pcs.client.status().get("gate") == "open", 60, interval=1,
                   what="the gate to show closed")
        rc, out = self.pcs.client.ctl("open")
        self.assertEqual(0, rc, out)
        self.pcs.open_connection(timeout=90).close()

    def test_gate_closed_from_the_server_side(self):
        conn = self.conn
        rc, out = self.pcs.server.ctl("disconnect")
        self.assertEqual(0, rc, out)
        self.assertTrue(closed_by_peer(conn, 60), "the Server side's close left the connection open")
        conn.close()
        wait_until(lambda: self.pcs.client.status().get("gate") == "open", 60, interval=1,
                   what="the Client side's gate to show closed")
        self.assertEqual(0, self.pcs.client.ctl("open")[0])
        self.pcs.open_connection(timeout=90).close()


class ServiceAbsent(PcsTestCase):
    def test_client_connection_closed_and_next_accepted(self):
        self.pcs.service.stop()  # nothing listens on the Server side's port any more
        deadline = time.monotonic() + 120
        closed = 0
        while closed < 2 and time.monotonic() < deadline:
            try:
                conn = socket.create_connection(("127.0.0.1", self.pcs.client_port), timeout=5)
            except OSError:
                time.sleep(1)  # the gate is not open yet
                continue
            with conn:
                conn.sendall(b"x")
                if closed_by_peer(conn, 60):
                    closed += 1
        self.assertEqual(2, closed, "connections to an absent service were not closed one by one")


class CarolFirst(PcsTestCase):
    """bob's contact list starts with carol, so carol is bob's selected contact;
    alice is a contact but not the selected one."""

    @classmethod
    def prepare(cls, pcs):
        carol = ("carol", pcs.hold_port(), "carolsecret")
        pcs.server.configure_standin([carol] + pcs.server.contacts)


class AdmissionSelectedOnly(CarolFirst):
    options = {"server_enable_user": 0}

    def test_contact_other_than_selected_is_refused(self):
        # alice's gate calls bob by itself; bob's gate closes the stream, and
        # alice's side sees it go and shows its gate closed.
        self.pcs.server.standin_log.wait_for("DISCONNECT alice:", 120)
        self.pcs.client.standin_log.wait_for("stream closed: VelmoraOne0000 bob:", 60)
        wait_until(lambda: self.pcs.client.status().get("status", "").startswith(GATE_CLOSED),
                   60, interval=1, what="alice's gate to show closed")
        self.assertFalse(relays(self.pcs.client_port), "a connection was relayed to bob")
        self.assertEqual(0, self.pcs.service.accepted, "bob's gate connected its service")

    def test_stranger_is_refused(self):
        mark = self.pcs.server.standin_log.mark()
        self.pcs.server.standin_command("send APPLICATION VelmoraOne0000 STREAMS mallory:7")
        self.pcs.server.standin_log.wait_for("DISCONNECT mallory:7", 30, after=mark)


class AdmissionAnyContact(CarolFirst):
    options = {"server_enable_user": 1}

    def test_any_contact_is_admitted(self):
        self.pcs.open_connection(timeout=120).close()


class AttachAndStandInLife(unittest.TestCase):
    def test_pending_then_attached_and_refused(self):
        pcs = make_pcs("AttachPending", client_attach="pending")
        try:
            pcs.start()
            pcs.open_connection(timeout=120).close()
        finally:
            pcs.stop()
        pcs = make_pcs("AttachRefused", client_attach="refuse")
        try:
            pcs.start()
            # The gate shows the refusal, then asks again and is refused again:
            # it has had its time to do anything with the first answer.
            wait_until(lambda: pcs.client.status().get("status") == ATTACH_REFUSED, 120,
                       interval=1, what="the gate to show the refused attach")
            log = pcs.client.standin_log
            log.wait_for("answering 2", 60, after=log.mark())
            self.assertEqual(0, log.count("gate -> "), "the stand-in took a refused gate's command")
            for pc in (pcs.client, pcs.server):
                self.assertEqual(0, pc.standin_log.count("stream opened"), pc.name)
            self.assertFalse(relays(pcs.client_port), "a refused gate relayed a connection")
            self.assertEqual(0, pcs.service.accepted)
        finally:
            pcs.stop()

    def test_standin_quits_under_running_gate_and_returns(self):
        pcs = make_pcs("StandInReturns")
        try:
            pcs.start()
            conn = pcs.open_connection(timeout=120)
            pcs.client.stop_standin()
            self.assertTrue(closed_by_peer(conn, 60), "the local connection outlived the stand-in")
            conn.close()
            self.assertIsNone(pcs.client.gate.poll(), "the gate ended with its stand-in")
            pcs.client.start_standin()
            pcs.open_connection(timeout=120).close()
        finally:
            pcs.stop()

    def test_link_dropped_during_transfer(self):
        pcs = make_pcs("LinkDropped")
        try:
            pcs.start()
            conn = pcs.open_connection(timeout=120)
            payload = os.urandom(4 << 20)
            echoed = []  # sizes of the chunks that came back
            closed = threading.Event()

            def read_echo():
                try:
                    while True:
                        data = conn.recv(65536)
                        if not data:
                            break
                        echoed.append(len(data))
                except socket.timeout:
                    return
                except ConnectionError:
                    pass
                closed.set()

            conn.settimeout(90)
            sender = threading.Thread(target=lambda: send_quietly(conn, payload))
            reader = threading.Thread(target=read_echo)
            sender.start()
            reader.start()
            # The link drops once bytes come back through it, so the transfer runs.
            wait_until(lambda: sum(echoed) > 0, 120, what="echoed bytes")
            pcs.client.standin_command("drop bob")
            self.assertTrue(closed.wait(90), "the local connection outlived the link")
            self.assertLess(sum(echoed), len(payload), "the transfer ended before the link dropped")
            conn.close()
            sender.join(60)
            reader.join(60)
            for pc in (pcs.client, pcs.server):
                self.assertIsNone(pc.gate.poll(), "%s's gate ended" % pc.name)
                self.assertIsNone(pc.standin.poll(), "%s's stand-in ended" % pc.name)
            pcs.open_connection(timeout=120).close()
        finally:
            pcs.stop()


def send_quietly(conn, payload):
    try:
        conn.sendall(payload)
    except OSError:
        pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
