"""A private Prosody XMPP server for the tests: its own configuration, data,
pid file, log and self-signed certificate in a temporary folder, client
connections (STARTTLS required) on a free port of 127.0.0.1 and nothing else
listening. Standard library only; needs Debian's `prosody` (scripts/setup
installs it) and the `openssl` command.

Prosody will not run as root (it waits forever), and CI runs as root: then the
server and prosodyctl run as the `prosody` user that the package creates, and
the folder is handed to that user.

    with ProsodyServer() as server:
        server.register("alice", "secret")
        server.jid("alice")                 # "alice@dranvel.test"
        server.port, server.fingerprint     # where to connect, the pin
        server.restart()                    # the same port again

    ProsodyServer(default_limits=True, proxy=True) runs it as Debian installs
    it (clients held to 10 kB/s) with a SOCKS5 bytestream proxy (proxy65) at
    server.proxy_jid on 127.0.0.1:server.proxy_port; stop_proxy() unloads it.
"""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

DOMAIN = "dranvel.test"
START_TIMEOUT = 30
# Prosody keeps running when it cannot bind its port and only logs this.
BIND_FAILED = "Failed to open server port"
PORT_ATTEMPTS = 5


def free_port():
    """A port nobody listens on now; the server binds it a moment later, and a
    start that finds it taken moves to another."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ProsodyServer:
    def __init__(self, domain=DOMAIN, certificate_name=None, default_limits=False, proxy=False):
        """certificate_name: the name the certificate is made for, when a test
        wants one for another name than the domain's. default_limits: Debian's
        `limits` (a client held to 10 kB/s) instead of raised ones. proxy: a
        bytestream proxy component on a port of its own."""
        self.domain = domain
        self.default_limits = default_limits
        self.proxy_jid = "proxy." + domain if proxy else None
        self.proxy_port = None
        self.certificate_name = certificate_name or domain
        self.port = None
        self.process = None
        self._as_root = os.geteuid() == 0
        self.dir = tempfile.mkdtemp(prefix="dranvel-prosody.")
        self.config = os.path.join(self.dir, "prosody.cfg.lua")
        self.log = os.path.join(self.dir, "prosody.log")
        self.pidfile = os.path.join(self.dir, "prosody.pid")
        certs = os.path.join(self.dir, "certs")
        os.makedirs(os.path.join(self.dir, "data"))
        os.makedirs(certs)
        self.cert = os.path.join(certs, domain + ".crt")
        self.key = os.path.join(certs, domain + ".key")
        self._make_certificate()
        if self._as_root:
            user = pwd.getpwnam("prosody")
            for root, dirs, files in os.walk(self.dir):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, user.pw_uid, user.pw_gid)

    # --- set-up ---------------------------------------------------------------
    def _make_certificate(self):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
                        "-subj", "/CN=" + self.certificate_name,
                        "-addext", "subjectAltName=DNS:" + self.certificate_name,
                        "-keyout", self.key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(self.key, 0o600)
        out = subprocess.run(["openssl", "x509", "-in", self.cert, "-noout", "-fingerprint",
                              "-sha256"], check=True, capture_output=True, text=True).stdout
        # "sha256 Fingerprint=AB:CD:..." -> "abcd...", the form the probe takes.
        self.fingerprint = out.strip().split("=", 1)[1].replace(":", "").lower()

    def _limits(self):
        if self.default_limits:
            # As Debian's prosody.cfg.lua has them.
            return 'limits = {\n    c2s = { rate = "10kb/s" };\n    s2sin = { rate = "30kb/s" };\n}\n'
        # The tests move much more than Debian's 10 kB/s.
        return 'limits = {\n    c2s = { rate = "100mb/s", burst = "2s" };\n}\n'

    def _proxy_config(self):
        if not self.proxy_jid:
            return "", ""
        if self.proxy_port is None:
            self.proxy_port = free_port()
        return (f'proxy65_ports = {{ {self.proxy_port} }}\nproxy65_interfaces = {{ "127.0.0.1" }}\n',
                f'Component "{self.proxy_jid}" "proxy65"\n    proxy65_address = "127.0.0.1"\n')

    def _write_config(self):
        d = self.dir
        proxy_global, proxy_component = self._proxy_config()
        text = f"""
