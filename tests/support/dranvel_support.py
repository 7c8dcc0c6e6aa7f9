"""What every Python test, the demo and the benchmark share: waiting, INI files,
Windows programs under Wine with their output collected, and loopback ports
that no other program can take in between.

Scripts find this module beside them through sys.path, from their own folder:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "support"))          # tests/*/
    ... "..", "tests", "support"                                 # bench/
so that it works from any clone and any current directory. Standard library only.

Ports. A port asked of the system and closed again before a child program binds
it can be given to anyone in between. Neither program can be told "port 0" and
asked which one it got (the stand-in takes a port from 1 to 65535; the gate's
Client port is a number in its INI file), so:
  - HeldPort binds the port with SO_REUSEADDR and never listens. The system then
    gives it to no one who asks for a free port or connects out, a connect to
    it is refused (a port nobody listens on), and a program that binds it with
    SO_REUSEADDR too, as the gate binds its Client port, still gets it. Hold
    such ports as long as the test runs.
  - The stand-in binds its link port with exclusive use, which a held port
    would refuse. Its port is held until just before it starts, and the start
    is retried on a new port when the stand-in reports that it could not
    listen (start_on_port); whoever names the port in a configuration of its
    own (the other PC's contact list) learns the new number from the caller.
Services the tests run themselves (echo, relays) listen on port 0 at once
(listening_socket), which needs neither.
"""

import os
import socket
import subprocess
import tempfile
import threading
import time

# Attempts at starting a child on a port of its own before giving up: each one
# fails only if another program took the port in the moment it was let go.
PORT_ATTEMPTS = 5


