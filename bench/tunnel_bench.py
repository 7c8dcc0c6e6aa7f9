"""Measures the tunnel end to end, side by side in one run.

Two PCs (two Wine prefixes) with their stand-ins and gates, a bench service
behind the Server side, one connection through the Client port. For each
configuration it measures:
  - a full-duplex echo (N bytes sent while the echo is read back), the rate
    each way;
  - an upload to a sink and a download from a source, each alone;
  - the round-trip time of 1-byte ping-pongs (median, 95th percentile);
  - packets written per second per direction, counted in the stand-ins' logs
    of the gates' command lines, against the 50 per second of the gate's
    20 ms tick, and the payload per data packet, read from each packet header;
  - CPU seconds per MB moved of each gate and of each whole PC (its prefix's
    processes: gate, stand-in, wineserver, Wine's services);
  - idle CPU of each gate with the gate open and the connection quiet.
Configurations, one column each:
  default   the gates as users start them (no "-S652"): both of this version,
            so they write without the tick and in wide packets;
  classic   default mode, but the Server PC's gate kept classic (CLASSIC=1 in
            its DranvelOne.ini): what a gate of this version does with a gate
            that follows the classic protocol;
  debug     the gates in debug mode ("-S652", diagnostics on standard output);
  delayed   default mode, the stand-ins linked through a relay that delays
            every byte by 50 ms each way, with no bandwidth limit;
  xmpp      default mode, the stand-ins meeting only through a private Prosody
            (TLS, certificate pinned, neither PC listening), its limits raised;
            adds the server's CPU per MB moved and the bytes that crossed the
            stand-ins' client connections to it per MB tunnelled;
  xmpp-classic  the same with the Server PC's gate kept classic;
  xmpp-proxy  the same through a Prosody with Debian's default limits (a
            client held to 10 kB/s) and its bytestream proxy (proxy65);
  xmpp-shaped the same without the proxy: the links run in-band at the
            server's pace, so this column moves --shaped-megabytes per transfer;
  loopback  direct loopback TCP to the same service, no tunnel;
  parallel  with --parallel, instead of the columns: 1, 8 and 64 clients at
            once through both gates of this version, each echoing 1 MiB: the
            total rate each way, each client's time (median and slowest), the
            gates' peak private memory, each the median of --rounds rounds;
            and rounds of 8 each followed by 8 with the first client's reader
            paused for 30 s: the other 7's times beside the same 7's unpaused;
  compared  with --compare-standin: default mode, both PCs running that
            stand-in build instead (the same gates), to show what a change of
            the stand-in costs or gains; --compare-label names the column. For
            the stand-in of link protocol 2 (24edaec: before CPace, per-stream
            credit and byte payloads), build it outside the repository and
            never commit it:
              mkdir /tmp/p2 && git archive 24edaec | tar -x -C /tmp/p2
              BUILD_DIR=/tmp/p2-build /tmp/p2/scripts/build --target SkypeStandIn
            then --compare-standin /tmp/p2-build/bin/SkypeStandIn.exe
            --compare-label "link protocol 2 stand-in".
            The stand-ins link only to their own version, so both PCs get it.
Rates are given as a ratio to the classic design bound of one 10240-byte packet
per 20 ms tick (512000 bytes/s). Benchmarks are not tests: nothing here fails on
a figure.

  python3 bench/tunnel_bench.py [--build build] [--wine-run scripts/wine-run]
      [--megabytes 4] [--pings 200] [--idle-seconds 10]
      [--only default,classic,debug,delayed,xmpp,xmpp-classic,xmpp-proxy,xmpp-shaped,loopback]
      [--shaped-megabytes 0.1] [--compare-standin EXE] [--verbose]
  python3 bench/tunnel_bench.py --parallel [--build build] [--rounds 3]
"""

import argparse
import filecmp
import hashlib
import math
import os
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "e2e"),
                os.path.join(HERE, "..", "tests", "support")]
