"""End to end: the gates' record of connections and DranvelCtl's status, log and
wait, on two PCs (two Wine prefixes) in front of an echo service. The Client
gate starts before its stand-in, as at a log-on where both start together."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
from dranvel_support import recv_exactly, wait_until, write_ini  # noqa: E402
from twopcs import CLOSE_WORD, TwoPcs  # noqa: E402

BUILD = os.environ["DRANVEL_BUILD"]
WINE_RUN = os.environ["DRANVEL_WINE_RUN"]
ROOT = os.path.join(BUILD, "e2e")
HEADER = ["start", "end", "contact", "local", "sent", "received", "ending"]
RECORD_FILE = "gate record.tsv"  # beside the program, a name with a blank


def ctl(pc, *args, timeout=60):
    """DranvelCtl on pc, allowed longer than the harness's default."""
    return pc.ctl(*args, timeout=timeout)


def status(pc):
    rc, out = ctl(pc, "status")
    fields = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    fields["exit"] = rc
    return fields


def log_rows(pc):
    """The gate's record as DranvelCtl log prints it: one dict per connection."""
    rc, out = ctl(pc, "log")
    if rc != 0:
        return None
    lines = [line for line in out.replace("\r\n", "\n").split("\n") if line]
    if not lines or lines[0].split("\t") != HEADER:
        raise AssertionError("log without its header line: %r" % out)
    rows = [dict(zip(HEADER, line.split("\t"))) for line in lines[1:]]
    for row in rows:
        if len(row) != len(HEADER):
            raise AssertionError("a log line without seven fields: %r" % out)
    return rows


def row_with(pc, sent, received):
    """Waits until the gate's log holds the connection with these byte counts."""
    def find():
        for row in log_rows(pc) or []:
            if row["sent"] == str(sent) and row["received"] == str(received):
                return row
        return None
    return wait_until(find, 60, interval=1,
                      what="%s's log to list %d/%d bytes" % (pc.name, sent, received))


class RecordAndWait(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pcs = TwoPcs(os.path.join(ROOT, cls.__name__), os.path.join(BUILD, "bin"), WINE_RUN)
        server = cls.pcs.server
        record = os.path.join(server.app_dir, RECORD_FILE)
        if os.path.exists(record):  # left by an earlier run in the same build
            os.remove(record)
        write_ini(os.path.join(server.app_dir, "DranvelOne.ini"), {
            "SYSTEM": {"APPMODE": 0, "ENABLEUSER": 0, "SOUNDMODE": 0},
            "CLIENT": {"AUTOCONNECT": 0, "AUTOCONNECTUSER": "", "PORT": 12000},
            "SERVER": {"PORT": cls.pcs.service.port},
            "RECORD": {"FILE": RECORD_FILE},
        })

    @classmethod
    def tearDownClass(cls):
        cls.pcs.stop()

    def test_wait_log_and_status_over_two_connections(self):
        pcs = self.pcs
        client, server = pcs.client, pcs.server
        self.assertEqual(0, ctl(client, "wait", "gone", "5")[0], "no gate runs yet")
        server.start_standin()
        server.start_gate()
        client.start_gate()
        for pc in (server, client):
            wait_until(lambda: status(pc)["exit"] == 0, 60, interval=0.5, what="the gate's window")
        self.assertEqual(0, ctl(client, "wait", "closed", "60", timeout=90)[0])
        rc, out = ctl(client, "wait", "open", "2")
        self.assertEqual(4, rc, "the gate opened while its messenger was away: " + out)

        client.start_standin()
        rc, out = ctl(client, "wait", "open", "120", timeout=150)
        self.assertEqual(0, rc, out)
        self.assertEqual(0, ctl(server, "wait", "linked", "60", timeout=90)[0])
        self.assertEqual([], log_rows(client))

        # One connection closed by the local program.
        first = pcs.open_connection(timeout=60)
        first_local = "127.0.0.1:%d" % first.getsockname()[1]
        payload = os.urandom(1234)
        first.sendall(payload)
        self.assertEqual(payload, recv_exactly(first, len(payload)))
        shown = status(client)
        self.assertEqual(0, shown["exit"], shown)
        # Earlier attempts of open_connection may have been recorded too.
        self.assertGreaterEqual(int(shown["connections"]), 1, shown)
        current = dict(part.split("=", 1) for part in shown["current"].split())
        self.assertEqual("bob", current["contact"])
        self.assertEqual(("1235", "1235"), (current["sent"], current["received"]))
        self.assertGreaterEqual(int(current["seconds"]), 0)
        rates = dict(part.split("=", 1) for part in shown["rates"].split())
        self.assertEqual({"sent", "received"}, set(rates), shown)
        first.close()

        # One closed by the service: everything is echoed, then it hangs up.
        second = pcs.open_connection(timeout=60)
        payload = os.urandom(4321)
        second.sendall(payload)
        self.assertEqual(payload, recv_exactly(second, len(payload)))
        second.sendall(CLOSE_WORD)
        second.settimeout(60)
        try:
            self.assertEqual(b"", second.recv(10))
        except ConnectionError:
            pass
        second.close()

        # The Client gate: sent counts what it read from the local program.
        row = row_with(client, 1235, 1235)
        self.assertEqual(("bob", first_local, "local-closed"),
                         (row["contact"], row["local"], row["ending"]))
        row = row_with(client, 1 + 4321 + len(CLOSE_WORD), 1 + 4321)
        self.assertEqual(("bob", "peer-closed"), (row["contact"], row["ending"]))
        self.assertLessEqual(row["start"], row["end"])
        # The Server gate sees the same two from the service's side.
        service = "localhost:%d" % pcs.service.port
        row = row_with(server, 1235, 1235)
        self.assertEqual(("alice", service, "peer-closed"),
                         (row["contact"], row["local"], row["ending"]))
        row = row_with(server, 1 + 4321, 1 + 4321 + len(CLOSE_WORD))
        self.assertEqual(("alice", service, "service-closed"),
                         (row["contact"], row["local"], row["ending"]))
        shown = status(client)
        self.assertNotIn("current", shown, "a connection shows as open after both ended")

        # The Server gate's record file holds what its log shows, line for line.
        _, out = ctl(server, "log")
        with open(os.path.join(server.app_dir, RECORD_FILE), encoding="cp932", newline="") as f:
            self.assertEqual(out.replace("\r\n", "\n"), f.read().replace("\r\n", "\n"))

        # Closing the gate here ends the connection as the user's close. (The
        # automatic connection may open the gate again soon after.)
        third = pcs.open_connection(timeout=60)
        self.assertEqual(0, ctl(client, "disconnect")[0])
        third.settimeout(60)
        try:
            self.assertEqual(b"", third.recv(10))
        except ConnectionError:
            pass
        third.close()
        rows = wait_until(lambda: [r for r in log_rows(client) if r["ending"] == "gate-closed"], 60,
                          interval=1, what="the gate's close in the log")
        self.assertEqual("bob", rows[-1]["contact"])
        client.stop_gate()
        self.assertEqual(0, ctl(client, "wait", "gone", "30", timeout=60)[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
