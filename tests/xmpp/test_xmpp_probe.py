"""The XMPP chain the stand-in will use, end to end under Wine: XmppProbe.exe
(libstrophe over OpenSSL and expat, built by our scripts) logs in to a private
Prosody over STARTTLS with the server's certificate pinned, two probes exchange
headline messages with our payload, and a login with the wrong pin or the wrong
password is refused with its reason. Prints the login time and the round trip
of a headline message.

Usage: test_xmpp_probe.py PROBE_EXE WINE_RUN WINE_DIR
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from dranvel_support import run_wine, start_wine, stop_process, stop_wineserver  # noqa: E402
from prosody import ProsodyServer  # noqa: E402

PROBE, WINE_RUN, WINE_DIR = sys.argv[1:4]
PREFIX = os.path.join(WINE_DIR, "xmpp")
RESOURCE = "probe"
ROUND_TRIPS = 50


class XmppProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ProsodyServer()
        cls.server.register("alice", "alice-pw")
        cls.server.register("bob", "bob-pw")
        cls.server.start()
        cls.address = "127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        stop_wineserver(PREFIX)

    def probe_args(self, user, password=None, pin=None):
        return [self.server.jid(user, RESOURCE), password or user + "-pw", self.address,
                pin or self.server.fingerprint]

    def start_probe(self, user, *extra):
        process, log = start_wine(WINE_RUN, PREFIX, PROBE, *self.probe_args(user), *extra)
        # Cleanups run last first: the probe ends, then its output pipe closes.
        self.addCleanup(log.close, process.stdout)
        self.addCleanup(stop_process, process, "quit")
        launched = time.monotonic()
        line = log.take(lambda l: l.startswith(("logged in", "refused", "disconnected")), 90,
                        "the login of " + user)
        self.assertRegex(line, r"^logged in as %s in \d+ ms \(TLS\)$"
                         % re.escape(self.server.jid(user, RESOURCE)))
        print("%s: %s (%.1f s from the program's start under Wine)"
              % (user, line, time.monotonic() - launched), flush=True)
        return process, log

    def test_two_probes_exchange_headlines(self):
        alice, alice_log = self.start_probe("alice")
        bob, bob_log = self.start_probe("bob", "echo")
        alice_jid, bob_jid = self.server.jid("alice", RESOURCE), self.server.jid("bob", RESOURCE)

        alice.stdin.write(("send %s hello bob\n" % bob_jid).encode())
        alice.stdin.flush()
        bob_log.take_line("received %s hello bob" % alice_jid)
        bob.stdin.write(("send %s hello alice\n" % alice_jid).encode())
        bob.stdin.flush()
        alice_log.take_line("received %s hello alice" % bob_jid)

        alice.stdin.write(("rtt %s %d\n" % (bob_jid, ROUND_TRIPS)).encode())
        alice.stdin.flush()
        rtt = alice_log.take(lambda l: l.startswith("rtt "), 120, "the round trips")
        self.assertRegex(rtt, r"^rtt n=%d min=" % ROUND_TRIPS)
        print("headline round trip through Prosody: " + rtt, flush=True)

    def test_refused_logins(self):
        # Each refusal ends the probe before it logs in, with its reason.
        wrong_pin = "%064x" % (int(self.server.fingerprint, 16) ^ 1)
        cases = [
            ("wrong pin", self.probe_args("alice", pin=wrong_pin),
             r"refused certificate: SHA-256 %s is not the pinned %s"
             % (self.server.fingerprint, wrong_pin)),
            ("wrong password", self.probe_args("alice", password="not-alices"),
             r"refused by server: not-authorized"),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                code, output = run_wine(WINE_RUN, PREFIX, PROBE, *args, timeout=90)
                self.assertEqual(code, 1, output)
                self.assertRegex(output, expected)
                self.assertNotIn("logged in", output)

    def test_login_after_server_restart(self):
        # A server that goes away and comes back is found on the same port.
        port = self.server.port
        self.server.restart()
        self.assertEqual(self.server.port, port)
        self.start_probe("alice")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
