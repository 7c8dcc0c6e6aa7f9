"""Two stand-ins on two PCs (two Wine prefixes, linked only by TCP on
loopback), each with a gate played by GateProbe.exe: presence both ways,
CONNECTABLE, a stream seen on both sides, packets in order, DISCONNECT, and a
dropped link taking the stream down and coming back; a gate that stops reading
one stream holds its writer back and nothing else.

Usage: test_two_pcs.py STANDIN_EXE PROBE_EXE WINE_RUN WINE_DIR
"""

import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from dranvel_support import (StandInPc, start_wine, stop_process, stop_wineserver,  # noqa: E402
                             windows_path, write_ini)

STANDIN, PROBE, WINE_RUN, WINE_DIR = sys.argv[1:5]
APP = "VelmoraOne0000"
APP2 = "VelmoraOne0001"
SECRET = "two-pc-secret-%d" % os.getpid()


class Pc(StandInPc):
    """One PC: a prefix, a stand-in and a gate probe. The gate probe's output
    is gate.log (an OutputLog): it answers each "cmd" with a "result" line and
    writes each line from the stand-in as "line ..."."""

    def __init__(self, folder, name, prefix_name=None):
        super().__init__(name)
        self.prefix = os.path.join(WINE_DIR, prefix_name or "standin_" + name)
        self.ini = os.path.join(folder, name + ".ini")
        self.probe = None
        self.gate = None

    def link_to(self, peer, port=None):
        """peer in the contact list, at port (its link port unless something sits between)."""
        self.contacts = [(peer.handle, port or peer.link_port, SECRET)]
        self.peers = [peer]

    def write_standin_config(self):
        write_ini(self.ini, {"SELF": {"HANDLE": self.handle, "PORT": self.link_port},
                             "CONTACTS": {h: "127.0.0.1:%d,%s" % (p, s) for h, p, s in self.contacts}})

    def launch_standin(self):
        return start_wine(WINE_RUN, self.prefix, STANDIN, "-config", windows_path(self.ini))

    def start_probe(self):
        self.probe, self.gate = start_wine(WINE_RUN, self.prefix, PROBE)
        self.gate.take_line("attach 0", 60)

    def cmd(self, line):
        self.probe.stdin.write(("cmd " + line + "\n").encode("cp932"))
        self.probe.stdin.flush()
        result = self.gate.take(lambda l: l.startswith("result "), 30, "a send result")
        assert result == "result 1", "%s was not taken: %s" % (line, result)

    def expect(self, *lines):
        for line in lines:
            self.gate.take_line("line " + line)

    def stop(self):
        if self.probe:
            stop_process(self.probe, "quit")
        self.stop_standin()
        self.release_port()
        stop_wineserver(self.prefix)


def start_pcs(alice, bob):
    """Both stand-ins, then both gate probes: a stand-in that has to move to a
    new port restarts the other's before any probe has attached to it."""
    for pc in (alice, bob):
        pc.start_standin()
    for pc in (alice, bob):
        pc.start_probe()


