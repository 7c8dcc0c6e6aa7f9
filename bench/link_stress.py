"""Start-ups and relinks of a pair of PCs, again and again, under a CPU hog.

Each round does, on two pairs of PCs (two Wine prefixes each, stand-ins and
gates as users start them):
  direct   both PCs started at the same moment, stand-ins linked directly; the
           pair passes when both stand-ins report the link up and a byte goes
           through the gates to the echo service and back, within --within s;
  relay    the same through a relay in front of each link port that holds
           every byte for --delay s;
and, on each pair once it is up, a relink:
  drop     the Client PC's stand-in drops the link ("drop bob"), so both
           stand-ins redial at the same moment;
  cut      the relays break the connection under both stand-ins at once.
A relink passes when both stand-ins report the link up again, after it went
down, and it stays up for two seconds.

Every program's output goes to a file (never a pipe: Wine's services, booted
by a start, inherit it and may hold a pipe open for ever); a failed run's
files, with both gates' DranvelCtl status, are kept under
OUT/failed/KIND-ROUND. Counts go to OUT/summary.txt after every round, so a
run stopped early still says how far it got.

Usage: python3 bench/link_stress.py --build build --rounds 200 --out /tmp/stress
(--no-hog to leave the CPU alone; the hog runs at nice 19 on every core). SIGTERM
or SIGINT stops it cleanly after the summary of the rounds done.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "support"),
                os.path.join(HERE, "..", "tests", "e2e")]
from delay_relay import DelayRelay  # noqa: E402
from dranvel_support import stop_wineserver, wait_until  # noqa: E402
from twopcs import TwoPcs  # noqa: E402

KINDS = ("direct", "relay", "drop", "cut")
LINK_UP = "link up: "
LINK_DOWN = "link down: "


def parallel(*calls):
    """Runs the calls on threads of their own and waits for all; re-raises the first error."""
    errors = []

    def run(call):
        try:
            call()
        except Exception as error:  # noqa: BLE001 (reported below)
            errors.append(error)
    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


class Pair:
    """One pair of PCs kept for the whole run; started and stopped each round."""

    def __init__(self, name, args):
        self.name = name
        self.args = args
        self.pcs = TwoPcs(os.path.join(args.out, "pcs", name), os.path.join(args.build, "bin"),
                          os.path.abspath(args.wine_run))
        self.relays = []
        if name == "relay":
            for pc, peer in ((self.pcs.client, self.pcs.server),
                             (self.pcs.server, self.pcs.client)):
                relay = DelayRelay(lambda peer=peer: peer.link_port, args.delay)
                self.relays.append(relay)
                pc.configure_standin([(h, relay.port if h == peer.handle else p, s)
                                      for h, p, s in pc.contacts])
        self.run_dir = None

    def pcs_list(self):
        return (self.pcs.client, self.pcs.server)

    def start(self, run_dir):
        """Starts both PCs at once: stand-ins together, then gates together."""
        self.run_dir = run_dir
        for pc in self.pcs_list():
            pc.log_dir = run_dir
        parallel(*(pc.start_standin for pc in self.pcs_list()))
        parallel(*(pc.start_gate for pc in self.pcs_list()))

    def both_up(self, after=(0, 0)):
        """True when each stand-in's last link event after its mark is an up."""
        for pc, mark in zip(self.pcs_list(), after):
            events = [line for line in pc.standin_log._lines()[mark:]
                      if line.startswith(LINK_UP) or line.startswith(LINK_DOWN)]
            if not events or not events[-1].startswith(LINK_UP):
                return False
        return True

    def miscounted(self):
        """Why the honest pair's output shows a guess counted, or None: two
        genuine stand-ins never give a wrong proof, crossed dials included."""
        for pc in self.pcs_list():
            if pc.standin_log.seen("wrong proof: "):
                return "%s counted a wrong proof between the genuine pair" % pc.name
        return None

    def marks(self):
        return tuple(pc.standin_log.mark() for pc in self.pcs_list())

    def relays_a_byte(self):
        try:
            conn = self.pcs.open_connection(timeout=5)
        except TimeoutError:
            return False
        conn.close()
        return True

    def stop(self):
        def stop_pc(pc):
            pc.stop_gate()
            pc.stop_standin()
            stop_wineserver(pc.prefix)
        parallel(*(lambda pc=pc: stop_pc(pc) for pc in self.pcs_list()))

    def keep_failure(self, kind, round_no, why):
        kept = os.path.join(self.args.out, "failed", "%s-%03d" % (kind, round_no))
        shutil.copytree(self.run_dir, kept, dirs_exist_ok=True)
        with open(os.path.join(kept, "why.txt"), "w") as f:
            f.write(why + "\n")
            for pc in self.pcs_list():
                try:
                    rc, out = pc.ctl("status", timeout=30)
                    f.write("%s DranvelCtl status (exit %d):\n%s\n" % (pc.name, rc, out))
                except (subprocess.TimeoutExpired, OSError) as error:
                    f.write("%s DranvelCtl status failed: %s\n" % (pc.name, error))

    def close(self):
        try:
            self.pcs.stop()
        finally:
            for relay in self.relays:
                relay.stop()