def wait_until(predicate, timeout, interval=0.2, what="condition"):
    """predicate()'s first true value, polled; TimeoutError after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def write_ini(path, sections):
    """Writes an INI file in the code page the programs read (cp932), CRLF lines.
    sections: {section: {key: value}}, in order."""
    lines = []
    for section, values in sections.items():
        lines.append("[%s]" % section)
        for key, value in values.items():
            lines.append("%s=%s" % (key, value))
        lines.append("")
    with open(path, "w", encoding="cp932", newline="\r\n") as f:
        f.write("\n".join(lines))


def windows_path(path):
    """path as a Windows program under Wine names it (drive Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def recv_exactly(conn, size, timeout=120):
    """size bytes from conn, fewer if it closes first."""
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


# --- output of a process ------------------------------------------------------
class OutputLog:
    """Collects the lines a process writes, on a thread, so that a test can wait
    for one. Two ways to wait: wait_for(part) looks for a line holding part
    (after a mark); take(predicate) returns the next matching line after the
    last one taken, for scripts that walk a conversation line by line."""

    def __init__(self, stream, echo_prefix=None):
        self.lines = []
        self.lock = threading.Lock()
        self.taken = 0  # lines before this one were passed by take()
        self._echo = echo_prefix
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("cp932", errors="replace").rstrip("\r\n")
            with self.lock:
                self.lines.append(line)
            if self._echo:
                print("%s %s" % (self._echo, line), flush=True)

    def finish(self, timeout=10):
        """Waits for the reader to reach the end of the output."""
        self._thread.join(timeout)

    def close(self, stream, timeout=10):
        """Waits for the reader to reach the end of the output, then closes the pipe.
        Wine's helper processes inherit the pipe, so the end comes only once the
        prefix's wineserver has stopped them; a reader still blocked keeps it open."""
        self.finish(timeout)
        if not self._thread.is_alive():
            stream.close()

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def count(self, part):
        with self.lock:
            return sum(1 for line in self.lines if part in line)

    def mark(self):
        with self.lock:
            return len(self.lines)

    def seen(self, part, after=0):
        with self.lock:
            return any(part in line for line in self.lines[after:])

    def wait_for(self, part, timeout, after=0):
        wait_until(lambda: self.seen(part, after), timeout, what=repr(part))

    def take(self, predicate, timeout=30, what="a line"):
        """Waits for a line after the last one taken that satisfies predicate; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for i in range(self.taken, len(self.lines)):
                    if predicate(self.lines[i]):
                        self.taken = i + 1
                        return self.lines[i]
            time.sleep(0.05)
        with self.lock:
            tail = "\n".join(self.lines[-30:])
        raise AssertionError("timed out waiting for %s; last output:\n%s" % (what, tail))

    def take_line(self, text, timeout=30):
        return self.take(lambda line: line == text, timeout, repr(text))


# --- Windows programs under Wine ----------------------------------------------
def wine_env(prefix, display=None):
    """The environment of a program in prefix; display: an X display instead of
    the null driver (scripts/wine-run --x11)."""
    env = dict(os.environ, WINEPREFIX=prefix)
    if display:
        env["DISPLAY"] = display
    return env


def wine_command(wine_run, exe, *args, display=None):
    return [wine_run] + (["--x11"] if display else []) + [exe] + list(args)


def start_wine(wine_run, prefix, exe, *args, cwd=None, display=None, stdin=subprocess.PIPE,
               stderr=subprocess.STDOUT, echo=None):
    """Starts exe in prefix with its standard output (and error, unless stderr
    says otherwise) collected; returns (Popen, OutputLog). echo: a prefix to
    print each line with as it comes."""
    process = subprocess.Popen(wine_command(wine_run, exe, *args, display=display), cwd=cwd,
                               env=wine_env(prefix, display), stdin=stdin,
                               stdout=subprocess.PIPE, stderr=stderr)
    return process, OutputLog(process.stdout, echo)


class FileLog:
    """OutputLog's reading side for a program whose output goes to a file: Wine's
    services that a start boots inherit the program's standard output and can
    hold a pipe open long after the program has ended; a file never blocks."""

    def __init__(self, path):
        self.path = path

    def _lines(self):
        try:
            with open(self.path, "rb") as f:
                return f.read().decode("cp932", errors="replace").splitlines()
        except OSError:
            return []

    def finish(self, timeout=10):
        pass

    def close(self, stream, timeout=10):
        pass

    def text(self):
        return "\n".join(self._lines())

    def count(self, part):
        return sum(1 for line in self._lines() if part in line)

    def mark(self):
        return len(self._lines())

    def seen(self, part, after=0):
        return any(part in line for line in self._lines()[after:])

    def wait_for(self, part, timeout, after=0):
        wait_until(lambda: self.seen(part, after), timeout, what=repr(part))


def start_wine_to_file(wine_run, prefix, exe, *args, path, cwd=None, display=None,
                       stdin=subprocess.PIPE):
    """start_wine with standard output and error appended to the file path;
    returns (Popen, FileLog)."""
    with open(path, "ab") as out:
        process = subprocess.Popen(wine_command(wine_run, exe, *args, display=display), cwd=cwd,
                                   env=wine_env(prefix, display), stdin=stdin, stdout=out,
                                   stderr=subprocess.STDOUT)
    return process, FileLog(path)


def run_wine(wine_run, prefix, exe, *args, cwd=None, display=None, timeout=60):
    """Runs exe to its end; returns (exit code, output). The output goes through
    a file, not a pipe: a helper process that Wine starts on the way (for the
    first window of a prefix) inherits the handles and would hold a pipe open
    past the program's end."""
    with tempfile.TemporaryFile() as out:
        done = subprocess.run(wine_command(wine_run, exe, *args, display=display), cwd=cwd,
                              env=wine_env(prefix, display), stdout=out,
                              stderr=subprocess.STDOUT, timeout=timeout)
        out.seek(0)
        return done.returncode, out.read().decode("cp932", errors="replace")


def send_line(process, line):
    """Writes a control line to a process's standard input, if it still runs."""
    if process and process.poll() is None:
        process.stdin.write((line + "\n").encode("cp932"))
        process.stdin.flush()


def stop_process(process, quit_line=None, timeout=15):
    """Asks a process to end (quit_line on its input, then the end of its input)
    and kills it if it has not ended within timeout seconds."""
    if quit_line is not None:
        try:
            send_line(process, quit_line)
            process.stdin.close()
        except OSError:
            pass
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)


def stop_wineserver(prefix, timeout=30):
    """Ends every process of the prefix, Wine's own helpers included."""
    subprocess.run(["wineserver", "-k"], env=wine_env(prefix), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=timeout)


