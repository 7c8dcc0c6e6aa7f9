"""Two PCs on one Linux machine: each PC is a Wine prefix with its own copy of
SkypeStandIn.exe, DranvelOne.exe and DranvelCtl.exe, its own INI files and its
own wineserver. The PCs meet only over TCP on loopback, through their stand-ins.

Used by the end-to-end tests, the demo and the benchmark. Standard library only.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

PROGRAMS = ("DranvelOne.exe", "SkypeStandIn.exe", "DranvelCtl.exe")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.2, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def write_ini(path, sections):
    """Writes an INI file in the code page the programs read (cp932)."""
    lines = []
    for section, values in sections.items():
        lines.append("[%s]" % section)
        for key, value in values.items():
            lines.append("%s=%s" % (key, value))
        lines.append("")
    with open(path, "w", encoding="cp932", newline="\r\n") as f:
        f.write("\n".join(lines))


class OutputLog:
    """Collects the lines a process writes, on a thread, so that a test can wait for one."""

    def __init__(self, stream, echo_prefix=None):
        self.lines = []
        self._lock = threading.Lock()
        self._echo = echo_prefix
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("cp932", errors="replace").rstrip("\r\n")
            with self._lock:
                self.lines.append(line)
            if self._echo:
                print("%s %s" % (self._echo, line), flush=True)

    def close(self, stream, timeout=10):
        """Waits for the reader to reach the end of the output, then closes the pipe.
        Wine's helper processes inherit the pipe, so the end comes only once the
        prefix's wineserver has stopped them; a reader still blocked keeps it open."""
        self._thread.join(timeout)
        if not self._thread.is_alive():
            stream.close()

    def text(self):
        with self._lock:
            return "\n".join(self.lines)

    def count(self, part):
        with self._lock:
            return sum(1 for line in self.lines if part in line)

    def wait_for(self, part, timeout, after=0):
        def seen():
            with self._lock:
                return any(part in line for line in self.lines[after:])
        wait_until(seen, timeout, what=repr(part))

    def mark(self):
        with self._lock:
            return len(self.lines)


