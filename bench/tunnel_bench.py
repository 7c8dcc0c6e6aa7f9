"""Measures the tunnel end to end against direct loopback TCP, in one run.

Two PCs (two Wine prefixes) with their stand-ins and gates, an echo or sink
service behind the Server side. Prints a small table:
  - bulk throughput through the Client port, each direction, as a ratio to the
    design bound of one 10240-byte packet per 20 ms tick (512000 bytes/s);
  - median and 95th percentile round-trip time of 1-byte ping-pongs;
  - the same over direct loopback TCP;
  - CPU time of both gates per megabyte moved.
Benchmarks are not tests: nothing here fails on a figure.

  python3 bench/tunnel_bench.py --build build [--megabytes 4] [--pings 200]
"""

import argparse
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from twopcs import TwoPcs, recv_exactly  # noqa: E402

DESIGN_BOUND = 512000.0


class BenchService:
    """Behind the Server side: 'U' then n bytes = upload sink that answers 'k';
    'D' + 8-byte size = download source; anything else: 1-byte echo (ping)."""

    def __init__(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    @staticmethod
    def _handle(conn):
        with conn:
            try:
                while True:
                    op = conn.recv(1)
                    if not op:
                        return
                    if op == b"U":
                        size = int.from_bytes(recv_exactly(conn, 8), "big")
                        recv_exactly(conn, size, timeout=600)
                        conn.sendall(b"k")
                    elif op == b"D":
                        size = int.from_bytes(recv_exactly(conn, 8), "big")
                        block = b"d" * 65536
                        while size > 0:
                            conn.sendall(block[:min(size, len(block))])
                            size -= min(size, len(block))
                    else:
                        conn.sendall(op)
            except OSError:
                return

    def stop(self):
        self.server.close()


def upload(conn, size):
    started = time.monotonic()
    conn.sendall(b"U" + size.to_bytes(8, "big"))
    block = b"u" * 65536
    left = size
    while left > 0:
        conn.sendall(block[:min(left, len(block))])
        left -= min(left, len(block))
    assert recv_exactly(conn, 1, timeout=600) == b"k"
    return size / (time.monotonic() - started)


def download(conn, size):
    started = time.monotonic()
    conn.sendall(b"D" + size.to_bytes(8, "big"))
    got = len(recv_exactly(conn, size, timeout=600))
    assert got == size
    return size / (time.monotonic() - started)


def ping_pong(conn, count):
    times = []
    for _ in range(count):
        started = time.perf_counter()
        conn.sendall(b"p")
        assert recv_exactly(conn, 1) == b"p"
        times.append(time.perf_counter() - started)
    times.sort()
    return statistics.median(times), times[max(0, int(len(times) * 0.95) - 1)]


def measure(conn, size, pings, label):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    result = {}
    for key, run in (("up", lambda: upload(conn, size)), ("down", lambda: download(conn, size)),
                     ("rtt", lambda: ping_pong(conn, pings))):
        print("bench: %s %s ..." % (label, key), end=" ", flush=True)
        result[key] = run()
        print("done", flush=True)
    return result


def cpu_seconds(pid):
    """User + system CPU time of a Linux process (a gate runs as one)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks
    except (OSError, IndexError, ValueError):
        return float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--wine-run", default=os.path.join(os.path.dirname(__file__), "..",
                                                           "scripts", "wine-run"))
    parser.add_argument("--megabytes", type=float, default=4)
    parser.add_argument("--pings", type=int, default=200)
    parser.add_argument("--verbose", action="store_true", help="echo the programs' output")
    args = parser.parse_args()
    size = int(args.megabytes * 1024 * 1024)

    service = BenchService()
    direct = socket.create_connection(("127.0.0.1", service.port))
    baseline = measure(direct, size, args.pings, "loopback")
    direct.close()

    pcs = TwoPcs(os.path.join(os.path.abspath(args.build), "bench"),
                 os.path.join(args.build, "bin"), os.path.abspath(args.wine_run),
                 echo=args.verbose)
    pcs.server.configure_gate(0, server_port=service.port)
    try:
        pcs.start()
        conn = pcs.open_connection(timeout=180)
        # open_connection's probe byte went through the ping path already.
        gates = [pcs.client.gate.pid, pcs.server.gate.pid]
        cpu_before = [cpu_seconds(p) for p in gates]
        tunnel = measure(conn, size, args.pings, "tunnel")
        cpu_after = [cpu_seconds(p) for p in gates]
        conn.close()
    finally:
        pcs.stop()
        service.stop()

    moved_mb = 2 * size / (1024 * 1024)
    cpu = [(a - b) / moved_mb for a, b in zip(cpu_after, cpu_before)]
    print()
    print("%-28s %14s %14s %10s" % ("", "tunnel", "loopback TCP", "tunnel/bound"))
    for key, label in (("up", "upload (client -> service)"), ("down", "download (service -> client)")):
        print("%-28s %10.0f B/s %10.0f B/s %9.2fx" % (label, tunnel[key], baseline[key],
                                                     tunnel[key] / DESIGN_BOUND))
    print("%-28s %11.1f ms %11.3f ms" % ("1-byte RTT median", tunnel["rtt"][0] * 1e3,
                                          baseline["rtt"][0] * 1e3))
    print("%-28s %11.1f ms %11.3f ms" % ("1-byte RTT 95th percentile", tunnel["rtt"][1] * 1e3,
                                          baseline["rtt"][1] * 1e3))
    print("%-28s %8.3f s/MB (client gate), %.3f s/MB (server gate)" % ("gate CPU time", cpu[0],
                                                                        cpu[1]))
    print("(%.1f MB each way; design bound %d B/s = one 10240-byte packet per 20 ms tick)"
          % (size / (1024 * 1024), DESIGN_BOUND))


if __name__ == "__main__":
    main()
