"""End to end through a real XMPP server: two PCs whose stand-ins meet only
through a private Prosody (TLS, pinned certificate, no PORT on either PC)
forward a TCP connection from the Client port to an echo service: 1 MiB comes
back exact; the server restarted in the middle of a transfer ends that
connection cleanly (what came back is exactly the start of what was sent),
the contacts go OFFLINE and come back by themselves, and a new connection
works."""
import hashlib
import os
import socket
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
from dranvel_support import wait_until  # noqa: E402
from prosody import ProsodyServer  # noqa: E402
from test_e2e import closed_by_peer, make_pcs, relaying_connection, send_quietly  # noqa: E402
from twopcs import echo_transfer  # noqa: E402


class ThroughXmpp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ProsodyServer()
        cls.server.start()
        cls.pcs = make_pcs("ThroughXmpp", xmpp=cls.server)
        try:
            cls.pcs.start()
        except Exception:
            cls.pcs.stop()
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.pcs.stop()
        finally:
            cls.server.close()

    def test_1_a_megabyte_byte_exact_without_an_open_port(self):
        for pc in (self.pcs.client, self.pcs.server):
            self.assertFalse(pc.standin_log.seen("listening on"), "a stand-in opened a port")
        conn = relaying_connection(self.pcs)
        with conn:
            payload = os.urandom(1 << 20)
            echoed, seconds = echo_transfer(conn, payload, timeout=300)
            self.assertEqual(hashlib.sha256(payload).hexdigest(), hashlib.sha256(echoed).hexdigest())
        print("1 MiB through Prosody in %.1f s (%.0f B/s each way)" % (seconds, len(payload) / seconds),
              flush=True)

    def test_2_the_server_restarted_in_the_middle_of_a_transfer(self):
        pcs = self.pcs
        conn = relaying_connection(pcs)
        payload = os.urandom(8 << 20)
        echoed = bytearray()
        ended = threading.Event()

        def read_echo():
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    echoed.extend(data)
            except (ConnectionError, socket.timeout):
                pass
            ended.set()

        conn.settimeout(120)
        marks = [pc.standin_log.mark() for pc in (pcs.client, pcs.server)]
        threading.Thread(target=send_quietly, args=(conn, payload), daemon=True).start()
        threading.Thread(target=read_echo, daemon=True).start()
        wait_until(lambda: len(echoed) > 0, 120, what="echoed bytes")
        self.server.restart()
        self.assertTrue(ended.wait(120) or closed_by_peer(conn, 60),
                        "the local connection outlived the server")
        conn.close()
        # Whatever came back is exactly the start of what went out: no altered byte.
        self.assertLess(len(echoed), len(payload), "the transfer ended before the restart")
        self.assertEqual(bytes(payload[:len(echoed)]), bytes(echoed))
        for pc, peer, mark in ((pcs.client, "bob", marks[0]), (pcs.server, "alice", marks[1])):
            pc.standin_log.wait_for("link down: " + peer, 60, after=mark)
            pc.standin_log.wait_for("xmpp: logged in as", 120, after=mark)
            pc.standin_log.wait_for("link up: " + peer, 120, after=mark)
            self.assertIsNone(pc.gate.poll(), "%s's gate ended" % pc.name)
        # A new connection works once the link is back.
        conn = relaying_connection(pcs)
        with conn:
            payload = os.urandom(64 << 10)
            echoed, _ = echo_transfer(conn, payload, timeout=120)
            self.assertEqual(payload, echoed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
