"""An SSH session and a browser's parallel HTTP requests through one gate at once.

Behind the Server PC's gate, one port answers both protocols, as people run it
to reach SSH and a web server through one opening: sslh sends SSH to an sshd of
its own and HTTP to a small HTTP/1.1 server that holds 20 files of 200 kB.

Two PCs (two Wine prefixes) with their stand-ins and gates, as users start them
(no "-S652"). For each configuration:
  1. HTTP alone: 6 clients at once, each on one kept-alive connection (as a
     browser opens 6 to one host), each fetching the 20 files in turn, every
     byte checked; --rounds rounds one after another. Of the round of median
     length: each client's time (median, slowest) and the total rate; and the
     range of the rounds' total rates.
  2. An SSH session opens through the gate ("cat" on the far side) and a line
     is typed every 200 ms; each line's echo time is its round trip.
  3. The same HTTP load again while the session stays open and typed into;
     then the session must still echo, and it ends as the user ends it.
Configurations, side by side from one run:
  default  both gates of this version: the connections share the stream;
  classic  the Server PC's gate kept classic (CLASSIC=1): one connection at a
           time, so the HTTP clients wait behind the open session. Each wait
           is cut at --classic-wait seconds and counted as not served.
Benchmarks are not tests: nothing here fails on a figure; the exit status is 1
only when a byte came back wrong or the session broke.

Needs Debian's openssh-server and sslh (besides ssh and Wine):
  apt-get install --no-install-recommends openssh-server sslh
  python3 bench/ssh_and_http.py [--build build] [--only default,classic] [--rounds 3]
"""

import argparse
import getpass
import hashlib
import http.client
import http.server
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "e2e"),
                os.path.join(HERE, "..", "tests", "support")]
from dranvel_support import wait_until  # noqa: E402
from prosody import free_port  # noqa: E402
from twopcs import TwoPcs  # noqa: E402

FILES = 20
FILE_SIZE = 200 * 1000
BROWSER_CONNECTIONS = 6
TYPING_INTERVAL = 0.2   # seconds between the lines typed into the session
HTTP_TIMEOUT = 120      # no request of the default configuration waits longer
CONFIGS = ("default", "classic")
TITLES = {"default": "both gates of this version", "classic": "Server gate kept classic"}


def say(text):
    print("bench: " + text, flush=True)


def find_tools():
    tools = {"sshd": shutil.which("sshd") or "/usr/sbin/sshd",
             "sslh": shutil.which("sslh") or "/usr/sbin/sslh",
             "ssh": shutil.which("ssh"), "ssh-keygen": shutil.which("ssh-keygen")}
    missing = [name for name, path in tools.items() if not path or not os.path.exists(path)]
    if missing:
        sys.exit("bench: missing %s; apt-get install --no-install-recommends openssh-server "
                 "sslh" % ", ".join(missing))
    return tools


