"""End to end: many connections through the gates at once. With a classic peer
a burst of clients waits in the Client port's backlog and is served one after
another; between two gates of this version each connection runs beside the
others with a flow of its own and ends on its own, with its own record row."""

import hashlib
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
from dranvel_support import recv_exactly, wait_until  # noqa: E402
import test_e2e  # noqa: E402  (its PCs per test class)
from test_record import log_rows  # noqa: E402

KIB = 1 << 10
MIB = 1 << 20


def sha(data):
    return hashlib.sha256(data).hexdigest()


def echo_client(port, payload, results, key, pause_after=0, pause=0, timeout=600):
    """Connects, sends payload while reading its echo back (the reader pauses
    for pause seconds once it has pause_after bytes) and keeps the outcome in
    results[key]: (sha of what came back, seconds, error)."""
    started = time.monotonic()
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=60)
    except OSError as error:
        results[key] = (None, 0, repr(error))
        return
    with conn:
        conn.settimeout(timeout)
        got = {}

        def reader():
            try:
                head = recv_exactly(conn, pause_after, timeout=timeout) if pause_after else b""
                time.sleep(pause)
                got["data"] = head + recv_exactly(conn, len(payload) - pause_after, timeout=timeout)
            except Exception as error:  # noqa: BLE001  (kept for the assertion)
                got["error"] = repr(error)

        thread = threading.Thread(target=reader)
        thread.start()
        try:
            conn.sendall(payload)
        except OSError as error:
            got.setdefault("error", repr(error))
        thread.join(timeout + 60)
        data = got.get("data")
        results[key] = (sha(data) if data is not None else None, time.monotonic() - started,
                        got.get("error"))


def run_clients(port, payloads, **special):
    """One echo client per payload, all started at once. special maps a client's
    index to extra arguments of echo_client. Returns the results by index."""
    results = {}
    threads = [threading.Thread(target=echo_client, args=(port, payload, results, index),
                                kwargs=special.get(index, {}))
               for index, payload in enumerate(payloads)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


class ClassicPeerBurst(test_e2e.PcsTestCase):
    """The Server gate kept classic: one connection at a time, as the classic
    protocol has it, and a burst of clients queued rather than reset."""
    options = {"classic": ("server",)}

    def test_32_clients_at_once_are_all_served_one_after_another_exact(self):
        self.pcs.open_connection(timeout=120).close()
        payloads = [os.urandom(64 * KIB) for _ in range(32)]
        results = run_clients(self.pcs.client_port, payloads)
        for index, payload in enumerate(payloads):
            digest, _, error = results[index]
            self.assertIsNone(error, "client %d" % index)
            self.assertEqual(sha(payload), digest, "client %d" % index)


if __name__ == "__main__":
    unittest.main(verbosity=2)
