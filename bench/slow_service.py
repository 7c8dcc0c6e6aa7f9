"""Measures a connection to a slow service through both gates.

Two PCs (two Wine prefixes) with their stand-ins and gates, as in the demo;
behind the Server-side gate an echo service that reads at most --rate bytes a
second through a small receive buffer. A local program sends --megabytes
through the Client port while it reads the echo back. Prints whether every
byte came back (sha256 of both), how long it took, and whether the Server
gate gave the connection up. A measurement, not a test: nothing here fails on
a figure.

  python3 bench/slow_service.py [--build build] [--wine-run scripts/wine-run]
      [--megabytes 3] [--rate 204800] [--pause SECONDS] [--rcvbuf BYTES] [--verbose]
"""

import argparse
import hashlib
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "e2e"), os.path.join(HERE, "..", "tests", "support")]
from dranvel_support import listening_socket, serve_each  # noqa: E402
from twopcs import TwoPcs, echo_transfer  # noqa: E402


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
                due = self.read / self.rate - (time.monotonic() - started)
                if due > 0:
                    time.sleep(due)

    def stop(self):
        self.server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--wine-run", default=os.path.join(HERE, "..", "scripts", "wine-run"))
    parser.add_argument("--megabytes", type=float, default=3)
    parser.add_argument("--rate", type=int, default=200 * 1024)
    parser.add_argument("--pause", type=float, default=0)
    parser.add_argument("--rcvbuf", type=int, default=8192,
                        help="the service's receive buffer (0: the system's)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    root = os.path.join(os.path.abspath(args.build), "slow-service")
    pcs = TwoPcs(root, os.path.join(args.build, "bin"), os.path.abspath(args.wine_run),
                 echo=args.verbose, debug=True)
    # The slow service replaces the plain echo behind the Server side.
    pcs.service.stop()
    pcs.service = SlowEchoService(args.rate, args.pause, args.rcvbuf)
    pcs.server.configure_gate(0, server_port=pcs.service.port)
    try:
        pcs.start()
        conn = pcs.open_connection(timeout=120)
        payload = os.urandom(int(args.megabytes * (1 << 20)))
        echoed, seconds = echo_transfer(conn, payload, timeout=600)
        sent_hash = hashlib.sha256(payload).hexdigest()
        echo_hash = hashlib.sha256(echoed).hexdigest()
        print("sent     %d bytes sha256 %s" % (len(payload), sent_hash))
        print("echoed   %d bytes sha256 %s" % (len(echoed), echo_hash))
        print("result   %s in %.1f s (%.0f B/s; service limit %d B/s%s)"
              % ("every byte back" if echoed == payload else "BYTES MISSING", seconds,
                 len(echoed) / seconds if seconds else 0, args.rate,
                 ", paused %.0f s" % args.pause if args.pause else ""))
        conn.close()
        log = pcs.server.gate_log.text() if pcs.server.gate_log else ""
        # How often the pressure reached the stream, and whether anything gave way.
        for line in ("packet held", "READ held back", "took nothing for", "Send Fatal Error",
                     "dropped"):
            print("server gate: %-18s %d lines" % (line, log.count(line)))
        print("service saw a reset: %s" % pcs.service.reset)
        return 0 if echoed == payload else 1
    finally:
        pcs.stop()


if __name__ == "__main__":
    sys.exit(main())