from dranvel_support import listening_socket, recv_exactly, serve_each  # noqa: E402
from twopcs import TwoPcs, echo_transfer, run_clients  # noqa: E402
from delay_relay import DelayRelay  # noqa: E402
from wine_cpu import PrefixCpu  # noqa: E402
from slow_service import MemorySampler  # noqa: E402
from prosody import ProsodyServer  # noqa: E402

CLASSIC_BOUND = 512000.0      # 10240 payload bytes per 20 ms tick
TICKS_PER_SECOND = 50         # the gate sends at most one packet per tick and direction
PACKET_HEADER = 40            # bytes; the data size is at offset 2, the kind at 10
KIND_DATA = 3                 # a packet that carries bytes of the connection
KIND_WIDE_DATA = 17           # the same between gates of this version, its size at offset 32
SLOT_PAYLOAD = 30976 - PACKET_HEADER  # one packet queue slot less the header
PATH_DELAY = 0.050            # seconds each way on the delayed path
SOCKET_TIMEOUT = 120          # no socket operation of the bench waits longer
SETTLE = 0.5                  # lets the stand-ins' last log lines reach their readers
MB = 1024 * 1024
CONFIGS = ("default", "classic", "debug", "delayed", "xmpp", "xmpp-classic", "xmpp-proxy",
           "xmpp-shaped", "loopback")
XMPP_CONFIGS = ("xmpp", "xmpp-classic", "xmpp-proxy", "xmpp-shaped")
COMPARE = "compared"          # the --compare-standin column, beside "default"
TITLES = {"default": "both gates of this version", "classic": "one classic gate",
          "debug": "debug mode",
          "delayed": "default, 50 ms path", "xmpp": "XMPP (local Prosody, TLS)",
          "xmpp-classic": "XMPP, one classic gate",
          "xmpp-proxy": "XMPP, default limits, proxy",
          "xmpp-shaped": "XMPP, default limits, no proxy",
          "loopback": "loopback TCP",
          COMPARE: "default, compared stand-in"}  # --compare-label changes it
ROWS = (("echo_up", "up"), ("echo_down", "down"), ("upload", "up"), ("download", "down"))


def say(text):
    print("bench: " + text, flush=True)


class BenchService:
    """Behind the Server side, one command byte at a time:
    'E' + 8-byte size: echoes that many bytes as they come;
    'U' + 8-byte size: takes that many bytes, then answers 'k';
    'D' + 8-byte size: sends that many bytes;
    any other byte is echoed (pings, and the harness's probe).
    Records when the last byte came in and the first went out, so that each
    direction's rate runs from its sender's start to its receiver's end."""

    def __init__(self):
        self.server = listening_socket()
        self.port = self.server.getsockname()[1]
        self.stamps = {}
        serve_each(self.server, self._handle)

    def _handle(self, conn):
        conn.settimeout(SOCKET_TIMEOUT)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        commands = {b"E": self._echo, b"U": self._sink, b"D": self._source}
        with conn:
            try:
                while True:
                    op = conn.recv(1)
                    if not op:
                        return
                    if op in commands:
                        commands[op](conn, int.from_bytes(recv_exactly(conn, 8), "big"))
                    else:
                        conn.sendall(op)
            except OSError:
                return

    def _echo(self, conn, size):
        self.stamps["out_first"] = None
        while size > 0:
            data = conn.recv(min(65536, size))
            if not data:
                return
            size -= len(data)
            if size == 0:
                self.stamps["in_last"] = time.monotonic()
            if self.stamps["out_first"] is None:
                self.stamps["out_first"] = time.monotonic()
            conn.sendall(data)

    def _sink(self, conn, size):
        if len(recv_exactly(conn, size, timeout=SOCKET_TIMEOUT)) == size:
            self.stamps["in_last"] = time.monotonic()
            conn.sendall(b"k")

    def _source(self, conn, size):
        self.stamps["out_first"] = time.monotonic()
        send_bytes(conn, b"d", size)

    def stop(self):
        self.server.close()


