"""The demo: two PCs forward a real TCP connection through their gates.

Sets up a Client-mode PC and a Server-mode PC (two Wine prefixes) under the
build tree, starts both stand-ins and both gates headless, lets the Client
side open the gate by itself, pushes a few kilobytes and a megabyte through
the Client port to an echo service behind the Server side, checks every byte,
prints what happened with the measured rate, closes the gate and stops all.
"""

import argparse
import hashlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
from dranvel_support import recv_exactly, wait_until  # noqa: E402
from prosody import ProsodyServer  # noqa: E402
from twopcs import TwoPcs, echo_transfer  # noqa: E402


def say(text):
    print("demo: " + text, flush=True)


def round_trip(conn, payload):
    conn.sendall(payload)
    return recv_exactly(conn, len(payload))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build folder (holds bin/)")
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--keep", action="store_true", help="leave both PCs running")
    parser.add_argument("--display", help="X display to use instead of the null driver")
    parser.add_argument("--xmpp", action="store_true",
                        help="the stand-ins meet only through a private XMPP server (Prosody, TLS,"
                             " Debian's default limits and its bytestream proxy) and neither PC"
                             " accepts a connection")
    parser.add_argument("--verbose", action="store_true",
                        help="echo the programs' output, the gates' in debug mode (-S652)")
    args = parser.parse_args()

    root = os.path.join(os.path.abspath(args.build), "demo-xmpp" if args.xmpp else "demo")
    server = None
    if args.xmpp:
        # As Debian installs it: each client connection held to 10 kB/s; the
        # link's bytes take the bytestream proxy beside it.
        server = ProsodyServer(default_limits=True, proxy=True)
        server.start()
        say("a private XMPP server (Prosody) on 127.0.0.1:%d, TLS with a self-signed certificate"
            " that both stand-ins pin, clients held to 10 kB/s, its bytestream proxy %s on"
            " 127.0.0.1:%d" % (server.port, server.proxy_jid, server.proxy_port))
    # The gates start as a user starts them; only --verbose adds their debug console.
    pcs = TwoPcs(root, os.path.join(args.build, "bin"), os.path.abspath(args.wine_run), display=args.display,
                 echo=args.verbose, debug=args.verbose, xmpp=server)
    say("PCs under %s (client port %d, echo service on %d)"
        % (root, pcs.client_port, pcs.service.port))
    ok = False
    try:
        say("starting stand-ins 'alice' (Client mode) and 'bob' (Server mode), then both gates"
            + (", the stand-ins linked through the XMPP server only" if server else ""))
        pcs.start()
        say("waiting for alice's gate to open the stream to bob by itself")
        conn = pcs.open_connection(timeout=120)
        say("gate open: a local connection to 127.0.0.1:%d is relayed to bob's service"
            % pcs.client_port)
        if server:
            # Which path the link's bytes take: the proxy beside the shaped server.
            for line in pcs.client.standin_log.text().splitlines():
                if line.startswith("xmpp: bytestream proxy") or line.startswith("link up:"):
                    say("alice's stand-in: " + line)

        small = os.urandom(4096)
        echoed = round_trip(conn, small)
        say("4 KB round trip: %s" % ("ok" if echoed == small else "MISMATCH"))
        if echoed != small:
            return 1

        # Both gates are of this version: they write without the 20 ms tick and
        # in wide packets, so the transfer is large enough to show the rate.
        big = os.urandom(8 * 1024 * 1024)
        echoed, seconds = echo_transfer(conn, big, timeout=300)
        same = hashlib.sha256(echoed).digest() == hashlib.sha256(big).digest()
        rate = len(big) / seconds if seconds > 0 else 0
        say("8 MB echoed in %.1f s (%.0f bytes/s each way, %.2f x the classic 512000 B/s bound of"
            " 10240 bytes per tick): %s" % (seconds, rate, rate / 512000.0, "ok" if same else "MISMATCH"))
        if not same:
            return 1
        conn.close()
        ok = True

        if args.keep:
            say("both PCs keep running. Connect any TCP client to 127.0.0.1:%d; bytes come back"
                " from the echo service through the tunnel." % pcs.client_port)
            say("to stop them: press Ctrl-C here, or from another shell: kill -INT %d"
                % os.getpid())
            try:
                while True:
                    time.sleep(3600)
            except KeyboardInterrupt:
                pass

        say("closing the gate from alice's side (DranvelCtl disconnect)")
        rc, out = pcs.client.ctl("disconnect")
        say("DranvelCtl disconnect: exit %d %s" % (rc, out.strip()))
        # The open/close button reads "open" again once the stream is gone on both sides.
        for pc in (pcs.client, pcs.server):
            wait_until(lambda: pc.status().get("gate") == "open", 60, interval=1,
                       what="%s's gate to close" % pc.handle)
        say("both gates are closed (their buttons read 'open' again)")
        return 0
    finally:
        say("stopping everything")
        pcs.stop()
        if server:
            server.close()
        say("done: %s" % ("success" if ok else "FAILED"))


if __name__ == "__main__":
    sys.exit(main())
