"""Two PCs whose stand-ins meet only through a private Prosody (neither has a
PORT: no PC accepts any connection), each with a gate played by GateProbe.exe:
presence both ways, a stream carrying packets both ways, one PC going offline
and back, the server restarted
(contacts go OFFLINE and come back by themselves, and a new stream works), a
stranger's subscription request, link frames and bytestream offer refused (its
streamhost never connected to), a second plain session of the contact's account
that receives no link frame, more sessions of it that claim to be stand-ins of
which only a handful are taken, and the account's refusals (certificate,
password) ending the stand-in with a clear message; a server whose certificate a
root of Windows vouches for is accepted without a pin, unless the certificate
names another host or SERVERCERT names another certificate; a CA planted where
OpenSSL used to look, or named by SSL_CERT_DIR, is not trusted. Through a server
as Debian installs it, with its bytestream proxy: a wrong proof over a
bytestream ends like any wrong proof, and two stand-ins that listen for direct
contacts meet at one's own port, not at the proxy.

Usage: test_standin_xmpp.py STANDIN_EXE PROBE_EXE WINE_RUN WINE_DIR XMPP_PROBE_EXE TRUST_ROOT_EXE
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
from dranvel_support import (run_wine, start_wine, stop_process, wait_until,  # noqa: E402
                             windows_path, wine_command, wine_env, write_ini)
from prosody import ProsodyServer, free_port  # noqa: E402
from test_two_pcs import APP, Pc  # noqa: E402  (it reads the same first arguments)

STANDIN, PROBE, WINE_RUN, WINE_DIR, XMPP_PROBE, TRUST_ROOT = sys.argv[1:7]
SECRET = "xmpp-pc-secret-%d" % os.getpid()
NS = "urn:x-dranvel:link:3"


def with_colons(fingerprint):
    return ":".join(fingerprint[i:i + 2] for i in range(0, len(fingerprint), 2))


class XmppPc(Pc):
    """One PC whose stand-in reaches its contact through the XMPP server only."""

    def __init__(self, folder, name, server, pin=None):
        super().__init__(folder, name, "xmpp_" + name)
        self.server = server
        self.pin = pin

    def write_standin_config(self):
        self_keys = {"HANDLE": self.handle, "JID": self.server.jid(self.handle),
                     "PASSWORD": self.handle + "-pw", "SERVER": "127.0.0.1:%d" % self.server.port}
        if self.pin is not False:
            self_keys["SERVERCERT"] = "sha256:" + (self.pin or self.server.fingerprint)
        write_ini(self.ini, {"SELF": self_keys,
                             "CONTACTS": {peer.handle: "xmpp:%s,%s" % (self.server.jid(peer.handle), SECRET)
                                          for peer in self.peers}})

    def link_to(self, peer, port=None):
        self.peers = [peer]


class StandInsThroughXmpp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ProsodyServer()
        for user in ("alice", "bob", "carol"):
            cls.server.register(user, user + "-pw")
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def start_pcs(self):
        folder = tempfile.mkdtemp(prefix="standin-xmpp-")
        alice = XmppPc(folder, "alice", self.server)
        bob = XmppPc(folder, "bob", self.server)
        alice.link_to(bob)
        bob.link_to(alice)
        self.addCleanup(alice.stop)
        self.addCleanup(bob.stop)
        for pc in (alice, bob):
            pc.start_standin()
        for pc in (alice, bob):
            pc.start_probe()
        return alice, bob

    def wait_online(self, pc, peer, timeout=60):
        """Asks until the contact is ONLINE: the link may have come up before
        the gate attached, and then no notification tells it."""
        deadline = time.monotonic() + timeout
        while True:
            pc.cmd("GET USER %s ONLINESTATUS" % peer)
            line = pc.gate.take(lambda l: l.startswith("line USER %s ONLINESTATUS " % peer))
            if line.endswith(" ONLINE"):
                return
            self.assertLess(time.monotonic(), deadline, "%s never came online for %s" % (peer, pc.handle))
            time.sleep(0.5)

    def open_and_carry(self, alice, bob, key_alice, key_bob):
        alice.cmd("ALTER APPLICATION %s CONNECT bob" % APP)
        alice.gate.take_line("line APPLICATION %s STREAMS %s" % (APP, key_alice))
        bob.gate.take_line("line APPLICATION %s STREAMS %s" % (APP, key_bob))
        packets = ["00" * 20, "0123456789abcdef" * 4096, "Not hex at all", "ff" * 3]
        for packet in packets:
            alice.cmd("ALTER APPLICATION %s WRITE %s %s" % (APP, key_alice, packet))
            alice.gate.take_line("line APPLICATION %s SENDING" % APP)
        for packet in packets:
            bob.gate.take(lambda l: l.startswith("line APPLICATION %s RECEIVED %s=" % (APP, key_bob)))
            bob.cmd("ALTER APPLICATION %s READ %s" % (APP, key_bob))
            bob.gate.take_line("line ALTER APPLICATION %s READ %s %s" % (APP, key_bob, packet))
        bob.cmd("ALTER APPLICATION %s WRITE %s beef" % (APP, key_bob))
        alice.gate.take(lambda l: l.startswith("line APPLICATION %s RECEIVED %s=" % (APP, key_alice)))
        alice.cmd("ALTER APPLICATION %s READ %s" % (APP, key_alice))
        alice.gate.take_line("line ALTER APPLICATION %s READ %s beef" % (APP, key_alice))

    def test_two_pcs_without_open_ports_and_a_server_restart(self):
        alice, bob = self.start_pcs()
        for pc, peer in ((alice, "bob"), (bob, "alice")):
            self.assertNotIn("listening on", pc.standin_log.text())
            self.wait_online(pc, peer)
            pc.cmd("CREATE APPLICATION " + APP)
            pc.gate.take_line("line CREATE APPLICATION " + APP)
        time.sleep(1)  # the applications' announcements cross the link
        self.open_and_carry(alice, bob, "bob:1", "alice:1")

        # A second, plain session of bob's account (a phone, say) gets no link frame.
        phone, phone_log = start_wine(WINE_RUN, alice.prefix, XMPP_PROBE, self.server.jid("bob", "phone"),
                                      "bob-pw", "127.0.0.1:%d" % self.server.port, self.server.fingerprint)
        self.addCleanup(phone_log.close, phone.stdout)
        self.addCleanup(stop_process, phone, "quit")
        phone_log.take(lambda l: l.startswith("logged in"), 90, "the phone's login")
        mark = phone_log.mark()
        alice.cmd("ALTER APPLICATION %s WRITE bob:1 abcd" % APP)
        alice.gate.take_line("line APPLICATION %s SENDING" % APP)
        bob.gate.take(lambda l: l.startswith("line APPLICATION %s RECEIVED bob" % APP)
                      or l.startswith("line APPLICATION %s RECEIVED alice:1=" % APP))
        self.assertFalse(phone_log.seen("other message", mark), phone_log.text())

        # More sessions of bob's account that each claim to be a stand-in:
        # alice takes a handful of stand-in resources per contact, no more.
        mark = alice.standin_log.mark()
        claims = []
        for n in range(4):
            claim, claim_log = start_wine(WINE_RUN, alice.prefix, XMPP_PROBE,
                                          self.server.jid("bob", "claim%d" % n), "bob-pw",
                                          "127.0.0.1:%d" % self.server.port, self.server.fingerprint)
            self.addCleanup(claim_log.close, claim.stdout)
            self.addCleanup(stop_process, claim, "quit")
            claim_log.take(lambda l: l.startswith("logged in"), 90, "a claimant's login")
            claim.stdin.write(("raw <presence><standin xmlns='%s'/></presence>\n" % NS).encode())
            claim.stdin.flush()
            claims.append(claim)
        seen = lambda: alice.standin_log.text().split("\n")[mark:]
        wait_until(lambda: sum("bob's stand-in is online" in l for l in seen()) >= 3, 60,
                   what="three more of bob's stand-in resources")
        time.sleep(3)  # the fourth claim has come too by now
        self.assertEqual(3, sum("bob's stand-in is online" in l for l in seen()), "\n".join(seen()))
        for claim in claims:
            stop_process(claim, "quit")
        wait_until(lambda: sum("bob's stand-in went" in l for l in seen()) >= 3, 60,
                   what="the claimants gone")

        # A stranger with an account on the same server: its subscription
        # request and its link frames are refused; nothing reaches the gate.
        carol, carol_log = start_wine(WINE_RUN, bob.prefix, XMPP_PROBE, self.server.jid("carol", "x"),
                                      "carol-pw", "127.0.0.1:%d" % self.server.port, self.server.fingerprint)
        self.addCleanup(carol_log.close, carol.stdout)
        self.addCleanup(stop_process, carol, "quit")
        carol_log.take(lambda l: l.startswith("logged in"), 90, "the stranger's login")
        alice_full = alice.standin_log.take(lambda l: l.startswith("xmpp: logged in as "), 5)
        alice_full = alice_full.split()[4]
        # Its bytestream offer names a streamhost of its own: never connected to.
        streamhost = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(streamhost.close)
        streamhost.settimeout(0)
        offer = ("<iq type='set' id='bs1' to='%s'><query xmlns='http://jabber.org/protocol/bytestreams' "
                 "sid='1234' mode='tcp'><streamhost jid='%s' host='127.0.0.1' port='%d'/></query></iq>"
                 % (alice_full, self.server.jid("carol", "x"), streamhost.getsockname()[1]))
        for raw in ("<presence to='%s' type='subscribe'/>" % self.server.jid("alice"),
                    "<message type='headline' to='%s'><link xmlns='%s' sid='1234'>AAAABQUAAwAA</link></message>"
                    % (alice_full, NS), offer):
            carol.stdin.write(("raw %s\n" % raw).encode())
            carol.stdin.flush()
        alice.standin_log.wait_for("refused a subscription request from " + self.server.jid("carol"), 30)
        alice.standin_log.wait_for("ignored link frames from " + self.server.jid("carol", "x"), 30)
        alice.standin_log.wait_for("refused a bytestream offer from " + self.server.jid("carol", "x"), 30)
        with self.assertRaises(BlockingIOError):
            streamhost.accept()

        # alice goes offline and back: bob sees her go and come back through the server.
        alice.standin_command("offline")
        for pc, peer in ((alice, "bob"), (bob, "alice")):
            pc.gate.take_line("line USER %s ONLINESTATUS OFFLINE" % peer, 60)
        alice.standin_command("online")
        for pc, peer in ((alice, "bob"), (bob, "alice")):
            self.wait_online(pc, peer, 60)

        # The server goes away in the middle and comes back: the contacts go
        # OFFLINE, come back by themselves, and a new stream works.
        self.server.restart()
        for pc, peer in ((alice, "bob"), (bob, "alice")):
            pc.gate.take_line("line USER %s ONLINESTATUS OFFLINE" % peer, 60)
        for pc, peer in ((alice, "bob"), (bob, "alice")):
            self.wait_online(pc, peer, 120)
        time.sleep(1)
        self.open_and_carry(alice, bob, "bob:3", "alice:3")

    def write_alice(self, folder, server, **keys):
        ini = os.path.join(folder, "alice.ini")
        self_keys = {"HANDLE": "alice", "JID": server.jid("alice"), "PASSWORD": "alice-pw",
                     "SERVER": "127.0.0.1:%d" % server.port}
        self_keys.update(keys)
        write_ini(ini, {"SELF": self_keys,
                        "CONTACTS": {"bob": "xmpp:%s,%s" % (server.jid("bob"), SECRET)}})
        return ini

    def trusting_prefix(self, name, server):
        """A PC (prefix) whose machine trusts server's certificate as a root,
        as an administrator would make it."""
        prefix = os.path.join(WINE_DIR, name)
        code, output = run_wine(WINE_RUN, prefix, TRUST_ROOT, windows_path(server.cert), timeout=120)
        self.assertEqual(0, code, output)
        return prefix

    def run_to_end(self, prefix, ini, cwd=None, env=None):
        """Runs a stand-in that must end by itself; returns (exit code, output)."""
        # Standard input stays open: its end would stop the stand-in first.
        # The output goes through a file: the first start in a prefix boots
        # Wine's services, which inherit it and could hold a pipe open.
        with tempfile.TemporaryFile() as out:
            process = subprocess.Popen(wine_command(WINE_RUN, STANDIN, "-config", windows_path(ini)),
                                       cwd=cwd, env=dict(wine_env(prefix), **(env or {})),
                                       stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
            try:
                code = process.wait(120)
            except subprocess.TimeoutExpired:
                code = None  # still running: it logged in, say, where it had to refuse
            finally:
                process.stdin.close()
            if code is None:
                process.kill()
                process.wait(10)
            out.seek(0)
            return code, out.read().decode("cp932", errors="replace")

    def test_a_server_windows_trusts_is_accepted_unless_its_certificate_names_another(self):
        folder = tempfile.mkdtemp(prefix="standin-xmpp-trusted-")
        # No SERVERCERT: the certificate verifies against the roots Windows trusts.
        prefix = self.trusting_prefix("xmpp_trusts_server", self.server)
        trusted, trusted_log = start_wine(WINE_RUN, prefix, STANDIN, "-config",
                                          windows_path(self.write_alice(folder, self.server)))
        self.addCleanup(trusted_log.close, trusted.stdout)
        self.addCleanup(stop_process, trusted, "quit")
        wait_until(lambda: trusted_log.seen("xmpp: logged in as ") or trusted.poll() is not None, 90,
                   what="the login")
        self.assertTrue(trusted_log.seen("xmpp: logged in as " + self.server.jid("alice")), trusted_log.text())
        # The same trust does not stretch to a certificate made for another name.
        other = ProsodyServer(certificate_name="other.test")
        self.addCleanup(other.close)
        other.register("alice", "alice-pw")
        other.start()
        prefix = self.trusting_prefix("xmpp_trusts_other_name", other)
        os.makedirs(os.path.join(folder, "other"))
        code, output = self.run_to_end(prefix, self.write_alice(os.path.join(folder, "other"), other))
        self.assertEqual(2, code, output)
        self.assertIn("is not trusted", output)
        self.assertNotIn("logged in", output)
        # SERVERCERT pins the server's own certificate: one that a trusted
        # root vouches for is refused all the same when it is another, and
        # the refusal shows the server's own fingerprint to compare.
        wrong_pin = "%064x" % (int(self.server.fingerprint, 16) ^ 1)
        code, output = self.run_to_end(
            os.path.join(WINE_DIR, "xmpp_trusts_server"),
            self.write_alice(folder, self.server, SERVERCERT="sha256:" + wrong_pin))
        self.assertEqual(2, code, output)
        self.assertIn("does not match SERVERCERT", output)
        self.assertIn(with_colons(self.server.fingerprint), output)
        self.assertNotIn("logged in", output)

    def test_a_ca_planted_where_openssl_looked_or_in_ssl_cert_dir_is_not_trusted(self):
        folder = tempfile.mkdtemp(prefix="standin-xmpp-planted-")
        # The server's self-signed certificate is the CA: planted under the
        # folder that the OpenSSL build used to name (on Windows, a folder of
        # the current drive's root, here drive Y:), as its certificate file,
        # its hashed directory and with an openssl.cnf, and in a folder that
        # SSL_CERT_DIR names.
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", self.server.cert],
                                      capture_output=True, text=True, check=True).stdout.strip()
        with open(self.server.cert) as f:
            ca = f.read()
        drive = os.path.join(folder, "drive")
        old_dir = os.path.join(drive, "var", "cache", "dranvel-one", "openssl-mingw64", "ssl")
        cert_dir = os.path.join(folder, "certs")
        for place in (os.path.join(old_dir, "certs", subject_hash + ".0"),
                      os.path.join(old_dir, "cert.pem"), os.path.join(cert_dir, subject_hash + ".0")):
            os.makedirs(os.path.dirname(place), exist_ok=True)
            with open(place, "w") as f:
                f.write(ca)
        with open(os.path.join(old_dir, "openssl.cnf"), "w") as f:
            f.write("openssl_conf = planted\n[planted]\n")
        prefix = os.path.join(WINE_DIR, "xmpp_planted")
        run_wine(WINE_RUN, prefix, "cmd.exe", "/c", "exit", timeout=120)  # makes the prefix
        drive_link = os.path.join(prefix, "dosdevices", "y:")
        if os.path.lexists(drive_link):
            os.remove(drive_link)
        os.symlink(drive, drive_link)
        code, where = run_wine(WINE_RUN, prefix, "cmd.exe", "/c", "cd", cwd=drive, timeout=120)
        self.assertTrue(where.strip().upper().startswith("Y:"), where)  # the current drive
        code, output = self.run_to_end(prefix, self.write_alice(folder, self.server), cwd=drive,
                                       env={"SSL_CERT_DIR": windows_path(cert_dir),
                                            "OPENSSL_CONF": "Y:\\var\\cache\\dranvel-one\\"
                                                            "openssl-mingw64\\ssl\\openssl.cnf"})
        self.assertEqual(2, code, output)
        self.assertIn("is not trusted", output)
        self.assertNotIn("logged in", output)

    def test_the_account_refusals_end_the_stand_in_with_a_clear_message(self):
        folder = tempfile.mkdtemp(prefix="standin-xmpp-refused-")
        wrong_pin = "%064x" % (int(self.server.fingerprint, 16) ^ 1)
        cases = [
            ("no pin, a certificate no root vouches for", {}, "is not trusted"),
            ("wrong pin", {"SERVERCERT": "sha256:" + wrong_pin}, "does not match SERVERCERT"),
            ("wrong password", {"SERVERCERT": "sha256:" + self.server.fingerprint,
                                "PASSWORD": "not-alices"}, "the server refused the login: not-authorized"),
        ]
        for name, keys, message in cases:
            with self.subTest(name):
                code, output = self.run_to_end(os.path.join(WINE_DIR, "xmpp_refused"),
                                               self.write_alice(folder, self.server, **keys))
                self.assertEqual(2, code, output)
                self.assertIn(message, output)
                self.assertNotIn("logged in", output)


class ThroughAProxy(unittest.TestCase):
    """Stand-ins alone (no gates) through a Prosody as Debian installs it,
    with its bytestream proxy."""

    def start_standins(self, secrets, ports=None):
        server = ProsodyServer(default_limits=True, proxy=True)
        self.addCleanup(server.close)
        for user in ("alice", "bob"):
            server.register(user, user + "-pw")
        server.start()
        folder = tempfile.mkdtemp(prefix="standin-xmpp-proxy-")
        logs = {}
        for (me, peer), secret in zip((("alice", "bob"), ("bob", "alice")), secrets):
            keys = {"HANDLE": me, "JID": server.jid(me), "PASSWORD": me + "-pw",
                    "SERVER": "127.0.0.1:%d" % server.port, "SERVERCERT": "sha256:" + server.fingerprint}
            if ports:
                keys["PORT"] = str(ports[me])
            ini = os.path.join(folder, me + ".ini")
            write_ini(ini, {"SELF": keys, "CONTACTS": {peer: "xmpp:%s,%s" % (server.jid(peer), secret)}})
            process, logs[me] = start_wine(WINE_RUN, os.path.join(WINE_DIR, "xmpp_proxy_" + me), STANDIN,
                                           "-config", windows_path(ini))
            self.addCleanup(logs[me].close, process.stdout)
            self.addCleanup(stop_process, process, "quit")
        return server, logs

    def test_a_wrong_proof_over_a_bytestream_ends_like_any_wrong_proof(self):
        server, logs = self.start_standins((SECRET, SECRET + "-not"))
        for me, peer in (("alice", "bob"), ("bob", "alice")):
            logs[me].wait_for("xmpp: bytestream proxy " + server.proxy_jid, 90)
            logs[me].wait_for("wrong proof: " + peer, 90)
            self.assertIn("(bytestream via %s): " % server.proxy_jid, logs[me].text())
            self.assertNotIn("link up", logs[me].text())

    def test_stand_ins_that_listen_meet_directly_and_the_proxy_carries_nothing(self):
        server, logs = self.start_standins((SECRET, SECRET), {"alice": free_port(), "bob": free_port()})
        for me, peer in (("alice", "bob"), ("bob", "alice")):
            line = logs[me].take(lambda l: l.startswith("link up: " + peer), 90)
            # Through one of the two stand-ins' own ports: the offer names it first.
            self.assertRegex(line, r", bytestream via (alice|bob)@%s/" % server.domain)
            self.assertNotIn(server.proxy_jid, line)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