def send_bytes(conn, fill, size):
    block = fill * 65536
    while size > 0:
        conn.sendall(block[:min(size, len(block))])
        size -= min(size, len(block))


def command(op, size):
    return op + size.to_bytes(8, "big")


# --- transfers: each returns {row: seconds}, a row's bytes being the size ---
def full_duplex_echo(conn, service, size):
    payload = os.urandom(size)
    conn.sendall(command(b"E", size))
    started = time.monotonic()
    echoed = echo_transfer(conn, payload, timeout=SOCKET_TIMEOUT)[0]
    ended = time.monotonic()
    if echoed != payload:
        raise RuntimeError("the echo came back with %d of %d bytes, or changed"
                           % (len(echoed), size))
    return {"echo_up": service.stamps["in_last"] - started,
            "echo_down": ended - service.stamps["out_first"]}


def upload(conn, service, size):
    started = time.monotonic()
    conn.sendall(command(b"U", size))
    send_bytes(conn, b"u", size)
    if recv_exactly(conn, 1, timeout=SOCKET_TIMEOUT) != b"k":
        raise RuntimeError("the sink did not confirm the upload")
    return {"upload": service.stamps["in_last"] - started}


def download(conn, service, size):
    conn.sendall(command(b"D", size))
    got = len(recv_exactly(conn, size, timeout=SOCKET_TIMEOUT))
    if got != size:
        raise RuntimeError("the download ended after %d of %d bytes" % (got, size))
    return {"download": time.monotonic() - service.stamps["out_first"]}


def ping_pong(conn, count):
    """Median and 95th percentile (nearest rank) of 1-byte round trips, in seconds."""
    times = []
    for _ in range(count):
        started = time.perf_counter()
        conn.sendall(b"p")
        if recv_exactly(conn, 1, timeout=SOCKET_TIMEOUT) != b"p":
            raise RuntimeError("a ping did not come back")
        times.append(time.perf_counter() - started)
    times.sort()
    return statistics.median(times), times[math.ceil(len(times) * 0.95) - 1]


# --- what the tunnel costs: packets in the stand-ins' logs, CPU of the prefixes ---
def written_packet(line):
    """A stand-in logs each command line from its gate (cut at 200 characters):
    'gate -> ALTER APPLICATION <app> WRITE <user>:<id> <packet in hex>'. Returns None
    for other lines, else the payload size if the packet carries data, else 0."""
    words = line.split(" ", 8)
    if not line.startswith("gate -> ALTER APPLICATION ") or len(words) < 8 or words[5] != "WRITE":
        return None
    try:
        header = bytes.fromhex(words[7][:2 * PACKET_HEADER])
    except ValueError:
        return 0
    if len(header) < PACKET_HEADER:
        return 0
    kind = header[10] | header[11] << 8
    if kind == KIND_WIDE_DATA:
        return int.from_bytes(header[32:36], "little")
    if kind != KIND_DATA:
        return 0
    return header[2] | header[3] << 8  # little-endian data size


def count_packets(lines):
    """(packets written, data packets among them, their payload bytes)."""
    sizes = [size for size in map(written_packet, lines) if size is not None]
    carrying = [size for size in sizes if size]
    return len(sizes), len(carrying), sum(carrying)