pidfile = "{d}/prosody.pid"
data_path = "{d}/data"
certificates = "{d}/certs"
log = {{ {{ levels = {{ min = "info" }}, to = "file", filename = "{d}/prosody.log" }} }}
plugin_paths = {{}}
-- Client connections on our port of 127.0.0.1 only: no server-to-server,
-- components, HTTP or direct TLS ports.
interfaces = {{ "127.0.0.1" }}
local_interfaces = {{ "127.0.0.1" }}
c2s_ports = {{ {self.port} }}
c2s_direct_tls_ports = {{}}
legacy_ssl_ports = {{}}
s2s_ports = {{}}
component_ports = {{}}
http_ports = {{}}
https_ports = {{}}
modules_enabled = {{ "roster", "saslauth", "tls", "disco", "ping", "posix", "limits", "admin_shell" }}
modules_disabled = {{ "s2s", "s2s_auth_certs", "offline", "register", "http" }}
allow_registration = false
c2s_require_encryption = true
authentication = "internal_hashed"
storage = "internal"
{self._limits()}{proxy_global}
VirtualHost "{self.domain}"
    ssl = {{ certificate = "{self.cert}", key = "{self.key}" }}
{proxy_component}"""
        with open(self.config, "w") as f:
            f.write(text)
        if self._as_root:
            user = pwd.getpwnam("prosody")
            os.chown(self.config, user.pw_uid, user.pw_gid)

    def _as_prosody(self, command):
        if not self._as_root:
            return command
        return ["setpriv", "--reuid=prosody", "--regid=prosody", "--init-groups"] + command

    def register(self, user, password):
        """Makes an account on the server (running or not)."""
        if self.port is None:
            self.port = free_port()
            self._write_config()
        subprocess.run(self._as_prosody(["prosodyctl", "--config", self.config, "register", user,
                                         self.domain, password]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)

    def jid(self, user, resource=None):
        return "%s@%s%s" % (user, self.domain, "/" + resource if resource else "")

    # --- running ----------------------------------------------------------------
    def start(self):
        """Starts the server on its port (a free one on the first start) and
        returns once it accepts connections there."""
        return self._start(move=True)

    def _start(self, move):
        for _ in range(PORT_ATTEMPTS):
            if self.port is None:
                self.port = free_port()
            self._write_config()
            mark = self._log_size()
            self.process = subprocess.Popen(
                self._as_prosody(["prosody", "-F", "--config", self.config]),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            outcome = self._wait_started(mark)
            if outcome == "up":
                return self
            self.stop()
            # Someone took the port in the moment it was free: a first start
            # moves on; a restart must keep the port its clients were told.
            if outcome != "port taken" or not move:
                break
            self.port = None
        raise RuntimeError("prosody did not start on 127.0.0.1:%s (%s); its log:\n%s"
                           % (self.port, outcome, self.log_text()[-4000:]))

    def _wait_started(self, mark):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if BIND_FAILED in self.log_text(mark):
                return "port taken"
            if self.process.poll() is not None:
                return "ended"
            # Prosody writes its pid once it has opened its ports.
            if os.path.exists(self.pidfile) and self._accepts():
                return "port taken" if BIND_FAILED in self.log_text(mark) else "up"
            time.sleep(0.1)
        return "timed out"

    def _accepts(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self, timeout=15):
        """Stops the server by its pid and waits for it to end."""
        if self.process is None:
            return
        if self.process.poll() is None:
            # Under setpriv the pid is Prosody's own: setpriv execs it.
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.process = None
        try:
            os.unlink(self.pidfile)
        except OSError:
            pass

    def stop_proxy(self):
        """Stops the proxy as a proxy daemon that goes away would: its port
        closes, and so do the connections it was relaying. Prosody keeps a
        component's connections when the component is unloaded, so those are
        closed from outside (`ss -K`, which needs root, as the tests have)."""
        subprocess.run(self._as_prosody(["prosodyctl", "--config", self.config, "shell", "module",
                                         "unload", "proxy65", self.proxy_jid]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        subprocess.run(["ss", "-K", "-tn", "( sport = :%d )" % self.proxy_port],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)

    def start_proxy(self):
        """Loads the proxy component again."""
        subprocess.run(self._as_prosody(["prosodyctl", "--config", self.config, "shell", "module",
                                         "load", "proxy65", self.proxy_jid]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)

    def restart(self):
        """Stops the server and starts it again on the same port, as a server
        that goes away and comes back does."""
        self.stop()
        self._start(move=False)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # --- its log ----------------------------------------------------------------
    def _log_size(self):
        try:
            return os.path.getsize(self.log)
        except OSError:
            return 0

    def log_text(self, after=0):
        try:
            with open(self.log, "rb") as f:
                f.seek(after)
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""
