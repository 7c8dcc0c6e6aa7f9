"""Measures a connection to a slow service, or with a slow local reader,
through both gates.

Two PCs (two Wine prefixes) with their stand-ins and gates, as in the demo;
behind the Server-side gate an echo service that reads at most --rate bytes a
second (0: as fast as it can) through a small receive buffer. A local program
sends --megabytes through the Client port while it reads the echo back, at
most --reader-rate bytes a second (0: as fast as it can); --reader-pause makes
it stop reading for that long once it has read a MiB, while it goes on
sending and the service goes on echoing. Prints whether every byte came back
(sha256 of both), how long it took, and whether the Server gate gave the
connection up; with --memory, the memory of both PCs' gates and stand-ins
before the transfer, at their peak during it and after it. A measurement, not
a test: nothing here fails on a figure.

  python3 bench/slow_service.py [--build build] [--wine-run scripts/wine-run]
      [--megabytes 3] [--rate 204800] [--pause SECONDS] [--rcvbuf BYTES]
      [--reader-rate BYTES] [--reader-pause SECONDS] [--reader-rcvbuf BYTES]
      [--memory] [--verbose]
"""

import argparse
import hashlib
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "e2e"), os.path.join(HERE, "..", "tests", "support")]
from dranvel_support import listening_socket, serve_each  # noqa: E402
from twopcs import TwoPcs  # noqa: E402
from wine_cpu import prefix_processes  # noqa: E402

# The programs whose memory --memory follows, on each PC.
PROGRAMS = ("DranvelOne.exe", "SkypeStandIn.exe")


class SlowEchoService:
    """Echoes every byte, reading at most rate bytes a second; with pause it
    stops reading for that many seconds once it has read a megabyte."""

    def __init__(self, rate, pause, rcvbuf):
        self.rate = rate
        self.rcvbuf = rcvbuf
        self.pause = pause
        self.server = listening_socket()
        self.port = self.server.getsockname()[1]
        self.reset = False
        self.read = 0
        serve_each(self.server, self._echo)

    def _echo(self, conn):
        if self.rcvbuf:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        started = time.monotonic()
        paused = False
        with conn:
            while True:
                if self.pause and not paused and self.read >= 1 << 20:
                    paused = True
                    time.sleep(self.pause)
                    started += self.pause
                try:
                    data = conn.recv(4096)
                except ConnectionResetError:
                    self.reset = True
                    return
                except OSError:
                    return
                if not data:
                    return
                self.read += len(data)
                try:
                    conn.sendall(data)
                except OSError:
                    return
                due = self.read / self.rate - (time.monotonic() - started) if self.rate else 0
                if due > 0:
                    time.sleep(due)

    def stop(self):
        self.server.close()