class TunnelProbes:
    """Packets per direction and CPU per PC around one measurement."""

    def __init__(self, pcs):
        # The client's stand-in carries the upload direction, the server's the download.
        self.logs = {"up": pcs.client.standin_log, "down": pcs.server.standin_log}
        self.cpus = [PrefixCpu(pc.prefix, "DranvelOne.exe") for pc in (pcs.client, pcs.server)]
        for pc, cpu in zip((pcs.client, pcs.server), self.cpus):
            if cpu.pid != pc.gate.pid:
                say("%s's gate runs as pid %d, started as pid %d" % (pc.name, cpu.pid, pc.gate.pid))
        self.busy = [{}, {}]  # per PC, {pid: (name, CPU seconds)} of all bulk transfers

    def start(self):
        self._marks = {way: log.mark() for way, log in self.logs.items()}
        self._cpu = [cpu.sample() for cpu in self.cpus]

    def stop(self):
        """Per PC the CPU its processes spent since start; per direction count_packets()."""
        spent = [PrefixCpu.spent(before, cpu.sample()) for before, cpu in zip(self._cpu, self.cpus)]
        time.sleep(SETTLE)
        packets = {way: count_packets(log.lines[self._marks[way]:])
                   for way, log in self.logs.items()}
        return spent, packets

    def add_busy(self, spent):
        for total, pc_spent in zip(self.busy, spent):
            for pid, (name, seconds) in pc_spent.items():
                total[pid] = (name, total.get(pid, (name, 0.0))[1] + seconds)

    def gate_and_whole(self, spent):
        """(gate, whole PC) CPU seconds of each PC."""
        return [(pc_spent.get(cpu.pid, ("", 0.0))[1], sum(s for _, s in pc_spent.values()))
                for cpu, pc_spent in zip(self.cpus, spent)]


# --- one configuration ---
def measure_bulk(conn, service, size, probes, result):
    for name, transfer in (("full-duplex echo", full_duplex_echo), ("upload", upload),
                           ("download", download)):
        say("  %s of %.1f MB" % (name, size / MB))
        if probes:
            probes.start()
        timings = transfer(conn, service, size)
        for row in timings:
            result[row] = size / timings[row]
        if probes:
            spent, packets = probes.stop()
            probes.add_busy(spent)
            note_packets(result, timings, packets)


def note_packets(result, timings, packets):
    for row, way in ROWS:
        if row in timings:
            written, carrying, payload = packets[way]
            result["pps_" + row] = written / timings[row]
            if carrying:
                result["bpp_" + row] = payload / carrying


def measure_idle(probes, seconds):
    """Percent of one core that each PC's gate and whole prefix use while the connection rests."""
    probes.start()
    time.sleep(seconds)
    spent = probes.stop()[0]
    return [(100 * gate / seconds, 100 * whole / seconds)
            for gate, whole in probes.gate_and_whole(spent)]


def measure(conn, service, args, probes=None, megabytes=None):
    conn.settimeout(SOCKET_TIMEOUT)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    result = {}
    size = int((megabytes or args.megabytes) * MB)
    measure_bulk(conn, service, size, probes, result)
    if probes:
        moved = 4 * size / MB  # echo both ways, upload, download
        result["cpu"] = [(gate / moved, whole / moved)
                         for gate, whole in probes.gate_and_whole(probes.busy)]
    say("  %d pings" % args.pings)
    result["rtt"] = ping_pong(conn, args.pings)
    if probes and args.idle_seconds > 0:
        say("  idle for %g s" % args.idle_seconds)
        result["idle"] = measure_idle(probes, args.idle_seconds)
    return result


def route_through_relays(pcs, delay):
    """Points each stand-in's contact at a relay in front of the other's link port."""
    relays = []
    for pc, peer in ((pcs.client, pcs.server), (pcs.server, pcs.client)):
        relay = DelayRelay(lambda peer=peer: peer.link_port, delay)
        relays.append(relay)
        pc.configure_standin([(h, relay.port if h == peer.handle else p, s)
                              for h, p, s in pc.contacts])
    return relays


