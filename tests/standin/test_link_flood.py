"""A stranger floods both stand-ins' link ports while the two PCs link: 50
connections a second from five other addresses, each a Hello that claims the
other PC's handle, answered where it can be with a made-up proof, and left
open. The pair still links, and relinks after a cut, within 10 s each; the
stranger's five addresses together get no more guesses than one contact's
budget for addresses that never proved its secret.

Usage: test_link_flood.py STANDIN_EXE PROBE_EXE WINE_RUN WINE_DIR
"""

import os
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

from test_two_pcs import Pc  # noqa: E402  (it reads the same arguments)

FLOOD_PER_SECOND = 50
LINK_WITHIN = 10.0
STRANGER_ADDRESSES = ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6")
# A contact's budget for addresses that never proved its secret: four, and
# one more each minute.
BUDGET, REFILL_SECONDS = 4, 60
HELLO, CHALLENGE, PROOF = 5, 2, 3


def frame(kind, payload):
    return struct.pack(">IB", 1 + len(payload), kind) + payload


def text(value):
    data = value.encode()
    return struct.pack(">H", len(data)) + data


def hello(dialer, acceptor):
    return frame(HELLO, struct.pack(">H", 3) + text(dialer) + text(acceptor) + os.urandom(16) + os.urandom(32))


class Stranger:
    """Opens FLOOD_PER_SECOND connections a second, round the targets, until stopped."""

    def __init__(self, targets):
        self.targets = targets  # callables giving (port, claimed handle, callee handle)
        self.stopping = threading.Event()
        self.opened = 0
        self.challenged = 0
        self.sockets = []
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        interval = 1.0 / FLOOD_PER_SECOND
        next_at = time.monotonic()
        while not self.stopping.is_set():
            port, claimed, callee = self.targets[self.opened % len(self.targets)]()
            source = STRANGER_ADDRESSES[self.opened % len(STRANGER_ADDRESSES)]
            self.opened += 1
            try:
                s = socket.socket()
                s.settimeout(0.02)
                s.bind((source, 0))
                s.connect(("127.0.0.1", port))
                s.sendall(hello(claimed, callee))
                try:
                    answer = s.recv(64)
                    if len(answer) >= 5 and answer[4] == CHALLENGE:
                        self.challenged += 1
                        s.sendall(frame(PROOF, os.urandom(56)))
                except socket.timeout:
                    pass
                self.sockets.append(s)
                while len(self.sockets) > 400:
                    self.sockets.pop(0).close()
            except OSError:
                pass
            next_at += interval
            time.sleep(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        for s in self.sockets:
            s.close()


class LinkFlood(unittest.TestCase):
    def test_the_pair_links_and_relinks_while_a_stranger_floods_both_ports(self):
        folder = tempfile.mkdtemp(prefix="standin-flood-")
        alice = Pc(folder, "alice", "flood_alice")
        bob = Pc(folder, "bob", "flood_bob")
        alice.link_to(bob)
        bob.link_to(alice)
        self.addCleanup(alice.stop)
        self.addCleanup(bob.stop)
        stranger = Stranger([lambda: (alice.link_port, "bob", "alice"),
                             lambda: (bob.link_port, "alice", "bob")])
        stranger.thread.start()
        self.addCleanup(stranger.stop)
        time.sleep(1.0)  # the flood is on before either stand-in starts

        started = time.monotonic()
        alice.start_standin()
        bob_started = time.monotonic()
        bob.start_standin()
        alice.standin_log.wait_for("link up: bob", LINK_WITHIN)
        bob.standin_log.wait_for("link up: alice", LINK_WITHIN)
        linked = time.monotonic() - bob_started

        # A cut: alice drops the link, and both redial through the flood.
        marks = (alice.standin_log.mark(), bob.standin_log.mark())
        cut = time.monotonic()
        alice.standin_command("drop bob")
        alice.standin_log.wait_for("link up: bob", LINK_WITHIN, after=marks[0])
        bob.standin_log.wait_for("link up: alice", LINK_WITHIN, after=marks[1])
        relinked = time.monotonic() - cut
        rate = stranger.opened / (time.monotonic() - started + 1.0)

        for pc in (alice, bob):
            pc.start_probe()
        alice.cmd("GET USER bob ONLINESTATUS")
        alice.expect("USER bob ONLINESTATUS ONLINE")
        stranger.stop()

        # However many addresses, the stranger spent no more guesses at each
        # contact than its one budget holds, and none was counted against
        # the genuine peer's address.
        counted = 0
        allowed = BUDGET + int((time.monotonic() - started) / REFILL_SECONDS) + 1
        for pc in (alice, bob):
            log = "\n".join(pc.standin_log.lines)
            self.assertNotIn("at 127.0.0.1 (their dial)", log)
            spent = log.count("wrong proof: ")
            self.assertLessEqual(spent, allowed, log)
            counted += spent
        print("flood: %d connections (%.1f a second, %d answered with a challenge, %d wrong proofs "
              "counted) from %s; linked %.2f s after the second stand-in was launched (its Wine "
              "start included), relinked %.2f s after a cut"
              % (stranger.opened, rate, stranger.challenged, counted, "/".join(STRANGER_ADDRESSES),
                 linked, relinked))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
