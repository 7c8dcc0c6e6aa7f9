"""Two stand-ins on two PCs whose every link runs through a recording relay,
as a machine on the network path would see and touch it: the tunnelled bytes
never show on the wire, raw or as hexadecimal text, in either direction, and
cross it as bytes, not as their text; a
flipped bit, a dropped, a duplicated and two swapped frames each end the link
with nothing altered reaching the gate, and the link comes back.

Usage: test_sealed_relay.py STANDIN_EXE PROBE_EXE WINE_RUN WINE_DIR
"""

import os
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
from dranvel_support import listening_socket  # noqa: E402
import test_two_pcs as pcs  # noqa: E402  (reads the same arguments)

APP = pcs.APP
# Frames at least this long are the gate's packets; pings and lists are shorter.
PACKET_BODY = 1000


class Tamper:
    """One armed change to the next packet frames heading for bob's stand-in."""

    def __init__(self):
        self.lock = threading.Lock()
        self.kind = None
        self.held = None

    def arm(self, kind):
        with self.lock:
            self.kind, self.held = kind, None

    def apply(self, frame):
        """Returns the frames to send in place of frame."""
        with self.lock:
            if self.kind is None or len(frame) - 4 < PACKET_BODY:
                return [frame]
            kind = self.kind
            if kind == "flip":
                self.kind = None
                altered = bytearray(frame)
                altered[len(frame) // 2] ^= 0x04
                return [bytes(altered)]
            if kind == "drop":
                self.kind = None
                return []
            if kind == "duplicate":
                self.kind = None
                return [frame, frame]
            # swap: hold the first packet frame, send it after the second.
            if self.held is None:
                self.held = frame
                return []
            held, self.held, self.kind = self.held, None, None
            return [frame, held]


class Relay:
    """Listens on a port and carries each connection to target's stand-in, frame
    by frame, recording every byte both ways. Frames heading for bob pass through
    tamper. The target's link port is read at each connection: it may move when
    the stand-in starts."""

    def __init__(self, target, to_bob_upstream, tamper):
        self.target = target
        self.to_bob_upstream = to_bob_upstream  # True when the target is bob's stand-in
        self.tamper = tamper
        self.recorded = bytearray()
        self.lock = threading.Lock()
        self.listener = listening_socket()
        self.listener.settimeout(0.5)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()

    def wire(self):
        with self.lock:
            return bytes(self.recorded)

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target.link_port), timeout=5)
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.settimeout(None)
            threading.Thread(target=self._pump, args=(client, upstream, self.to_bob_upstream), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, not self.to_bob_upstream),
                             daemon=True).start()

    @staticmethod
    def _read_exactly(sock, count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _pump(self, source, sink, to_bob):
        try:
            while True:
                head = self._read_exactly(source, 4)
                if head is None:
                    break
                length = int.from_bytes(head, "big")
                if length == 0 or length > 1 << 20:
                    break
                body = self._read_exactly(source, length)
                if body is None:
                    break
                frame = head + body
                with self.lock:
                    self.recorded += frame
                for out in (self.tamper.apply(frame) if to_bob else [frame]):
                    sink.sendall(out)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class SealedRelay(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-relay-")
        # Prefixes of their own, so that this test and the two-PC test may run at once.
        self.alice = pcs.Pc(self.folder, "alice", "relay_standin_alice")
        self.bob = pcs.Pc(self.folder, "bob", "relay_standin_bob")
        self.tamper = Tamper()
        self.to_bob = Relay(self.bob, True, self.tamper)
        self.to_alice = Relay(self.alice, False, self.tamper)
        self.addCleanup(self.to_bob.stop)
        self.addCleanup(self.to_alice.stop)
        self.alice.link_to(self.bob, self.to_bob.port)
        self.bob.link_to(self.alice, self.to_alice.port)
        self.addCleanup(self.alice.stop)
        self.addCleanup(self.bob.stop)
        pcs.start_pcs(self.alice, self.bob)

    def wait_connectable(self, pc, peer):
        deadline = time.monotonic() + 60
        while True:
            pc.cmd("GET APPLICATION %s CONNECTABLE" % APP)
            line = pc.gate.take(lambda l: l.startswith("line APPLICATION %s CONNECTABLE" % APP))
            if line.endswith(" " + peer):
                return
            self.assertLess(time.monotonic(), deadline, "%s never became connectable" % peer)
            time.sleep(0.5)

    def open_stream(self):
        """alice opens a stream to bob; returns its number."""
        for pc, peer in ((self.alice, "bob"), (self.bob, "alice")):
            self.wait_connectable(pc, peer)
        self.alice.cmd("ALTER APPLICATION %s CONNECT bob" % APP)
        line = self.alice.gate.take(lambda l: l.startswith("line APPLICATION %s STREAMS bob:" % APP))
        number = int(line.rsplit(":", 1)[1])
        self.bob.expect("APPLICATION %s STREAMS alice:%d" % (APP, number))
        return number

    def write(self, pc, key, text):
        pc.cmd("ALTER APPLICATION %s WRITE %s %s" % (APP, key, text))
        pc.expect("APPLICATION %s SENDING %s=%d" % (APP, key, len(text)), "APPLICATION %s SENDING" % APP)

    def read(self, pc, key, text):
        pc.gate.take(lambda l: l.startswith("line APPLICATION %s RECEIVED %s=" % (APP, key)))
        pc.cmd("ALTER APPLICATION %s READ %s" % (APP, key))
        pc.expect("ALTER APPLICATION %s READ %s %s" % (APP, key, text))

    def wire_length(self):
        return len(self.to_bob.wire()) + len(self.to_alice.wire())

    def assert_not_on_wire(self, packet):
        for relay in (self.to_bob, self.to_alice):
            wire = relay.wire()
            self.assertNotIn(packet.encode(), wire, "the packet's hexadecimal text is on the wire")
            self.assertNotIn(bytes.fromhex(packet)[:64], wire, "the packet's bytes are on the wire")

    def test_the_wire_shows_nothing_and_every_tampering_ends_the_link(self):
        for pc in (self.alice, self.bob):
            pc.cmd("CREATE APPLICATION " + APP)
            pc.expect("CREATE APPLICATION " + APP)
        n = self.open_stream()
        to_bob = os.urandom(3000).hex()
        to_alice = os.urandom(3000).hex()
        before = self.wire_length()
        self.write(self.alice, "bob:%d" % n, to_bob)
        self.read(self.bob, "alice:%d" % n, to_bob)
        self.write(self.bob, "alice:%d" % n, to_alice)
        self.read(self.alice, "bob:%d" % n, to_alice)
        # The packets cross as their 6000 bytes, not as their 12000 characters
        # of text (a ping or two may pass meanwhile).
        grown = self.wire_length() - before
        self.assertGreater(grown, 2 * 3000, "the links did not run through the relays")
        self.assertLess(grown, 2 * 3000 + 400, "the packets crossed as more than their bytes")
        self.assert_not_on_wire(to_bob)
        self.assert_not_on_wire(to_alice)

        # How many packets alice writes for the change to show: a dropped or a
        # held frame is noticed when the next one arrives.
        cases = (("flip", 1), ("drop", 2), ("duplicate", 1), ("swap", 2))
        for kind, writes in cases:
            with self.subTest(kind):
                packets = [os.urandom(1000).hex() for _ in range(writes)]
                with self.bob.gate.lock:
                    start = self.bob.gate.taken = len(self.bob.gate.lines)
                self.tamper.arm(kind)
                for packet in packets:
                    self.alice.cmd("ALTER APPLICATION %s WRITE bob:%d %s" % (APP, n, packet))
                self.bob.standin_log.take(
                    lambda l: l.startswith("link down: alice (a sealed frame did not open"), 60, kind)
                self.bob.gate.take_line("line USER alice ONLINESTATUS OFFLINE", 30)
                with self.bob.gate.lock:
                    seen = self.bob.gate.lines[start:]
                before = seen[:seen.index("line USER alice ONLINESTATUS OFFLINE")]
                received = [l for l in before if " RECEIVED " in l]
                # A duplicate follows a genuine frame, which may arrive; nothing
                # of an altered, misplaced or later frame may.
                genuine = "line APPLICATION %s RECEIVED alice:%d=%d" % (APP, n, len(packets[0]))
                self.assertEqual([genuine] if kind == "duplicate" and received else [], received, kind)
                for pc, peer in ((self.alice, "bob"), (self.bob, "alice")):
                    pc.gate.take_line("line USER %s ONLINESTATUS ONLINE" % peer, 60)
                n = self.open_stream()

        # The link that came back carries packets again, still sealed.
        last = os.urandom(2000).hex()
        self.write(self.alice, "bob:%d" % n, last)
        self.read(self.bob, "alice:%d" % n, last)
        self.assert_not_on_wire(last)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