def prosody_cpu_seconds(server):
    """CPU seconds the XMPP server has used so far (user and system, from /proc)."""
    with open("/proc/%d/stat" % server.process.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CountedServer:
    """The XMPP server as the stand-ins see it: its client port behind a relay
    that counts every byte crossing their client connections."""

    def __init__(self, server):
        self._server = server
        self.relay = DelayRelay(lambda: server.port, 0)
        self.port = self.relay.port

    def __getattr__(self, name):
        return getattr(self._server, name)


def run_tunnel(config, args, service):
    say("%s: starting two PCs" % TITLES[config])
    server = counted = None
    megabytes = args.shaped_megabytes if config == "xmpp-shaped" else args.megabytes
    if config in XMPP_CONFIGS:
        # Both stand-ins log in to a private Prosody (TLS, the certificate
        # pinned) and meet only through it: neither listens on a port.
        server = ProsodyServer(default_limits=config in ("xmpp-proxy", "xmpp-shaped"),
                               proxy=config == "xmpp-proxy")
        server.start()
        counted = CountedServer(server)
    pcs = TwoPcs(os.path.join(os.path.abspath(args.build), "bench"),
                 os.path.join(args.build, "bin"), os.path.abspath(args.wine_run),
                 echo=args.verbose, debug=(config == "debug"), xmpp=counted,
                 classic=("server",) if config in ("classic", "xmpp-classic") else (),
                 standin=args.compare_standin if config == COMPARE else None)
    if config == COMPARE:
        say("%s: both PCs run %s" % (TITLES[config], args.compare_standin))
    relays = []
    try:
        pcs.server.configure_gate(0, server_port=service.port, classic="server" in pcs.classic)
        if config == "delayed":
            relays = route_through_relays(pcs, PATH_DELAY)
        pcs.start()
        conn = pcs.open_connection(timeout=180)
        try:
            probes = TunnelProbes(pcs)
            say("%s: gate open" % TITLES[config])
            server_cpu = prosody_cpu_seconds(server) if server else 0
            client_bytes = counted.relay.carried if counted else 0
            result = measure(conn, service, args, probes, megabytes)
            result["megabytes"] = megabytes
            if server:
                # Over the bulk transfers, the pings and the rest together.
                moved = 4 * megabytes
                result["server_cpu"] = (prosody_cpu_seconds(server) - server_cpu) / moved
                result["client_bytes"] = (counted.relay.carried - client_bytes) / moved
            if args.verbose:
                print_busy_processes(pcs, probes)
            return result
        finally:
            conn.close()
    finally:
        say("%s: stopping both PCs" % TITLES[config])
        try:
            pcs.stop()
        finally:
            for relay in relays:
                relay.stop()
            if server:
                counted.relay.stop()
                server.close()


PARALLEL_COUNTS = (1, 8, 64)
PARALLEL_STALL = 30  # seconds the stalled client's reader sleeps


def parallel_round(pcs, count, stall=0):
    """count clients at once, each echoing 1 MiB; with stall, the first one's
    reader pauses after 256 KiB. Returns (exact, seconds of the whole round,
    times of the clients that did not stall)."""
    payloads = [os.urandom(MB) for _ in range(count)]
    special = {0: {"pause_after": 256 * 1024, "pause": stall}} if stall else None
    started = time.monotonic()
    results = run_clients(pcs.client_port, payloads, special)
    seconds = time.monotonic() - started
    exact = all(results[i][0] == hashlib.sha256(payloads[i]).hexdigest() for i in range(count))
    times = [results[i][1] for i in range(count) if not (stall and i == 0)]
    return exact, seconds, times


def gate_peaks(peak):
    """The two gates' peak private memory, MB: (Client PC's, Server PC's)."""
    return tuple(peak.get("%s DranvelOne.exe" % pc, (0, 0))[1] / 1024.0
                 for pc in ("pc-client", "pc-server"))


def parallel_rounds(pcs, count, rounds, memory):
    """rounds rounds of count clients. Returns (all exact, per-round total MB/s,
    per-round median s, per-round slowest s, the gates' peak private MB)."""
    exact, rates, medians, slowest = True, [], [], []
    memory.start_peak()
    for _ in range(rounds):
        round_exact, seconds, times = parallel_round(pcs, count)
        exact &= round_exact
        rates.append(count * MB / seconds / 1e6)
        medians.append(statistics.median(times))
        slowest.append(max(times))
    memory.stop_peak()
    return exact, rates, medians, slowest, gate_peaks(memory.peak)


def run_parallel(args):
    say("parallel: starting two PCs")
    pcs = TwoPcs(os.path.join(os.path.abspath(args.build), "bench"),
                 os.path.join(args.build, "bin"), os.path.abspath(args.wine_run),
                 echo=args.verbose)
    try:
        pcs.start()
        pcs.open_connection(timeout=180).close()
        memory = MemorySampler(pcs)
        print("parallel: clients at once through both gates of this version, 1 MiB echoed each,"
              " %d rounds each, medians over the rounds; the gates' private memory before:"
              " %.1f MB Client PC, %.1f MB Server PC" % ((args.rounds,) + gate_peaks(memory.now())))
        print("%8s %6s %18s %9s %10s %15s %22s" % (
            "clients", "exact", "total MB/s each way", "median s", "slowest s",
            "slowest/median", "gates' peak MB (C/S)"))
        exact = True
        for count in PARALLEL_COUNTS:
            say("parallel: %d clients, %d rounds" % (count, args.rounds))
            round_exact, rates, medians, slowest, peaks = parallel_rounds(pcs, count,
                                                                         args.rounds, memory)
            exact &= round_exact
            ratios = [high / middle for high, middle in zip(slowest, medians)]
            print("%8d %6s %18.2f %9.2f %10.2f %15.2f %13.1f / %.1f" % (
                count, "yes" if round_exact else "NO", statistics.median(rates),
                statistics.median(medians), statistics.median(slowest),
                statistics.median(ratios), *peaks))
        # Each stalled round right after a round of 8 without the stall, so
        # that both meet the machine in the same state; the same 7 clients are
        # compared (the stalled one moves its window's worth before it stops).
        plain, stalled = [], []
        for _ in range(args.rounds):
            say("parallel: 8 clients, then 8 with the first one's reader paused for %d s"
                % PARALLEL_STALL)
            round_exact, _, times = parallel_round(pcs, 8)
            plain.append(statistics.median(times[1:]))
            stall_exact, _, times = parallel_round(pcs, 8, PARALLEL_STALL)
            stalled.append(statistics.median(times))
            exact &= round_exact and stall_exact
        change = [100 * (with_stall - without) / without
                  for with_stall, without in zip(stalled, plain)]
        print("8 clients, one stalled %d s, beside 8 without the stall just before: the other"
              " 7's median %.2f s against %.2f s, change %+.0f %% (rounds: %s)"
              % (PARALLEL_STALL, statistics.median(stalled), statistics.median(plain),
                 statistics.median(change), ", ".join("%+.0f %%" % c for c in change)))
        print("all exact: %s" % ("yes" if exact else "NO"))
        return 0 if exact else 1
    finally:
        say("parallel: stopping both PCs")
        pcs.stop()


def run_loopback(args, service):
    say("loopback TCP: direct connection to the service")
    with socket.create_connection(("127.0.0.1", service.port), timeout=SOCKET_TIMEOUT) as conn:
        return measure(conn, service, args)


def print_busy_processes(pcs, probes):
    """Where the CPU of the bulk transfers went, process by process: shows that the pid
    read as the gate's is the one that works."""
    for pc, cpu, total in zip((pcs.client, pcs.server), probes.cpus, probes.busy):
        top = sorted(total.items(), key=lambda item: -item[1][1])[:6]
        say("  %s CPU during bulk (* the gate): %s" % (pc.name, ", ".join(
            "%s[%d]%s %.2f s" % (name, pid, "*" if pid == cpu.pid else "", seconds)
            for pid, (name, seconds) in top)))


# --- the table ---
def group(value):
    return "{:,.0f}".format(value).replace(",", " ")


def ratio(value):
    return ("%.2fx" if value < 100 else "%.0fx") % value


def rate_cell(r, row):
    return "%s %7s" % (group(r[row]), ratio(r[row] / CLASSIC_BOUND)) if row in r else "-"


def pps_cell(r, row):
    key = "pps_" + row
    return "%.1f %7s" % (r[key], ratio(r[key] / TICKS_PER_SECOND)) if key in r else "-"


def bpp_cell(r, row):
    key = "bpp_" + row
    return group(r[key]) if key in r else "-"


def ms_cell(seconds):
    return ("%.1f ms" if seconds >= 0.001 else "%.3f ms") % (seconds * 1e3)


def pair_cell(r, key, index, form):
    return " / ".join(form % pc[index] for pc in r[key]) if key in r else "-"


LABELS = {"echo_up": "echo, upload", "echo_down": "echo, download",
          "upload": "upload alone", "download": "download alone"}


def table_rows():
    """(label, cell function) pairs; a row without a function heads a section."""
    def per_transfer(cell):
        return [("  " + LABELS[row], lambda r, row=row: cell(r, row)) for row, _ in ROWS]
    return ([("throughput, B/s (x 512 000 B/s)", None)] + per_transfer(rate_cell) +
            [("1-byte round trip", None),
             ("  median", lambda r: ms_cell(r["rtt"][0])),
             ("  95th percentile", lambda r: ms_cell(r["rtt"][1]))] +
            [("packets/s written that way (x 50)", None)] + per_transfer(pps_cell) +
            [("payload bytes per data packet", None)] + per_transfer(bpp_cell) +
            [("CPU, client / server", None),
             ("  gate, s per MB moved", lambda r: pair_cell(r, "cpu", 0, "%.3f")),
             ("  whole PC, s per MB moved", lambda r: pair_cell(r, "cpu", 1, "%.3f")),
             ("  gate idle, % of a core", lambda r: pair_cell(r, "idle", 0, "%.1f")),
             ("  whole PC idle, % of a core", lambda r: pair_cell(r, "idle", 1, "%.1f")),
             ("  XMPP server, s per MB moved",
              lambda r: "%.3f" % r["server_cpu"] if "server_cpu" in r else "-"),
             ("XMPP client connections, per MB moved", None),
             ("  bytes (% of the MB)", lambda r: "%s %.2f%%" % (group(r["client_bytes"]),
                                                                100 * r["client_bytes"] / MB)
              if "client_bytes" in r else "-"),
             ("MB per transfer", lambda r: "%g" % r["megabytes"] if "megabytes" in r else "-")])


def column_order():
    return CONFIGS[:1] + (COMPARE,) + CONFIGS[1:]


def print_table(results):
    configs = [c for c in column_order() if c in results]
    print()
    # A column as wide as its title, so a long --compare-label keeps the rows aligned.
    widths = [max(22, len(TITLES[c]) + 2) for c in configs]
    print("%-40s" % "" + "".join("%*s" % (w, TITLES[c]) for w, c in zip(widths, configs)))
    for label, cell in table_rows():
        cells = [cell(results[c]) for c in configs] if cell else []
        print("%-40s" % label + "".join("%*s" % (w, text) for w, text in zip(widths, cells)))


def print_notes(results, args):
    print()
    print("%g MB per transfer, %d pings." % (args.megabytes, args.pings))
    print("Payload bound: with a classic gate a packet carries up to %s bytes (a queue slot), %s"
          " B/s at 50 packets/s;" % (group(SLOT_PAYLOAD), group(SLOT_PAYLOAD * TICKS_PER_SECOND)))
    print("between gates of this version there is no tick, and wide packets carry up to 65 536"
          " bytes.")
    print("the classic design bound is 10 240 bytes per 20 ms tick = 512 000 B/s, the 'x' of"
          " the throughput rows.")
    direct, delayed, compared = (results.get(c) for c in ("default", "delayed", COMPARE))
    if direct and compared:
        ratios = "; ".join("%s %.2f" % (LABELS[row], direct[row] / compared[row])
                           for row, _ in ROWS)
        print("this build's / the %s, default mode, throughput: %s" % (args.compare_label, ratios))
        if "cpu" in direct and "cpu" in compared:
            extra = [(s[1] - u[1]) * 1e3 for s, u in zip(direct["cpu"], compared["cpu"])]
            print("this build's - the %s, whole PC CPU per MB moved, client / server: %+.1f /"
                  " %+.1f ms" % ((args.compare_label,) + tuple(extra)))
    if direct and delayed:
        ratios = "; ".join("%s %.2f" % (LABELS[row], delayed[row] / direct[row])
                           for row, _ in ROWS)
        growth = [(delayed["rtt"][i] - direct["rtt"][i]) * 1e3 for i in (0, 1)]
        print("50 ms path / direct path, default mode, throughput: %s (expected: within 10 %%)"
              % ratios)
        print("50 ms path - direct path, default mode, round trip: median %+.1f ms, 95th"
              " percentile %+.1f ms (expected: +100 ms; round trips move in 20 ms ticks)"
              % tuple(growth))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (holds bin/)")
    parser.add_argument("--wine-run", default=os.path.join(HERE, "..", "scripts", "wine-run"))
    parser.add_argument("--megabytes", type=float, default=4, help="bytes per transfer, in MB")
    parser.add_argument("--shaped-megabytes", type=float, default=0.1,
                        help="bytes per transfer of the xmpp-shaped column (10 kB/s), in MB")
    parser.add_argument("--pings", type=int, default=200)
    parser.add_argument("--idle-seconds", type=float, default=10,
                        help="how long the idle CPU is measured (0: not at all)")
    parser.add_argument("--only", default=",".join(CONFIGS),
                        help="comma-separated configurations to run (default: all)")
    parser.add_argument("--compare-standin", metavar="EXE",
                        help="adds a default-mode column with this SkypeStandIn.exe on both PCs")
    parser.add_argument("--compare-label", default="compared stand-in", metavar="TEXT",
                        help='what the --compare-standin column is, e.g. "link protocol 2'
                        ' stand-in"')
    parser.add_argument("--rounds", type=int, default=3,
                        help="with --parallel, rounds of each client count")
    parser.add_argument("--parallel", action="store_true",
                        help="runs the many-connections case instead of the columns")
    parser.add_argument("--verbose", action="store_true",
                        help="echo the programs' output and show the CPU of each process")
    args = parser.parse_args()
    args.only = [c.strip() for c in args.only.split(",") if c.strip()]
    unknown = set(args.only) - set(CONFIGS)
    if unknown or not args.only:
        parser.error("--only takes some of %s" % ",".join(CONFIGS))
    if args.megabytes <= 0 or args.shaped_megabytes <= 0 or args.pings < 1:
        parser.error("--megabytes and --pings must be positive")
    if args.compare_standin:
        args.compare_standin = os.path.abspath(args.compare_standin)
        own = os.path.join(args.build, "bin", "SkypeStandIn.exe")
        if not os.path.isfile(args.compare_standin):
            parser.error("no such file: %s" % args.compare_standin)
        if os.path.isfile(own) and filecmp.cmp(own, args.compare_standin, shallow=False):
            parser.error("--compare-standin names the build's own stand-in")
        args.only.append(COMPARE)
        TITLES[COMPARE] = "default, " + args.compare_label
    return args


def main():
    args = parse_args()
    if args.parallel:
        return run_parallel(args)
    service = BenchService()
    results = {}
    failed = []
    try:
        for config in (c for c in column_order() if c in args.only):
            try:
                results[config] = (run_loopback(args, service) if config == "loopback"
                                   else run_tunnel(config, args, service))
            except (OSError, RuntimeError, TimeoutError, subprocess.SubprocessError) as error:
                say("%s FAILED: %s" % (TITLES[config], error))
                failed.append(config)
    finally:
        service.stop()
    if results:
        print_table(results)
        print_notes(results, args)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
