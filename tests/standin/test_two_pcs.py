"""Two stand-ins on two PCs (two Wine prefixes, linked only by TCP on
loopback), each with a gate played by GateProbe.exe: presence both ways,
CONNECTABLE, a stream seen on both sides, packets in order, DISCONNECT, and a
dropped link taking the stream down and coming back.

Usage: test_two_pcs.py STANDIN_EXE PROBE_EXE WINE_RUN WINE_DIR
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

STANDIN, PROBE, WINE_RUN, WINE_DIR = sys.argv[1:5]
APP = "VelmoraOne0000"
SECRET = "two-pc-secret-%d" % os.getpid()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Process:
    """A Windows program under Wine whose output lines are collected."""

    def __init__(self, prefix, exe, *args):
        env = dict(os.environ, WINEPREFIX=prefix)
        self.proc = subprocess.Popen([WINE_RUN, exe] + list(args), env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.taken = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            with self.lock:
                self.lines.append(raw.decode("cp932", errors="replace").rstrip("\r\n"))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode("cp932"))
        self.proc.stdin.flush()

    def wait_for(self, predicate, timeout=30, what="a line"):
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

    def wait_line(self, text, timeout=30):
        return self.wait_for(lambda line: line == text, timeout, repr(text))

    def stop(self):
        try:
            self.send("quit")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)


class Pc:
    """One PC: a prefix, a stand-in and a gate probe."""

    def __init__(self, folder, name, port, contact, contact_port):
        self.prefix = os.path.join(WINE_DIR, "standin_" + name)
        self.ini = os.path.join(folder, name + ".ini")
        with open(self.ini, "w", newline="\r\n") as f:
            f.write("[SELF]\nHANDLE=%s\nPORT=%d\n[CONTACTS]\n%s=127.0.0.1:%d,%s\n"
                    % (name, port, contact, contact_port, SECRET))
        self.standin = None
        self.gate = None

    def start(self):
        self.standin = Process(self.prefix, STANDIN, "-config", windows_path(self.ini))
        self.standin.wait_for(lambda l: "ready" in l, 120, "the stand-in")
        self.gate = Process(self.prefix, PROBE)
        self.gate.wait_line("attach 0", 60)

    def cmd(self, line):
        self.gate.send("cmd " + line)
        result = self.gate.wait_for(lambda l: l.startswith("result "), 30, "a send result")
        assert result == "result 1", "%s was not taken: %s" % (line, result)

    def expect(self, *lines):
        for line in lines:
            self.gate.wait_line("line " + line)

    def stop(self):
        for process in (self.gate, self.standin):
            if process:
                process.stop()
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=self.prefix),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


class TwoPcs(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-two-pcs-")
        alice_port, bob_port = free_port(), free_port()
        self.alice = Pc(self.folder, "alice", alice_port, "bob", bob_port)
        self.bob = Pc(self.folder, "bob", bob_port, "alice", alice_port)
        self.addCleanup(self.alice.stop)
        self.addCleanup(self.bob.stop)
        self.alice.start()
        self.bob.start()

    def wait_connectable(self, pc, peer):
        deadline = time.monotonic() + 30
        while True:
            pc.cmd("GET APPLICATION %s CONNECTABLE" % APP)
            line = pc.gate.wait_for(lambda l: l.startswith("line APPLICATION %s CONNECTABLE" % APP))
            if line.endswith(" " + peer):
                return
            self.assertLess(time.monotonic(), deadline, "%s never became connectable" % peer)
            time.sleep(0.5)

    def write(self, pc, key, text):
        pc.cmd("ALTER APPLICATION %s WRITE %s %s" % (APP, key, text))
        pc.expect("APPLICATION %s SENDING %s=%d" % (APP, key, len(text)), "APPLICATION %s SENDING" % APP)

    def read(self, pc, key, text):
        pc.gate.wait_for(lambda l: l.startswith("line APPLICATION %s RECEIVED %s=" % (APP, key)))
        pc.cmd("ALTER APPLICATION %s READ %s" % (APP, key))
        pc.expect("ALTER APPLICATION %s READ %s %s" % (APP, key, text))

    def open_stream(self):
        self.alice.cmd("ALTER APPLICATION %s CONNECT bob" % APP)
        # alice < bob: alice numbers her streams with odd ids.
        self.alice.expect("APPLICATION %s CONNECTING bob" % APP, "APPLICATION %s STREAMS bob:1" % APP)
        self.bob.expect("APPLICATION %s STREAMS alice:1" % APP)

    def test_presence_streams_and_a_dropped_link(self):
        for pc, peer in ((self.alice, "bob"), (self.bob, "alice")):
            pc.cmd("SEARCH FRIENDS")
            pc.expect("USERS " + peer)
            pc.cmd("CREATE APPLICATION " + APP)
            pc.expect("CREATE APPLICATION " + APP)
        for pc, peer in ((self.alice, "bob"), (self.bob, "alice")):
            self.wait_connectable(pc, peer)
            pc.cmd("GET USER %s ONLINESTATUS" % peer)
            pc.expect("USER %s ONLINESTATUS ONLINE" % peer)

        self.open_stream()
        packets = ["00" * 20, "0123456789abcdef" * 4096, "ff" * 3]
        for packet in packets:
            self.write(self.alice, "bob:1", packet)
        for packet in packets:
            self.read(self.bob, "alice:1", packet)
        self.write(self.bob, "alice:1", "beef")
        self.read(self.alice, "bob:1", "beef")

        self.alice.cmd("ALTER APPLICATION %s DISCONNECT bob:1" % APP)
        self.alice.expect("APPLICATION %s STREAMS" % APP)
        self.bob.expect("APPLICATION %s STREAMS" % APP)

        self.alice.cmd("ALTER APPLICATION %s CONNECT bob" % APP)
        self.alice.expect("APPLICATION %s STREAMS bob:3" % APP)
        self.bob.expect("APPLICATION %s STREAMS alice:3" % APP)
        self.alice.standin.send("drop bob")
        for pc, peer in ((self.alice, "bob"), (self.bob, "alice")):
            pc.expect("APPLICATION %s STREAMS" % APP, "USER %s ONLINESTATUS OFFLINE" % peer)
        for pc, peer in ((self.alice, "bob"), (self.bob, "alice")):
            pc.gate.wait_line("line USER %s ONLINESTATUS ONLINE" % peer, 30)
            self.wait_connectable(pc, peer)
        for pc in (self.alice, self.bob):
            self.assertFalse(any(l.startswith("nested") for l in pc.gate.lines), "a nested delivery")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