# --- loopback ports -------------------------------------------------------------
def listening_socket(backlog=8):
    """A socket listening on a port of the system's choosing on 127.0.0.1."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(backlog)
    return server


def serve_each(server, handle):
    """Accepts connections on a listening socket until it is closed, each
    handled by handle(conn) on a thread of its own. Returns the accepting thread."""
    def accept_all():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()

    thread = threading.Thread(target=accept_all, daemon=True)
    thread.start()
    return thread


class HeldPort:
    """A loopback port held bound, with SO_REUSEADDR and never listening, until
    release(): see the module's notes. port: the number wanted again (one that
    a child let go), 0 for any; a number someone else holds now gives a new one."""

    def __init__(self, port=0):
        self._socket = socket.socket()
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._socket.bind(("127.0.0.1", port))
        except OSError:
            if not port:
                self._socket.close()
                raise
            self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]

    def release(self):
        """Lets the port go, for a child that binds it with exclusive use."""
        self._socket.close()


class PortInUse(RuntimeError):
    """A child could not bind the port it was given, on every attempt."""


def start_on_port(hold, start, ready, refused, timeout=120):
    """Starts a child program that binds a port of its own with exclusive use.
    hold: the HeldPort to start with; start(port) starts the child on that port
    (writing its configuration) and returns (Popen, OutputLog). The child is up
    once a line holds ready; it ended because the port was taken when its output
    holds refused, and then the next attempt runs on a new port.
    Returns (Popen, OutputLog, port)."""
    for _ in range(PORT_ATTEMPTS):
        port = hold.port
        hold.release()
        process, log = start(port)

        def outcome():
            if log.seen(ready):
                return "up"
            if process.poll() is not None:
                log.finish(5)
                return "up" if log.seen(ready) else "ended"
            return None
        try:
            if wait_until(outcome, timeout, interval=0.1, what=repr(ready)) == "up":
                return process, log, port
        except TimeoutError:
            process.kill()
            raise
        if not log.seen(refused):
            raise RuntimeError("the program ended on start (exit %s):\n%s"
                               % (process.returncode, log.text()))
        hold = HeldPort()
    raise PortInUse("no port of its own after %d attempts:\n%s" % (PORT_ATTEMPTS, log.text()))


# --- stand-ins that name each other's ports -------------------------------------
STANDIN_READY = "ready"                # "stand-in alice ready (1 contacts)"
STANDIN_REFUSED = "cannot listen on"   # "... (error N; is the port in use?)", then it ends


class StandInPc:
    """The stand-in of one PC among PCs whose contact lists name each other's
    link ports. The port is held while no stand-in of this PC runs. When a start
    has to move to a new port, every peer's contact list learns it, and a peer
    whose stand-in runs restarts it to read it: start all stand-ins before
    anything attaches to them, and a move costs nothing but time.

    A subclass sets handle and contacts ([(handle, port, secret)], in the
    order of the contact list), lists its peers, and provides
    write_standin_config() (from self.link_port and self.contacts) and
    launch_standin() (returns (Popen, OutputLog))."""

    def __init__(self, handle):
        self.handle = handle
        self._hold = HeldPort()
        self.link_port = self._hold.port
        self.contacts = []
        self.peers = []
        self.standin = None
        self.standin_log = None

    def start_standin(self, timeout=120):
        old = self.link_port
        hold = self._hold or HeldPort(old)
        self._hold = None

        def start(port):
            self.link_port = port
            self.write_standin_config()
            return self.launch_standin()
        self.standin, self.standin_log, self.link_port = start_on_port(
            hold, start, STANDIN_READY, STANDIN_REFUSED, timeout)
        if self.link_port != old:
            for peer in self.peers:
                peer.contact_moved(self.handle, old, self.link_port)

    def contact_moved(self, handle, old, new):
        """Points the contact at its stand-in's new port; a contact reached
        through something in between (a relay) keeps its port."""
        moved = [(h, new if (h, p) == (handle, old) else p, s) for h, p, s in self.contacts]
        if moved == self.contacts:
            return
        self.contacts = moved
        if self.standin and self.standin.poll() is None:
            self.stop_standin()
            self.start_standin()
        else:
            self.write_standin_config()

    def standin_command(self, line):
        send_line(self.standin, line)

    def stop_standin(self, timeout=15):
        """Quits the stand-in and holds its port again for the next start.
        Returns the (OutputLog, pipe) of the stand-in that ended, or None."""
        if not self.standin:
            return None
        stop_process(self.standin, "quit", timeout)
        ended = (self.standin_log, self.standin.stdout)
        self.standin = None
        # The number may come out new if someone took it meanwhile; the peers
        # learn it at the next start.
        self._hold = HeldPort(self.link_port)
        return ended

    def release_port(self):
        if self._hold:
            self._hold.release()
            self._hold = None