class Pc:
    """One PC: a Wine prefix, a folder with the programs and their INI files."""

    def __init__(self, root, name, bin_dir, wine_run, handle, link_port, display=None, echo=False,
                 template_prefix=None, debug=False, standin=None):
        self.name = name
        self.folder = os.path.join(root, name)
        self.app_dir = os.path.join(self.folder, "programs")
        self.prefix = os.path.join(self.folder, "prefix")
        self.wine_run = wine_run
        self.handle = handle
        self.link_port = link_port
        self.display = display
        self.echo = echo
        # Users start the gate without "-S652"; debug mode only adds its console lines.
        self.debug = debug
        self.contacts = []
        self._finished = []  # (log, pipe) of processes that ended
        self.standin = None
        self.standin_log = None
        self.gate = None
        self.gate_log = None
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
        write_ini(os.path.join(self.app_dir, "SkypeStandIn.ini"), {
            "SELF": {"HANDLE": self.handle, "BIND": "127.0.0.1", "PORT": self.link_port,
                     "ATTACH": attach},
            "CONTACTS": {h: "127.0.0.1:%d,%s" % (p, s) for h, p, s in self.contacts},
        })

    def configure_gate(self, appmode, client_port=12000, server_port=12000, enable_user=0,
                       auto_connect=0, auto_user="", sound=0):
        write_ini(os.path.join(self.app_dir, "DranvelOne.ini"), {
            "SYSTEM": {"APPMODE": appmode, "ENABLEUSER": enable_user, "SOUNDMODE": sound},
            "CLIENT": {"AUTOCONNECT": auto_connect, "AUTOCONNECTUSER": auto_user,
                       "PORT": client_port},
            "SERVER": {"PORT": server_port},
        })

    # --- processes -----------------------------------------------------
    def _env(self):
        env = dict(os.environ)
        env["WINEPREFIX"] = self.prefix
        if self.display:
            env["DISPLAY"] = self.display
        return env

    def _command(self, program, *args):
        command = [self.wine_run]
        if self.display:
            command.append("--x11")
        return command + [os.path.join(self.app_dir, program)] + list(args)

    def start_standin(self):
        self.standin = subprocess.Popen(
            self._command("SkypeStandIn.exe"), cwd=self.app_dir, env=self._env(),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.standin_log = OutputLog(self.standin.stdout,
                                     "[%s standin]" % self.name if self.echo else None)

    def standin_command(self, line):
        if self.standin and self.standin.poll() is None:
            self.standin.stdin.write((line + "\n").encode("cp932"))
            self.standin.stdin.flush()

    def stop_standin(self, timeout=15):
        if not self.standin:
            return
        try:
            self.standin_command("quit")
            self.standin.stdin.close()
        except OSError:
            pass
        try:
            self.standin.wait(timeout)
        except subprocess.TimeoutExpired:
            self.standin.kill()
            self.standin.wait(5)
        self._finished.append((self.standin_log, self.standin.stdout))
        self.standin = None

    def start_gate(self, *args):
        switches = ("-S652",) if self.debug else ()
        self.gate = subprocess.Popen(
            self._command("DranvelOne.exe", *switches, *args), cwd=self.app_dir, env=self._env(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.gate_log = OutputLog(self.gate.stdout, "[%s gate]" % self.name if self.echo else None)

    def ctl(self, *args, timeout=30):
        # Output through a file, not a pipe: DranvelCtl makes a window, and a
        # helper process that Wine starts for the first window of a prefix
        # inherits the handles and would hold a pipe open past DranvelCtl's end.
        with tempfile.TemporaryFile() as out:
            result = subprocess.run(self._command("DranvelCtl.exe", *args), cwd=self.app_dir,
                                    env=self._env(), stdout=out, stderr=subprocess.STDOUT,
                                    timeout=timeout)
            out.seek(0)
            return result.returncode, out.read().decode("cp932", errors="replace")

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
                subprocess.run(["wineserver", "-k"], env=self._env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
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

    def __init__(self, port=0):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.accepted = 0
        self._stopped = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopped:
            try:
                conn, _ = self.server.accept()
            except OSError:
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

    def stop(self):
        self._stopped = True
        self.server.close()


class TwoPcs:
    """A Client-mode PC ("alice") and a Server-mode PC ("bob") in front of a service."""

    def __init__(self, root, bin_dir, wine_run, display=None, echo=False,
                 server_enable_user=0, client_auto=1, extra_server_contacts=(),
                 client_attach="allow", debug=False, standin=None):
        os.makedirs(root, exist_ok=True)
        template = make_template_prefix(os.path.join(os.path.dirname(root), "template-prefix"),
                                        wine_run)
        self.client_port = free_port()
        self.service = EchoService()
        self.secret = "s3cret%d" % os.getpid()
        alice_port, bob_port = free_port(), free_port()
        self.client = Pc(root, "pc-client", bin_dir, wine_run, "alice", alice_port, display, echo,
                         template, debug, standin)
        self.server = Pc(root, "pc-server", bin_dir, wine_run, "bob", bob_port, display, echo,
                         template, debug, standin)
        self.client.configure_standin([("bob", bob_port, self.secret)], attach=client_attach)
        self.server.configure_standin([("alice", alice_port, self.secret)] +
                                      list(extra_server_contacts))
        self.client.configure_gate(1, client_port=self.client_port, auto_connect=client_auto,
                                   auto_user="bob" if client_auto else "")
        self.server.configure_gate(0, server_port=self.service.port,
                                   enable_user=server_enable_user)

    def start(self):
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


def recv_exactly(conn, size, timeout=120):
    conn.settimeout(timeout)
    chunks = []
    got = 0
    while got < size:
        data = conn.recv(min(65536, size - got))
        if not data:
            break
        chunks.append(data)
        got += len(data)
    return b"".join(chunks)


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