class Stress:
    def __init__(self, args):
        self.args = args
        self.passed = {kind: 0 for kind in KINDS}
        self.failed = {kind: 0 for kind in KINDS}
        self.seconds = {kind: [] for kind in KINDS}

    def record(self, pair, kind, round_no, seconds, why):
        if why:
            self.failed[kind] += 1
            pair.keep_failure(kind, round_no, why)
            print("round %d %s FAILED: %s" % (round_no, kind, why), flush=True)
        else:
            self.passed[kind] += 1
            self.seconds[kind].append(seconds)

    def start_round(self, pair, round_no):
        """One start-up of pair, then one relink; the pair is stopped afterwards."""
        run_dir = os.path.join(self.args.out, "runs", pair.name)
        shutil.rmtree(run_dir, ignore_errors=True)
        os.makedirs(run_dir)
        started = time.monotonic()
        try:
            pair.start(run_dir)
            linked = self.wait(lambda: pair.both_up() and pair.relays_a_byte())
            why = pair.miscounted() if linked else "no relayed byte within %d s" % self.args.within
            if not linked and self.wait(lambda: pair.both_up() and pair.relays_a_byte(),
                                        self.args.late):
                why += " (it came %.0f s after the start)" % (time.monotonic() - started)
            self.record(pair, pair.name, round_no, time.monotonic() - started, why)
            if linked:
                self.relink(pair, round_no)
        except Exception as error:  # noqa: BLE001 (a harness error is a failed run too)
            self.record(pair, pair.name, round_no, 0, "harness: %r" % error)
        finally:
            pair.stop()

    def relink(self, pair, round_no):
        kind = "drop" if pair.name == "direct" else "cut"
        marks = pair.marks()
        started = time.monotonic()
        if kind == "drop":
            pair.pcs.client.standin_command("drop bob")
        else:
            for relay in pair.relays:
                relay.cut()
        went_down = self.wait(lambda: all(
            pc.standin_log.seen(LINK_DOWN, mark) for pc, mark in zip(pair.pcs_list(), marks)), 30)
        up = went_down and self.wait(lambda: pair.both_up(marks))
        if up:
            time.sleep(2)  # and it stays up: no link that one side dropped at once
            up = pair.both_up(marks)
        why = pair.miscounted() if up else ("the link did not go down" if not went_down else
                                            "not linked again within %d s" % self.args.within)
        self.record(pair, kind, round_no, time.monotonic() - started, why)

    def wait(self, predicate, timeout=None):
        try:
            wait_until(predicate, timeout or self.args.within, interval=0.5)
            return True
        except TimeoutError:
            return False

    def summary(self, rounds_done, started):
        lines = ["rounds done: %d in %.0f s" % (rounds_done, time.monotonic() - started)]
        for kind in KINDS:
            times = sorted(self.seconds[kind])
            median = times[len(times) // 2] if times else 0
            worst = times[-1] if times else 0
            lines.append("%-6s passed %d failed %d; seconds median %.1f worst %.1f"
                         % (kind, self.passed[kind], self.failed[kind], median, worst))
        text = "\n".join(lines) + "\n"
        with open(os.path.join(self.args.out, "summary.txt"), "w") as f:
            f.write(text)
        return text


def start_hog():
    """One busy process per core at the lowest priority: the machine is shared."""
    return [subprocess.Popen(["nice", "-n", "19", sys.executable, "-c", "while True: pass"])
            for _ in range(os.cpu_count() or 2)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--wine-run", default=os.path.join(HERE, "..", "scripts", "wine-run"))
    parser.add_argument("--out", default="/tmp/link-stress")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--within", type=int, default=60, help="seconds a pair has to link")
    parser.add_argument("--late", type=int, default=90,
                        help="seconds more to wait after a failure, to see whether it comes")
    parser.add_argument("--delay", type=float, default=0.05, help="relay's delay each way")
    parser.add_argument("--no-hog", action="store_true")
    args = parser.parse_args()
    args.out = os.path.abspath(args.out)
    args.build = os.path.abspath(args.build)
    os.makedirs(args.out, exist_ok=True)
    # A run started in the background ignores Ctrl-C: let either signal end
    # it through the clean-up below, which stops the hog and every PC.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    hog = [] if args.no_hog else start_hog()
    stress = Stress(args)
    pairs = []
    started = time.monotonic()
    try:
        pairs = [Pair("direct", args), Pair("relay", args)]
        for round_no in range(1, args.rounds + 1):
            for pair in pairs:
                stress.start_round(pair, round_no)
            print(stress.summary(round_no, started), flush=True)
    finally:
        for process in hog:
            process.kill()
            process.wait()
        for pair in pairs:
            pair.close()
    return 0 if not any(stress.failed.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
