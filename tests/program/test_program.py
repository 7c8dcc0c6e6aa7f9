"""DranvelOne.exe and DranvelCtl.exe as programs, in a Wine prefix of their own
and without a messenger client: the start-up switches and what they write, the
INI file in the program's folder (a folder with blanks, started from another
folder), the double start, DranvelCtl's commands and exit codes, and the end of
the process when the window closes. Standard library only.
"""

import argparse
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from dranvel_support import (run_wine, start_wine, stop_wineserver, wait_until,  # noqa: E402
                             wine_command, wine_env, write_ini)

ARGS = None


def write_gate_ini(path, appmode):
    # No messenger runs here, so the gate never opens: the ports are never bound.
    write_ini(path, {"SYSTEM": {"APPMODE": appmode, "SOUNDMODE": 0}, "CLIENT": {"PORT": 12931},
                     "SERVER": {"PORT": 12932}})


class Program(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        root = os.path.join(os.path.abspath(ARGS.build), "program-run")
        cls.prefix = os.path.join(os.path.abspath(ARGS.build), "wine", "program-run")
        cls.folder = os.path.join(root, "dir with blanks")
        cls.elsewhere = os.path.join(root, "elsewhere")
        for path in (cls.folder, cls.elsewhere):
            os.makedirs(path, exist_ok=True)
        for program in ("DranvelOne.exe", "DranvelCtl.exe", "close_box.exe"):
            shutil.copy2(os.path.join(ARGS.build, "bin", program), cls.folder)
        write_gate_ini(os.path.join(cls.folder, "DranvelOne.ini"), 1)
        # A decoy in the folder the program is started from: it must not be read.
        write_gate_ini(os.path.join(cls.elsewhere, "DranvelOne.ini"), 0)
        cls.env = wine_env(cls.prefix)
        cls.run_tool("DranvelCtl.exe", "status", timeout=300)  # makes the prefix on first use
        # One wineserver for the whole class, so that no start races a server
        # that is just shutting down.
        subprocess.run(["wineserver", "-p"], env=cls.env, timeout=60)
        cls.run_tool("DranvelCtl.exe", "status", timeout=60)

    @classmethod
    def tearDownClass(cls):
        stop_wineserver(cls.prefix, timeout=60)

    @classmethod
    def command(cls, program, *args):
        return wine_command(ARGS.wine_run, os.path.join(cls.folder, program), *args)

    @classmethod
    def run_tool(cls, program, *args, timeout=60):
        rc, text = run_wine(ARGS.wine_run, cls.prefix, os.path.join(cls.folder, program), *args,
                            cwd=cls.elsewhere, timeout=timeout)  # output through a file
        return rc, text.replace("\r\n", "\n")

    def ctl(self, *args):
        return self.run_tool("DranvelCtl.exe", *args)

    def status(self):
        rc, out = self.ctl("status")
        self.assertEqual(0, rc, out)
        return dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)

    def start_gate(self, *args):
        gate, output = start_wine(ARGS.wine_run, self.prefix,
                                  os.path.join(self.folder, "DranvelOne.exe"), *args,
                                  cwd=self.elsewhere, stdin=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_gate, gate)
        wait_until(lambda: self.ctl("status")[0] == 0, 60, interval=0.5, what="the gate's window")
        return gate, output

    def stop_gate(self, gate):
        if gate.poll() is None:
            self.ctl("close")
            try:
                gate.wait(20)
            except subprocess.TimeoutExpired:
                gate.kill()
                gate.wait(5)

    def test_ctl_exit_codes_without_a_gate(self):
        for args, code, message in [(("status",), 1, "no DranvelOne window is running"),
                                    (("open",), 1, "no DranvelOne window is running"),
                                    ((), 2, "missing command"),
                                    (("bogus",), 2, "unknown command"),
                                    (("open", "now"), 2, "too many arguments")]:
            rc, out = self.ctl(*args)
            self.assertEqual(code, rc, (args, out))
            self.assertIn(message, out)

    def test_debug_run_double_start_and_ctl(self):
        gate, output = self.start_gate("-NOLOCALONLY", "-S652")
        # Within a second both panel timers have run once.
        wait_until(lambda: self.status()["status"] == "通信ドライバと未接続", 5,
                   what="the detached state on the status line")
        first = self.status()
        self.assertEqual("Client", first["mode"])  # read from the program's folder
        self.assertEqual("open", first["gate"])
        self.assertEqual("L", first["link"])
        lines = output.text().splitlines()
        expected_dir = "CurrentDir=Z:" + self.folder.replace("/", "\\")
        for line in ["1番目の引数=-NOLOCALONLY", "2番目の引数=-S652", "DEBUGMODE ON",
                     "********** Start DranvelOne DEBUG MODE  *******"]:
            self.assertIn(line, lines)
        # The folder line has no end of its own: the new panel's first line,
        # its attach status, continues it.
        self.assertIn(expected_dir +
                      "CClientDlg::changeAttachStatus():notify from SkypeCom status chenge 0",
                      lines)

        # The messages of the control interface act on the panel.
        for command, shown in [("open", "現在選択中のユーザは接続可能状態ではありません"),
                               ("disconnect", "へのSKYPE STREAM切断操作を行いました")]:
            rc, out = self.ctl(command)
            self.assertEqual(0, rc, out)
            self.assertIn("answer 1", out)
            # The status line shows it at its next update, at most 500 ms later.
            wait_until(lambda: self.status()["status"] == shown, 5, what=shown)
        rc, out = self.ctl("select")
        self.assertEqual(0, rc, out)

        # A second start shows the double-start box and ends; the first runs on.
        second = subprocess.Popen(self.command("DranvelOne.exe"), cwd=self.elsewhere, env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            rc, out = self.run_tool("close_box.exe", "double-start", "30000")
            self.assertEqual(0, rc, out)
            self.assertEqual("     既に起動されています.     ", out.rstrip("\n"))
            self.assertEqual(0, second.wait(30))
        finally:
            if second.poll() is None:
                second.kill()
        self.assertEqual("Client", self.status()["mode"])

        # Closing ends the process: no worker, timer or window keeps it alive.
        rc, out = self.ctl("close")
        self.assertEqual(0, rc, out)
        self.assertEqual(0, gate.wait(30))
        rc, out = self.ctl("status")
        self.assertEqual(1, rc, out)

    def test_debug_lines_reach_a_terminal(self):
        # Started from a terminal, the lines show there, Japanese included, as
        # a Linux user sees them (Wine's console draws them with escape codes).
        master, slave = pty.openpty()
        try:
            gate = subprocess.Popen(self.command("DranvelOne.exe", "-S652"), cwd=self.elsewhere,
                                    env=self.env, stdin=subprocess.DEVNULL, stdout=slave,
                                    stderr=slave)
        finally:
            os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(self.stop_gate, gate)
        shown = b""
        deadline = time.monotonic() + 60
        while b"chenge" not in shown and time.monotonic() < deadline:
            if select.select([master], [], [], 1)[0]:
                try:
                    shown += os.read(master, 4096)
                except OSError:
                    break
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown).decode("utf-8", errors="replace")
        flat = text.replace("\r", "").replace("\n", "")  # the terminal wraps long lines
        for line in ["1番目の引数=-S652", "DEBUGMODE ON",
                     "********** Start DranvelOne DEBUG MODE  *******"]:
            self.assertIn(line, flat)

    def test_nothing_is_written_without_debug_mode(self):
        # Not even the line that reports an argument.
        gate, output = self.start_gate("-NOLOCALONLY")
        self.assertEqual("Client", self.status()["mode"])
        self.ctl("open")  # a handler that writes diagnostics
        rc, out = self.ctl("close")
        self.assertEqual(0, rc, out)
        self.assertEqual(0, gate.wait(30))
        output.finish()
        self.assertEqual("", output.text())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--wine-run", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.build = os.path.abspath(ARGS.build)
    ARGS.wine_run = os.path.abspath(ARGS.wine_run)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