class FileServer:
    """HTTP/1.1 with keep-alive, FILES files of FILE_SIZE random bytes."""

    def __init__(self):
        self.files = {"/f%02d" % i: os.urandom(FILE_SIZE) for i in range(FILES)}
        files = self.files

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):  # noqa: N802  (the library's name)
                body = files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class SshServer:
    """An sshd of the bench's own on loopback: its own host key, one user key."""

    def __init__(self, tools, folder):
        self.folder = folder
        self.port = free_port()
        self.key = os.path.join(folder, "user_key")
        host_key = os.path.join(folder, "host_key")
        for path in (self.key, host_key):
            subprocess.run([tools["ssh-keygen"], "-q", "-t", "ed25519", "-N", "", "-f", path],
                           check=True)
        shutil.copy(self.key + ".pub", os.path.join(folder, "authorized_keys"))
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as out:
            out.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s\n"
                      "AuthorizedKeysFile %s\nPidFile %s\nUsePAM no\nStrictModes no\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                      "PermitRootLogin prohibit-password\nLogLevel ERROR\n"
                      % (self.port, host_key, os.path.join(folder, "authorized_keys"),
                         os.path.join(folder, "sshd.pid")))
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", exist_ok=True)  # its privilege separation folder
        self.process = subprocess.Popen([tools["sshd"], "-D", "-e", "-f", config],
                                        stderr=open(os.path.join(folder, "sshd.log"), "w"))
        wait_until(lambda: port_answers(self.port), 20, what="sshd listening")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Demultiplexer:
    """sslh on one port: SSH to the sshd, HTTP to the file server. Its forking
    server, one process a connection: the one-process sslh-select of Debian 12
    dropped the first client after a connection that closed unprobed, which
    the wait for its port makes, in 4 of 5 starts."""

    def __init__(self, tools, ssh_port, http_port, folder):
        self.port = free_port()
        self.process = subprocess.Popen(
            [tools["sslh"], "-f", "-n", "-v", "-p", "127.0.0.1:%d" % self.port,
             "--ssh", "127.0.0.1:%d" % ssh_port, "--http", "127.0.0.1:%d" % http_port],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "sslh.log"), "w"))
        wait_until(lambda: port_answers(self.port), 20, what="sslh listening")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def port_answers(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def fetch_all(port, files, timeout):
    """One browser connection: every file in turn on one kept-alive connection.
    Returns (files exact, seconds, error or None)."""
    started = time.monotonic()
    exact = 0
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            for path, body in files.items():
                conn.request("GET", path)
                answer = conn.getresponse()
                data = answer.read()
                if answer.status == 200 and data == body:
                    exact += 1
        finally:
            conn.close()
    except (OSError, http.client.HTTPException) as error:
        return exact, time.monotonic() - started, repr(error)
    return exact, time.monotonic() - started, None


def browser_round(port, files, timeout):
    """BROWSER_CONNECTIONS connections at once. Returns their results and the
    seconds of the whole round."""
    results = [None] * BROWSER_CONNECTIONS

    def client(index):
        results[index] = fetch_all(port, files, timeout)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(BROWSER_CONNECTIONS)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results, time.monotonic() - started


def browser_rounds(port, files, timeout, rounds):
    """rounds browser rounds one after another: [(results, seconds)]."""
    return [browser_round(port, files, timeout) for _ in range(rounds)]


class SshSession:
    """ssh to the far sshd through the Client port, "cat" on the far side; a
    line typed every TYPING_INTERVAL, each echo's round trip kept."""

    def __init__(self, tools, key, port):
        self.process = subprocess.Popen(
            [tools["ssh"], "-T", "-i", key, "-p", str(port), "-o", "BatchMode=yes",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "LogLevel=ERROR", "-o", "ServerAliveInterval=0",
             "%s@127.0.0.1" % getpass.getuser(), "cat"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.round_trips = []
        self.broken = None
        self.typing = False
        self.lock = threading.Lock()
        self.thread = None

    def type_line(self, text, timeout=60):
        """Sends a line and waits for its echo. Returns the round trip in seconds."""
        with self.lock:
            line = (text + "\n").encode()
            started = time.monotonic()
            self.process.stdin.write(line)
            self.process.stdin.flush()
            echoed = b""
            deadline = started + timeout
            while not echoed.endswith(b"\n"):
                if time.monotonic() > deadline:
                    raise TimeoutError("no echo of %r" % text)
                piece = self.process.stdout.read(1)
                if not piece:
                    raise EOFError("the session ended: %s" %
                                   self.process.stderr.read().decode(errors="replace").strip())
                echoed += piece
            if echoed != line:
                raise ValueError("echo %r for %r" % (echoed, line))
            return time.monotonic() - started

    def start_typing(self):
        self.typing = True
        self.round_trips = []

        def typist():
            count = 0
            while self.typing and not self.broken:
                try:
                    self.round_trips.append(self.type_line("keystroke %d" % count))
                except (OSError, EOFError, TimeoutError, ValueError) as error:
                    self.broken = repr(error)
                count += 1
                time.sleep(TYPING_INTERVAL)

        self.thread = threading.Thread(target=typist)
        self.thread.start()

    def stop_typing(self):
        self.typing = False
        self.thread.join(120)
        return list(self.round_trips)

    def end(self):
        """The user ends the session: end of input, then ssh exits."""
        try:
            self.process.stdin.close()
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None


def wait_for_gate(port, files, timeout=180):
    path, body = next(iter(files.items()))

    def attempt():
        exact, _, error = fetch_all(port, {path: body}, 20)
        return exact == 1 and error is None
    wait_until(attempt, timeout, interval=1.0, what="an HTTP answer through the gate")


def summarise_rounds(label, rounds):
    """Prints the round of median length and the range of the total rates.
    Returns whether every file of every round came back exact."""
    total = BROWSER_CONNECTIONS * FILES
    rates = sorted(sum(r[0] for r in results) * FILE_SIZE / seconds / 1e6
                   for results, seconds in rounds)
    results, seconds = sorted(rounds, key=lambda r: r[1])[len(rounds) // 2]
    times = [r[1] for r in results]
    exact = [sum(r[0] for r in round_results) for round_results, _ in rounds]
    errors = [r[2] for round_results, _ in rounds for r in round_results if r[2]]
    print("  %-27s %s of %d files exact; median round: clients median %6.2f s, slowest "
          "%6.2f s, %5.2f MB/s in all (rounds %.2f-%.2f MB/s)%s"
          % (label, "/".join(str(e) for e in exact), total, statistics.median(times),
             max(times), sum(r[0] for r in results) * FILE_SIZE / seconds / 1e6, rates[0],
             rates[-1], "; " + errors[0] if errors else ""))
    return all(e == total for e in exact)


def millis(values):
    if not values:
        return "none"
    ordered = sorted(values)
    p95 = ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))]
    return "median %.1f ms, p95 %.1f ms, max %.1f ms (%d lines)" % (
        1000 * statistics.median(ordered), 1000 * p95, 1000 * ordered[-1], len(ordered))


def run_config(config, args, tools, demux_port, key, files):
    say("%s: starting two PCs" % TITLES[config])
    pcs = TwoPcs(os.path.join(os.path.abspath(args.build), "bench-ssh-http", config),
                 os.path.join(args.build, "bin"), os.path.abspath(args.wine_run),
                 classic=("server",) if config == "classic" else ())
    pcs.server.configure_gate(0, server_port=demux_port, classic=config == "classic")
    timeout = HTTP_TIMEOUT if config == "default" else args.classic_wait
    sound = True
    try:
        pcs.start()
        wait_for_gate(pcs.client_port, files)
        print("%s:" % TITLES[config])
        sound &= summarise_rounds("HTTP alone", browser_rounds(pcs.client_port, files,
                                                               HTTP_TIMEOUT, args.rounds))
        session = SshSession(tools, key, pcs.client_port)
        try:
            opened = time.monotonic()
            session.type_line("hello", timeout=60)
            print("  SSH session open in %.2f s" % (time.monotonic() - opened))
            session.start_typing()
            time.sleep(2)
            idle = list(session.round_trips)
            rounds = browser_rounds(pcs.client_port, files, timeout, args.rounds)
            during = session.stop_typing()[len(idle):]
            served = summarise_rounds("HTTP, the session open", rounds)
            if config == "default":
                sound &= served
            print("  session's keystrokes alone:        %s" % millis(idle))
            print("  session's keystrokes during HTTP:  %s" % millis(during))
            session.type_line("still here", timeout=60)
            print("  session still open after the HTTP clients: yes")
        except (OSError, EOFError, TimeoutError, ValueError) as error:
            print("  session broke: %r" % (error,))
            sound = False
        if session.broken:
            print("  session broke while typing: %s" % session.broken)
            sound = False
        status = session.end()
        print("  session ended by the user, ssh exit status %s" % status)
        sound &= status == 0
        if not sound:
            print_records(pcs)
        return sound
    finally:
        say("%s: stopping both PCs" % TITLES[config])
        pcs.stop()


def print_records(pcs):
    """Both gates' records of connections, to see how the broken ones ended."""
    for pc in (pcs.client, pcs.server):
        _, out = pc.ctl("log")
        print("  %s's record:" % pc.name)
        for line in out.splitlines():
            print("    " + line)


def print_logs(folder):
    """What sslh and sshd said, when something broke."""
    for name in ("sslh.log", "sshd.log"):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, errors="replace") as log:
                lines = log.read().splitlines()
            print("%s, last lines:" % name)
            for line in lines[-40:]:
                print("    " + line)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (holds bin/)")
    parser.add_argument("--wine-run", default=os.path.join(HERE, "..", "scripts", "wine-run"))
    parser.add_argument("--only", default=",".join(CONFIGS),
                        help="configurations, comma-separated: " + ", ".join(CONFIGS))
    parser.add_argument("--rounds", type=int, default=3,
                        help="browser rounds in each condition")
    parser.add_argument("--classic-wait", type=float, default=10,
                        help="seconds a classic configuration's HTTP client waits")
    args = parser.parse_args()
    args.only = [c for c in args.only.split(",") if c]
    unknown = [c for c in args.only if c not in CONFIGS]
    if unknown:
        parser.error("unknown configuration %s" % ", ".join(unknown))
    return args


def main():
    args = parse_args()
    tools = find_tools()
    folder = tempfile.mkdtemp(prefix="ssh-http-")
    files = FileServer()
    sshd = demux = None
    sound = True
    try:
        sshd = SshServer(tools, folder)
        demux = Demultiplexer(tools, sshd.port, files.port, folder)
        print("%d browser connections x %d files of %d kB; SSH and HTTP on one service port"
              % (BROWSER_CONNECTIONS, FILES, FILE_SIZE // 1000))
        for config in args.only:
            sound &= run_config(config, args, tools, demux.port, sshd.key, files.files)
    finally:
        for part in (demux, sshd, files):
            if part:
                part.stop()
        if not sound:
            print_logs(folder)
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if sound else 1


if __name__ == "__main__":
    sys.exit(main())
