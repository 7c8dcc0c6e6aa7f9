"""The stand-in's login against a scripted XMPP server (STARTTLS, SCRAM-SHA-1
in Python): a server that offers SCRAM with channel binding but cannot check
the binding the client presents sees no failing SASL step; the refusal of
a first mechanism is forgotten once a later one succeeds; and a connection
lost between two mechanisms is tried again instead of ending the stand-in.

Usage: test_login_steps.py STANDIN_EXE WINE_RUN WINE_DIR
"""

import base64
import hashlib
import hmac
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from dranvel_support import start_wine, stop_process, wait_until, windows_path, write_ini  # noqa: E402

STANDIN, WINE_RUN, WINE_DIR = sys.argv[1:4]
DOMAIN = "steps.test"
PASSWORD = "alice-pw"
SASL = "urn:ietf:params:xml:ns:xmpp-sasl"


def scram_salted(password, salt, rounds):
    return hashlib.pbkdf2_hmac("sha1", password.encode(), salt, rounds)


class ScriptedServer:
    """One listening port; each connection runs script(connection number) to
    decide how SASL goes. Records every <auth> mechanism and every failure."""

    def __init__(self, folder, on_auth, announce_binding):
        self.on_auth = on_auth
        # XEP-0440: the binding types the server says it can check.
        self.announce_binding = announce_binding
        self.cert = os.path.join(folder, "server.crt")
        key = os.path.join(folder, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=" + DOMAIN, "-keyout", key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = subprocess.run(["openssl", "x509", "-in", self.cert, "-noout", "-fingerprint", "-sha256"],
                             check=True, capture_output=True, text=True).stdout
        self.fingerprint = out.strip().split("=", 1)[1].replace(":", "").lower()
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(self.cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.auths = []
        self.failures = []
        self.gs2_headers = []
        self.logins = 0
        self.connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    # --- one connection ---------------------------------------------------------
    def _serve(self, conn, number):
        self.buffer = b""
        try:
            conn.settimeout(60)
            self._read_until(conn, b">")  # the stream header
            self._open(conn, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>")
            self._read_until(conn, b"/>")
            conn.sendall(b"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
            conn = self.tls.wrap_socket(conn, server_side=True)
            self.buffer = b""
            self._read_until(conn, b">")
            mechanisms = "".join("<mechanism>%s</mechanism>" % m
                                 for m in ("SCRAM-SHA-1-PLUS", "SCRAM-SHA-1", "PLAIN"))
            binding = ("<sasl-channel-binding xmlns='urn:xmpp:sasl-cb:0'><channel-binding type='%s'/>"
                       "</sasl-channel-binding>" % self.announce_binding if self.announce_binding else "")
            self._open(conn, "<mechanisms xmlns='%s'>%s</mechanisms>%s" % (SASL, mechanisms, binding))
            while not self._authenticate(conn, number):
                pass
            self.logins += 1
            self.buffer = b""
            self._read_until(conn, b">")
            self._open(conn, "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>")
            bind = self._read_until(conn, b"</iq>").decode()
            iq_id = re.search(r"id=['\"]([^'\"]+)", bind).group(1)
            conn.sendall(("<iq type='result' id='%s'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                          "<jid>alice@%s/r</jid></bind></iq>" % (iq_id, DOMAIN)).encode())
            self._read_until(conn, b"<presence")  # logged in and announced: end the connection
        except (OSError, ValueError, AttributeError):
            pass
        finally:
            conn.close()

    def _open(self, conn, features):
        conn.sendall(("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                      "xmlns:stream='http://etherx.jabber.org/streams' from='%s' id='s1' "
                      "version='1.0'><stream:features>%s</stream:features>" % (DOMAIN, features)).encode())

    def _read_until(self, conn, end):
        while end not in self.buffer:
            chunk = conn.recv(4096)
            if not chunk:
                raise OSError("closed")
            self.buffer += chunk
        at = self.buffer.index(end) + len(end)
        taken, self.buffer = self.buffer[:at], self.buffer[at:]
        return taken

    def _fail(self, conn, condition, text):
        self.failures.append(text)
        conn.sendall(("<failure xmlns='%s'><%s/><text>%s</text></failure>" % (SASL, condition, text)).encode())

    def _authenticate(self, conn, number):
        """One SASL attempt: True once the client is in, False after a failure."""
        auth = self._read_until(conn, b"</auth>").decode()
        mechanism = re.search(r"mechanism=['\"]([^'\"]+)", auth).group(1)
        self.auths.append(mechanism)
        verdict = self.on_auth(number, len(self.auths), mechanism)
        if verdict == "close":
            raise OSError("closed on purpose")
        if verdict == "refuse" or mechanism.endswith("-PLUS"):
            # Like a server whose TLS library cannot give it this binding.
            self._fail(conn, "not-authorized", "invalid channel binding" if verdict != "refuse" else "refused")
            return False
        if mechanism != "SCRAM-SHA-1":
            self._fail(conn, "invalid-mechanism", "not offered")
            return False
        return self._scram(conn, auth)

    def _scram(self, conn, auth):
        first = base64.b64decode(re.search(r">([^<]*)</auth>", auth).group(1)).decode()
        split = first.index(",", first.index(",") + 1) + 1
        gs2, bare = first[:split], first[split:]
        self.gs2_headers.append(gs2)
        nonce = dict(p.split("=", 1) for p in bare.split(","))["r"] + "srv"
        salt, rounds = b"salt-of-alice", 4096
        server_first = "r=%s,s=%s,i=%d" % (nonce, base64.b64encode(salt).decode(), rounds)
        conn.sendall(("<challenge xmlns='%s'>%s</challenge>"
                      % (SASL, base64.b64encode(server_first.encode()).decode())).encode())
        response = self._read_until(conn, b"</response>").decode()
        final = base64.b64decode(re.search(r">([^<]*)</response>", response).group(1)).decode()
        without_proof, proof = final.rsplit(",p=", 1)
        fields = dict(p.split("=", 1) for p in without_proof.split(","))
        if base64.b64decode(fields["c"]).decode() != gs2:
            self._fail(conn, "not-authorized", "invalid channel binding")
            return False
        salted = scram_salted(PASSWORD, salt, rounds)
        client_key = hmac.new(salted, b"Client Key", hashlib.sha1).digest()
        stored = hashlib.sha1(client_key).digest()
        message = ",".join((bare, server_first, without_proof)).encode()
        signature = hmac.new(stored, message, hashlib.sha1).digest()
        expected = bytes(a ^ b for a, b in zip(client_key, signature))
        if base64.b64decode(proof) != expected:
            self._fail(conn, "not-authorized", "wrong proof")
            return False
        server_key = hmac.new(salted, b"Server Key", hashlib.sha1).digest()
        verifier = base64.b64encode(hmac.new(server_key, message, hashlib.sha1).digest()).decode()
        conn.sendall(("<success xmlns='%s'>%s</success>"
                      % (SASL, base64.b64encode(("v=" + verifier).encode()).decode())).encode())
        return True


class LoginSteps(unittest.TestCase):
    def run_standin(self, on_auth, announce_binding=None):
        folder = tempfile.mkdtemp(prefix="standin-login-")
        server = ScriptedServer(folder, on_auth, announce_binding)
        self.addCleanup(server.close)
        ini = os.path.join(folder, "alice.ini")
        write_ini(ini, {"SELF": {"HANDLE": "alice", "JID": "alice@" + DOMAIN, "PASSWORD": PASSWORD,
                                 "SERVER": "127.0.0.1:%d" % server.port,
                                 "SERVERCERT": "sha256:" + server.fingerprint},
                        "CONTACTS": {"bob": "xmpp:bob@%s,login-steps-secret" % DOMAIN}})
        process, log = start_wine(WINE_RUN, os.path.join(WINE_DIR, "xmpp_login_steps"), STANDIN,
                                  "-config", windows_path(ini))
        self.addCleanup(log.close, process.stdout)
        self.addCleanup(stop_process, process, "quit")
        return server, process, log

    def test_a_binding_the_server_cannot_check_is_not_presented(self):
        server, process, log = self.run_standin(lambda number, attempt, mechanism: "go")
        wait_until(lambda: server.logins >= 1 and log.seen("connection to the server lost"), 120,
                   what="a login and the end of its connection")
        self.assertEqual(["SCRAM-SHA-1"], server.auths[:1], log.text())
        self.assertEqual([], server.failures)
        # 'y' would tell a server that binds that it was downgraded.
        self.assertEqual("n,,", server.gs2_headers[0])
        # The server ended the connection after a clean login: no refusal is
        # blamed, and the stand-in tries again.
        self.assertIn("connection to the server lost (", log.text())
        self.assertNotIn("refused the login", log.text())
        self.assertIsNone(process.poll())

    def test_a_refused_mechanism_then_success_and_a_connection_lost_between_mechanisms(self):
        # The server names the binding of TLS 1.3, so the client starts with
        # -PLUS. First connection: that is refused and the connection ends
        # before the next mechanism; second: refused, then in without binding.
        def on_auth(number, attempt, mechanism):
            if mechanism.endswith("-PLUS"):
                return "refuse"
            return "close" if number == 1 else "go"
        server, process, log = self.run_standin(on_auth, "tls-exporter")
        wait_until(lambda: server.logins >= 1 and log.seen("connection to the server lost"), 180,
                   what="a login on the second connection and the end of it")
        self.assertEqual(["SCRAM-SHA-1-PLUS", "SCRAM-SHA-1"] * 2, server.auths[:4])
        self.assertRegex(log.text(), r"cannot log in \(error \d+\); next attempt")
        self.assertIn("connection to the server lost (", log.text())
        self.assertNotIn("refused the login", log.text())
        self.assertIsNone(process.poll(), log.text())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