class TwoPcs(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-two-pcs-")
        self.alice = Pc(self.folder, "alice")
        self.bob = Pc(self.folder, "bob")
        self.alice.link_to(self.bob)
        self.bob.link_to(self.alice)
        self.addCleanup(self.alice.stop)
        self.addCleanup(self.bob.stop)
        start_pcs(self.alice, self.bob)

    def wait_connectable(self, pc, peer, app=APP):
        deadline = time.monotonic() + 30
        while True:
            pc.cmd("GET APPLICATION %s CONNECTABLE" % app)
            line = pc.gate.take(lambda l: l.startswith("line APPLICATION %s CONNECTABLE" % app))
            if line.endswith(" " + peer):
                return
            self.assertLess(time.monotonic(), deadline, "%s never became connectable" % peer)
            time.sleep(0.5)

    def write(self, pc, key, text, app=APP):
        pc.cmd("ALTER APPLICATION %s WRITE %s %s" % (app, key, text))
        pc.expect("APPLICATION %s SENDING %s=%d" % (app, key, len(text)), "APPLICATION %s SENDING" % app)

    def read(self, pc, key, text):
        pc.gate.take(lambda l: l.startswith("line APPLICATION %s RECEIVED %s=" % (APP, key)))
        pc.cmd("ALTER APPLICATION %s READ %s" % (APP, key))
        pc.expect("ALTER APPLICATION %s READ %s %s" % (APP, key, text))

    def read_next(self, pc, key, app=APP):
        """The next packet of key that the gate READs, asking again while none waits."""
        reply = "line ALTER APPLICATION %s READ %s " % (app, key)
        deadline = time.monotonic() + 30
        while True:
            pc.cmd("ALTER APPLICATION %s READ %s" % (app, key))
            line = pc.gate.take(lambda l: l.startswith(reply))
            if line != reply:
                return line[len(reply):]
            self.assertLess(time.monotonic(), deadline, "nothing came for " + key)
            time.sleep(0.2)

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
        self.alice.standin_command("drop bob")
        for pc, peer in ((self.alice, "bob"), (self.bob, "alice")):
            pc.expect("APPLICATION %s STREAMS" % APP, "USER %s ONLINESTATUS OFFLINE" % peer)
        for pc, peer in ((self.alice, "bob"), (self.bob, "alice")):
            pc.gate.take_line("line USER %s ONLINESTATUS ONLINE" % peer, 30)
            self.wait_connectable(pc, peer)
        for pc in (self.alice, self.bob):
            self.assertFalse(any(l.startswith("nested") for l in pc.gate.lines), "a nested delivery")

    def test_a_reader_that_stops_holds_back_only_its_own_stream(self):
        for pc in (self.alice, self.bob):
            for app in (APP, APP2):
                pc.cmd("CREATE APPLICATION " + app)
                pc.expect("CREATE APPLICATION " + app)
        for pc, peer in ((self.alice, "bob"), (self.bob, "alice")):
            self.wait_connectable(pc, peer, APP2)
        self.open_stream()
        self.alice.cmd("ALTER APPLICATION %s CONNECT bob" % APP2)
        self.alice.expect("APPLICATION %s STREAMS bob:3" % APP2)
        self.bob.expect("APPLICATION %s STREAMS alice:3" % APP2)

        # bob's gate reads nothing of alice:1: alice's stand-in soon holds her
        # WRITE, so her gate gets no empty SENDING and writes no more.
        packets = []
        while True:
            # About 350 KB in all: the stand-in may hold far less for bob.
            self.assertLess(len(packets), 45, "alice's writes went on although bob read nothing")
            i = len(packets)
            packet = ("Text %d, as it is" % i if i % 8 == 6 else
                      os.urandom(50).hex().upper() if i % 8 == 3 else os.urandom(10240).hex())
            packets.append(packet)
            self.alice.cmd("ALTER APPLICATION %s WRITE bob:1 %s" % (APP, packet))
            self.alice.expect("APPLICATION %s SENDING bob:1=%d" % (APP, len(packet)))
            try:
                self.alice.gate.take_line("line APPLICATION %s SENDING" % APP, 3)
            except AssertionError:
                break
        self.alice.cmd("GET USERSTATUS")
        self.assertEqual("line USERSTATUS ONLINE", self.alice.gate.take(lambda l: l.startswith("line ")),
                         "the held WRITE was released")
        self.alice.cmd("ALTER APPLICATION %s WRITE bob:1 00" % APP)
        self.alice.expect("ERROR 543 Unknown or invalid stream")

        # The other application's stream flows both ways, and so does the
        # stalled stream from bob to alice.
        self.write(self.alice, "bob:3", "0a0b", APP2)
        self.assertEqual("0a0b", self.read_next(self.bob, "alice:3", APP2))
        self.write(self.bob, "alice:3", "Not hex", APP2)
        self.assertEqual("Not hex", self.read_next(self.alice, "bob:3", APP2))
        self.write(self.bob, "alice:1", "beef")
        self.assertEqual("beef", self.read_next(self.alice, "bob:1"))

        # bob reads again: everything comes, in order and unchanged, and
        # alice's held WRITE goes.
        for i, packet in enumerate(packets):
            self.assertEqual(packet, self.read_next(self.bob, "alice:1"), "packet %d" % i)
        self.alice.gate.take_line("line APPLICATION %s SENDING" % APP)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
