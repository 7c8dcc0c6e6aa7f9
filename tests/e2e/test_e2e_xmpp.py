"""End to end through a real XMPP server: two PCs whose stand-ins meet only
through a private Prosody (TLS, pinned certificate, no PORT on either PC)
forward a TCP connection from the Client port to an echo service: 1 MiB comes
back exact; the server restarted in the middle of a transfer ends that
connection cleanly (what came back is exactly the start of what was sent),
the contacts go OFFLINE and come back by themselves, and a new connection
works.

The same through a Prosody as Debian installs it (clients held to 10 kB/s):
with its bytestream proxy, 8 MiB echoed exact through the proxy (the
stand-ins say so), and the proxy stopped in the middle of a transfer ends it
as cleanly, the links coming back in-band; without a proxy, the links run
in-band and the console says there is none."""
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


class PcsThrough(unittest.TestCase):
    """Two PCs meeting through a private Prosody: as Debian installs it
    (default_limits) or with its limits raised; proxy: with its bytestream
    proxy."""
    default_limits = True
    proxy = False

    @classmethod
    def setUpClass(cls):
        cls.server = ProsodyServer(default_limits=cls.default_limits, proxy=cls.proxy)
        cls.server.start()
        cls.pcs = make_pcs(cls.__name__, xmpp=cls.server)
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

    def echo_exact(self, size, timeout):
        conn = relaying_connection(self.pcs)
        with conn:
            payload = os.urandom(size)
            echoed, seconds = echo_transfer(conn, payload, timeout=timeout)
            self.assertEqual(hashlib.sha256(payload).hexdigest(), hashlib.sha256(echoed).hexdigest())
        return seconds


class ThroughXmpp(PcsThrough):
    default_limits = False

    def test_1_a_megabyte_byte_exact_without_an_open_port(self):
        for pc in (self.pcs.client, self.pcs.server):
            self.assertFalse(pc.standin_log.seen("listening on"), "a stand-in opened a port")
        seconds = self.echo_exact(1 << 20, timeout=300)
        print("1 MiB through Prosody in %.1f s (%.0f B/s each way)" % (seconds, (1 << 20) / seconds),
              flush=True)

    def test_2_the_server_restarted_in_the_middle_of_a_transfer(self):
        interrupted_transfer(self, self.pcs, self.server.restart, "xmpp: logged in as")


def interrupted_transfer(test, pcs, interrupt, comes_back=None, size=8 << 20):
    """size bytes echoed while interrupt() breaks the path: the local
    connection ends, what came back is exactly the start of what went out,
    both links come down and up again (after the line comes_back, if given),
    and a new connection works."""
    conn = relaying_connection(pcs)
    payload = os.urandom(size)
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
    interrupt()
    test.assertTrue(ended.wait(120) or closed_by_peer(conn, 60), "the local connection outlived the break")
    conn.close()
    # Whatever came back is exactly the start of what went out: no altered byte.
    test.assertLess(len(echoed), len(payload), "the transfer ended before the break")
    test.assertEqual(bytes(payload[:len(echoed)]), bytes(echoed))
    for pc, peer, mark in ((pcs.client, "bob", marks[0]), (pcs.server, "alice", marks[1])):
        pc.standin_log.wait_for("link down: " + peer, 60, after=mark)
        if comes_back:
            pc.standin_log.wait_for(comes_back, 120, after=mark)
        pc.standin_log.wait_for("link up: " + peer, 120, after=mark)
        test.assertIsNone(pc.gate.poll(), "%s's gate ended" % pc.name)
    # A new connection works once the link is back.
    conn = relaying_connection(pcs)
    with conn:
        payload = os.urandom(64 << 10)
        echoed, _ = echo_transfer(conn, payload, timeout=120)
        test.assertEqual(payload, echoed)


class ThroughTheServersProxy(PcsThrough):
    proxy = True

    def test_1_eight_mebibytes_exact_through_the_proxy(self):
        for pc, peer in ((self.pcs.client, "bob"), (self.pcs.server, "alice")):
            pc.standin_log.wait_for("xmpp: bytestream proxy %s at 127.0.0.1:%d"
                                    % (self.server.proxy_jid, self.server.proxy_port), 60)
            pc.standin_log.wait_for("link up: " + peer, 120)
        # In-band, the server would let through 10 kB/s of base64 at most:
        # 8 MiB within the time allowed is only possible off its message path.
        seconds = self.echo_exact(8 << 20, timeout=300)
        for pc, peer in ((self.pcs.client, "bob"), (self.pcs.server, "alice")):
            self.assertTrue(pc.standin_log.seen("link up: %s (" % peer), pc.standin_log.text())
            self.assertIn(", bytestream via %s)" % self.server.proxy_jid,
                          pc.standin_log.take(lambda l: l.startswith("link up: " + peer), 5))
            self.assertFalse(pc.standin_log.seen(", in-band)"), pc.standin_log.text())
        print("8 MiB through the proxy of a 10 kB/s server in %.1f s" % seconds, flush=True)

    def test_2_the_proxy_stopped_in_the_middle_of_a_transfer(self):
        # Without the proxy the links come back in-band.
        interrupted_transfer(self, self.pcs, self.server.stop_proxy, size=64 << 20)
        for pc, peer in ((self.pcs.client, "bob"), (self.pcs.server, "alice")):
            self.assertTrue(pc.standin_log.seen(", in-band)"), pc.standin_log.text())


class WithoutAProxy(PcsThrough):
    def test_the_links_run_in_band_and_the_console_says_why(self):
        for pc, peer in ((self.pcs.client, "bob"), (self.pcs.server, "alice")):
            pc.standin_log.wait_for("xmpp: no bytestream proxy on " + self.server.domain, 60)
            pc.standin_log.wait_for("link up: " + peer, 120)
        self.echo_exact(32 << 10, timeout=300)
        for pc in (self.pcs.client, self.pcs.server):
            self.assertFalse(pc.standin_log.seen("bytestream via"), pc.standin_log.text())

if __name__ == "__main__":
    unittest.main(verbosity=2)