def memory_kb(pid):
    """(resident, private resident) KB of a process, or None once it is gone.
    Private is what the process alone holds (its heap, its buffers): the part
    that grows with queued data, beside Wine's shared libraries in resident."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return None
    kb = {key.strip(): int(value.split()[0]) for key, value in fields.items()
          if value.split() and value.split()[0].isdigit()}
    return kb.get("Rss", 0), kb.get("Private_Clean", 0) + kb.get("Private_Dirty", 0)


class MemorySampler:
    """Samples the memory of both PCs' gates and stand-ins on a thread: now(),
    and the peak of each since start_peak()."""

    def __init__(self, pcs, interval=0.1):
        self.pids = {}
        for pc in (pcs.client, pcs.server):
            for pid, name in prefix_processes(pc.prefix).items():
                if name in PROGRAMS:
                    self.pids["%s %s" % (pc.name, name)] = pid
        self.interval = interval
        self.peak = {}
        self._stop = threading.Event()
        self._thread = None

    def now(self):
        return {label: memory_kb(pid) for label, pid in self.pids.items()}

    def start_peak(self):
        self.peak = {}
        self._stop.clear()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._stop.is_set():
            for label, taken in self.now().items():
                if taken:
                    old = self.peak.get(label, (0, 0))
                    self.peak[label] = (max(old[0], taken[0]), max(old[1], taken[1]))
            self._stop.wait(self.interval)

    def stop_peak(self):
        self._stop.set()
        if self._thread:
            self._thread.join()


def paced_echo_transfer(conn, payload, rate, pause, timeout=900):
    """Sends payload to an echo while reading the echo back at most rate bytes a
    second (0: at once), stopping for pause seconds once a MiB is read. Returns
    (bytes echoed, seconds, bytes sent when the pause ended or None)."""
    sent = {"bytes": 0}

    def sender():
        view = memoryview(payload)
        try:
            while view:
                count = conn.send(view[:65536])
                sent["bytes"] += count
                view = view[count:]
        except OSError:
            pass

    thread = threading.Thread(target=sender, daemon=True)
    conn.settimeout(timeout)
    started = time.monotonic()
    thread.start()
    chunks, got, paused, sent_at_resume = [], 0, False, None
    while got < len(payload):
        if pause and not paused and got >= 1 << 20:
            paused = True
            time.sleep(pause)
            started += pause
            sent_at_resume = (sent["bytes"], got)
        try:
            data = conn.recv(min(4096 if rate else 65536, len(payload) - got))
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
        got += len(data)
        due = got / rate - (time.monotonic() - started) if rate else 0
        if due > 0:
            time.sleep(due)
    seconds = time.monotonic() - started + (pause if paused else 0)
    thread.join(60)
    return b"".join(chunks), seconds, sent_at_resume


def print_memory(title, taken):
    print("memory %-6s %s" % (title, "; ".join(
        "%s %s" % (label, "%d KB resident, %d KB private" % kb if kb else "gone")
        for label, kb in sorted(taken.items()))))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--wine-run", default=os.path.join(HERE, "..", "scripts", "wine-run"))
    parser.add_argument("--megabytes", type=float, default=3)
    parser.add_argument("--rate", type=int, default=200 * 1024,
                        help="the service's reading rate in B/s (0: as fast as it can)")
    parser.add_argument("--pause", type=float, default=0)
    parser.add_argument("--rcvbuf", type=int, default=8192,
                        help="the service's receive buffer (0: the system's); 8192 alone holds"
                        " loopback TCP to about 80 KB/s, gate or no gate")
    parser.add_argument("--reader-rate", type=int, default=0,
                        help="the local program's reading rate in B/s (0: as fast as it can)")
    parser.add_argument("--reader-pause", type=float, default=0,
                        help="seconds the local program stops reading after a MiB")
    parser.add_argument("--reader-rcvbuf", type=int, default=0,
                        help="the local program's receive buffer (0: the system's)")
    parser.add_argument("--memory", action="store_true",
                        help="print the memory of both gates and stand-ins")
    parser.add_argument("--debug", action="store_true",
                        help="start both gates in debug mode (\"-S652\") and count their"
                        " pressure lines; without it the gates run as users start them")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    root = os.path.join(os.path.abspath(args.build), "slow-service")
    pcs = TwoPcs(root, os.path.join(args.build, "bin"), os.path.abspath(args.wine_run),
                 echo=args.verbose, debug=args.debug)
    # The slow service replaces the plain echo behind the Server side.
    pcs.service.stop()
    pcs.service = SlowEchoService(args.rate, args.pause, args.rcvbuf)
    pcs.server.configure_gate(0, server_port=pcs.service.port)
    try:
        pcs.start()
        conn = pcs.open_connection(timeout=120)
        if args.reader_rcvbuf:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.reader_rcvbuf)
        payload = os.urandom(int(args.megabytes * (1 << 20)))
        memory = MemorySampler(pcs) if args.memory else None
        if memory:
            print_memory("before", memory.now())
            memory.start_peak()
        echoed, seconds, at_resume = paced_echo_transfer(conn, payload, args.reader_rate,
                                                         args.reader_pause)
        if memory:
            memory.stop_peak()
            print_memory("peak", memory.peak)
        sent_hash = hashlib.sha256(payload).hexdigest()
        echo_hash = hashlib.sha256(echoed).hexdigest()
        print("sent     %d bytes sha256 %s" % (len(payload), sent_hash))
        print("echoed   %d bytes sha256 %s" % (len(echoed), echo_hash))
        limits = ["service limit %s" % ("%d B/s" % args.rate if args.rate else "none")]
        if args.pause:
            limits.append("service paused %.0f s" % args.pause)
        if args.reader_rate:
            limits.append("reader limit %d B/s" % args.reader_rate)
        if args.reader_pause:
            limits.append("reader paused %.0f s" % args.reader_pause)
        print("result   %s in %.1f s (%.0f B/s; %s)"
              % ("every byte back" if echoed == payload else "BYTES MISSING", seconds,
                 len(echoed) / seconds if seconds else 0, "; ".join(limits)))
        if at_resume:
            # What the whole path held while the reader read nothing: sockets,
            # gates, stand-ins and the service.
            print("pause    ended with %d bytes sent, %d read: %d bytes on the way"
                  % (at_resume[0], at_resume[1], at_resume[0] - at_resume[1]))
        conn.close()
        if memory:
            time.sleep(2)
            print_memory("after", memory.now())
        # How often the pressure reached each stream, and whether anything gave
        # way: only a gate in debug mode says so.
        for pc in (pcs.client, pcs.server) if args.debug else ():
            log = pc.gate_log.text() if pc.gate_log else ""
            for line in ("packet held", "READ held back", "took nothing for", "Send Fatal Error",
                         "dropped"):
                print("%s gate: %-18s %d lines" % (pc.name[3:], line, log.count(line)))
        print("service saw a reset: %s" % pcs.service.reset)
        return 0 if echoed == payload else 1
    finally:
        pcs.stop()


if __name__ == "__main__":
    sys.exit(main())
