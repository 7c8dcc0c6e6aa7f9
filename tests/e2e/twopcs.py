"""Two PCs on one Linux machine: each PC is a Wine prefix with its own copy of
SkypeStandIn.exe, DranvelOne.exe and DranvelCtl.exe, its own INI files and its
own wineserver. The PCs meet only over TCP on loopback, through their stand-ins.

Used by the end-to-end tests, the demo and the benchmark. Standard library only.
"""

import hashlib
import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from dranvel_support import (HeldPort, StandInPc, listening_socket, recv_exactly,  # noqa: E402
                             run_wine, start_wine, start_wine_to_file, stop_wineserver,
                             wait_until, write_ini)

PROGRAMS = ("DranvelOne.exe", "SkypeStandIn.exe", "DranvelCtl.exe")


class Pc(StandInPc):
    """One PC: a Wine prefix, a folder with the programs and their INI files."""

    def __init__(self, root, name, bin_dir, wine_run, handle, display=None, echo=False,
                 template_prefix=None, debug=False, standin=None, xmpp=None):
        super().__init__(handle)
        self.xmpp = xmpp  # a ProsodyServer both stand-ins log in to, or None for direct links
        self.name = name
        self.folder = os.path.join(root, name)
        self.app_dir = os.path.join(self.folder, "programs")
        self.prefix = os.path.join(self.folder, "prefix")
        self.wine_run = wine_run
        self.display = display
        self.echo = echo
        # Users start the gate without "-S652"; debug mode only adds its console lines.
        self.debug = debug
        self.attach = "allow"
        self._finished = []  # (log, pipe) of processes that ended
        self.gate = None
        self.gate_log = None
        # Where the programs' output goes, one file each, instead of pipes (None: pipes).
        self.log_dir = None
        os.makedirs(self.app_dir, exist_ok=True)
        if template_prefix and not os.path.exists(self.prefix):
            # Copying a made prefix takes a moment; making one takes 10-15 s.
            shutil.copytree(template_prefix, self.prefix, symlinks=True)
        for program in PROGRAMS:
            source = os.path.join(bin_dir, program)
            if standin and program == "SkypeStandIn.exe":
                source = standin  # another build of the stand-in, for the benchmark's comparison
            if os.path.exists(source):
                shutil.copy2(source, os.path.join(self.app_dir, program))

    # --- configuration -------------------------------------------------
    def configure_standin(self, contacts, attach="allow"):
        """contacts: list of (handle, port, secret), in the order the contact list reports them."""
        self.contacts = list(contacts)
        self.attach = attach
        self.write_standin_config()

    def write_standin_config(self):
        if self.xmpp:
            # Through the XMPP server only: no PORT, so this PC accepts no connection.
            write_ini(os.path.join(self.app_dir, "SkypeStandIn.ini"), {
                "SELF": {"HANDLE": self.handle, "ATTACH": self.attach,
                         "JID": self.xmpp.jid(self.handle), "PASSWORD": self.handle + "-pw",
                         "SERVER": "127.0.0.1:%d" % self.xmpp.port,
                         "SERVERCERT": "sha256:" + self.xmpp.fingerprint},
                "CONTACTS": {h: "xmpp:%s,%s" % (self.xmpp.jid(h), s) for h, p, s in self.contacts},
            })
            return
        write_ini(os.path.join(self.app_dir, "SkypeStandIn.ini"), {
            "SELF": {"HANDLE": self.handle, "BIND": "127.0.0.1", "PORT": self.link_port,
                     "ATTACH": self.attach},
            "CONTACTS": {h: "127.0.0.1:%d,%s" % (p, s) for h, p, s in self.contacts},
        })

    def configure_gate(self, appmode, client_port=12000, server_port=12000, enable_user=0,
                       auto_connect=0, auto_user="", sound=0, classic=False,
                       max_connections=None):
        """classic: the gate announces nothing and speaks only the classic protocol.
        max_connections: the gate's MAXCONNECTIONS, when not its default."""
        system = {"APPMODE": appmode, "ENABLEUSER": enable_user, "SOUNDMODE": sound}
        if classic:
            system["CLASSIC"] = 1
        if max_connections is not None:
            system["MAXCONNECTIONS"] = max_connections
        write_ini(os.path.join(self.app_dir, "DranvelOne.ini"), {
            "SYSTEM": system,
            "CLIENT": {"AUTOCONNECT": auto_connect, "AUTOCONNECTUSER": auto_user,
                       "PORT": client_port},
            "SERVER": {"PORT": server_port},
        })

    # --- processes -----------------------------------------------------
    def _start(self, program, *args, stdin=subprocess.PIPE, what):
        if self.log_dir:
            return start_wine_to_file(self.wine_run, self.prefix,
                                      os.path.join(self.app_dir, program), *args,
                                      path=os.path.join(self.log_dir, "%s-%s.log" % (self.name, what)),
                                      cwd=self.app_dir, display=self.display, stdin=stdin)
        return start_wine(self.wine_run, self.prefix, os.path.join(self.app_dir, program), *args,
                          cwd=self.app_dir, display=self.display, stdin=stdin,
                          echo="[%s %s]" % (self.name, what) if self.echo else None)

    def launch_standin(self):
        return self._start("SkypeStandIn.exe", what="standin")

    def stop_standin(self, timeout=15):
        ended = super().stop_standin(timeout)
        if ended:
            self._finished.append(ended)

    def start_gate(self, *args):
        switches = ("-S652",) if self.debug else ()
        self.gate, self.gate_log = self._start("DranvelOne.exe", *switches, *args,
                                               stdin=subprocess.DEVNULL, what="gate")

    def ctl(self, *args, timeout=30):
        return run_wine(self.wine_run, self.prefix, os.path.join(self.app_dir, "DranvelCtl.exe"),
                        *args, cwd=self.app_dir, display=self.display, timeout=timeout)

    def status(self):
        """The gate's panel as DranvelCtl reads it: mode, contact, gate, link, peer, status."""
        rc, out = self.ctl("status")
        fields = {}
        for line in out.splitlines():
            key, sep, value = line.partition(": ")
            if sep:
                fields[key.strip()] = value
        fields["exit"] = rc
        return fields

    def stop_gate(self, timeout=20):
        if not self.gate:
            return
        if self.gate.poll() is None:
            try:
                self.ctl("close", timeout=timeout)
            except (subprocess.TimeoutExpired, OSError):
                pass
        try:
            self.gate.wait(timeout)
        except subprocess.TimeoutExpired:
            self.gate.kill()
            self.gate.wait(5)
        self._finished.append((self.gate_log, self.gate.stdout))
        self.gate = None

    def stop(self):
        """Stops everything of this PC, whatever state it is in."""
        try:
            self.stop_gate()
        finally:
            try:
                self.stop_standin()
            finally:
                self.release_port()
                stop_wineserver(self.prefix)
                for log, pipe in self._finished:
                    log.close(pipe)
                self._finished = []
                # A prefix is some 700 MB; a run makes many, so none outlives its PC.
                shutil.rmtree(self.prefix, ignore_errors=True)


def make_template_prefix(path, wine_run):
    """Makes one Wine prefix that every PC of a run starts as a copy of."""
    if not os.path.exists(os.path.join(path, ".dranvel-driver")):
        env = dict(os.environ, WINEPREFIX=path)
        subprocess.run([wine_run, "cmd.exe", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run(["wineserver", "-w"], env=env, timeout=120)
    return path


CLOSE_WORD = b"<hang-up>"


class EchoService:
    """The local service behind the Server-mode gate: echoes every byte back."""

    def __init__(self):
        self.server = listening_socket()
        self.port = self.server.getsockname()[1]
        self.accepted = 0
        self._stopped = False
        self._accepting = threading.Event()
        self._accepting.set()
        self._resting = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopped:
            if not self._accepting.is_set():
                self._resting.set()
                self._accepting.wait(0.1)
                continue
            try:
                ready, _, _ = select.select([self.server], [], [], 0.1)
                if not ready:
                    continue
                conn, _ = self.server.accept()
            except (OSError, ValueError):
                return
            self.accepted += 1
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        # Echoes everything; a chunk that ends with CLOSE_WORD makes the service
        # hang up first, so tests can end a connection from the Server side.
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                if data.endswith(CLOSE_WORD):
                    return
                try:
                    conn.sendall(data)
                except OSError:
                    return

    def hold_accepts(self):
        """Stops taking connections and fills the accept queue, so that the
        system drops the SYNs of the next connect, which hangs in retries until
        resume_accepts. Returns the connections that fill the queue."""
        self._accepting.clear()
        if not self._resting.wait(10):
            raise AssertionError("the service did not stop accepting")
        self.server.listen(0)
        fillers = []
        for _ in range(16):
            try:
                fillers.append(socket.create_connection(("127.0.0.1", self.port), timeout=3))
            except socket.timeout:
                return fillers
        raise AssertionError("the service's accept queue did not fill")

    def resume_accepts(self):
        self.server.listen(8)
        self._resting.clear()
        self._accepting.set()

    def stop(self):
        self._stopped = True
        self._accepting.set()
        self.server.close()


class TwoPcs:
    """A Client-mode PC ("alice") and a Server-mode PC ("bob") in front of a service."""

    def __init__(self, root, bin_dir, wine_run, display=None, echo=False,
                 server_enable_user=0, client_auto=1, extra_server_contacts=(),
                 client_attach="allow", debug=False, standin=None, xmpp=None, classic=()):
        """xmpp: a started ProsodyServer: the stand-ins then meet only through it,
        with accounts "alice" and "bob" (password HANDLE-pw) made here.
        classic: the PCs ("client", "server") whose gates are kept classic."""
        os.makedirs(root, exist_ok=True)
        if xmpp:
            for handle in ("alice", "bob"):
                xmpp.register(handle, handle + "-pw")
        template = make_template_prefix(os.path.join(os.path.dirname(root), "template-prefix"),
                                        wine_run)
        # Held for as long as the PCs run: the Client gate binds it with
        # SO_REUSEADDR, and nobody else can be given it in between.
        self._held = []
        self.client_port = self.hold_port()
        self.service = EchoService()
        self.secret = "s3cret%d" % os.getpid()
        self.client = Pc(root, "pc-client", bin_dir, wine_run, "alice", display, echo,
                         template, debug, standin, xmpp)
        self.server = Pc(root, "pc-server", bin_dir, wine_run, "bob", display, echo,
                         template, debug, standin, xmpp)
        self.client.peers, self.server.peers = [self.server], [self.client]
        self.client.configure_standin([("bob", self.server.link_port, self.secret)],
                                      attach=client_attach)
        self.server.configure_standin([("alice", self.client.link_port, self.secret)] +
                                      list(extra_server_contacts))
        self.classic = tuple(classic)
        self.client.configure_gate(1, client_port=self.client_port, auto_connect=client_auto,
                                   auto_user="bob" if client_auto else "",
                                   classic="client" in self.classic)
        self.server.configure_gate(0, server_port=self.service.port,
                                   enable_user=server_enable_user,
                                   classic="server" in self.classic)

    def hold_port(self):
        """A loopback port nobody listens on, held until stop()."""
        self._held.append(HeldPort())
        return self._held[-1].port

    def start(self):
        # Both stand-ins before the gates: a stand-in that has to move to a new
        # port restarts its peer's, which nothing has attached to yet.
        for pc in (self.server, self.client):
            pc.start_standin()
        for pc in (self.server, self.client):
            pc.start_gate()

    def stop(self):
        try:
            self.client.stop()
        finally:
            try:
                self.server.stop()
            finally:
                self.service.stop()
                for held in self._held:
                    held.release()

    def open_connection(self, timeout=60):
        """Connects to the Client port once the gate relays: a byte goes through and comes back."""
        def attempt():
            try:
                conn = socket.create_connection(("127.0.0.1", self.client_port), timeout=5)
            except OSError:
                return None
            try:
                conn.settimeout(20)
                conn.sendall(b"?")
                if conn.recv(1) == b"?":
                    conn.settimeout(None)
                    return conn
            except OSError:
                pass
            conn.close()
            return None
        return wait_until(attempt, timeout, interval=1.0, what="a relayed connection")


def echo_transfer(conn, payload, timeout=600):
    """Sends payload to an echo while reading the echo back, so neither direction
    stalls the other. Returns (bytes echoed, seconds)."""
    received = {}

    def reader():
        received["data"] = recv_exactly(conn, len(payload), timeout=timeout)

    thread = threading.Thread(target=reader)
    thread.start()
    started = time.monotonic()
    conn.sendall(payload)
    thread.join(timeout + 60)
    return received.get("data", b""), time.monotonic() - started


def echo_client(port, payload, results, key, pause_after=0, pause=0, timeout=600):
    """Connects, sends payload while reading its echo back (the reader pauses
    for pause seconds once it has pause_after bytes) and keeps the outcome in
    results[key]: (sha of what came back, seconds, error)."""
    started = time.monotonic()
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=60)
    except OSError as error:
        results[key] = (None, 0, repr(error))
        return
    with conn:
        conn.settimeout(timeout)
        got = {}

        def reader():
            try:
                head = recv_exactly(conn, pause_after, timeout=timeout) if pause_after else b""
                time.sleep(pause)
                got["data"] = head + recv_exactly(conn, len(payload) - pause_after, timeout=timeout)
            except Exception as error:  # noqa: BLE001  (kept for the caller)
                got["error"] = repr(error)

        thread = threading.Thread(target=reader)
        thread.start()
        try:
            conn.sendall(payload)
        except OSError as error:
            got.setdefault("error", repr(error))
        thread.join(timeout + 60)
        data = got.get("data")
        digest = hashlib.sha256(data).hexdigest() if data is not None else None
        results[key] = (digest, time.monotonic() - started, got.get("error"))


def run_clients(port, payloads, special=None):
    """One echo client per payload, all started at once. special maps a client's
    index to extra arguments of echo_client. Returns the results by index."""
    results = {}
    threads = [threading.Thread(target=echo_client, args=(port, payload, results, index),
                                kwargs=(special or {}).get(index, {}))
               for index, payload in enumerate(payloads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results
