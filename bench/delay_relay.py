"""A loopback TCP relay that holds every byte for a fixed delay in each direction.

The benchmark puts one in front of each stand-in's link port, so the two PCs
talk over a path with a long round trip but no bandwidth limit: each direction
has a reader that stamps the chunks it receives and a writer that sends each
chunk once its stamp plus the delay has passed, in the order they came.
With no delay it is a counter: carried is every byte it has moved, both ways
(the benchmark counts what crosses the stand-ins' connections to an XMPP
server that way). Standard library only.
"""

import os
import queue
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from dranvel_support import listening_socket  # noqa: E402

# Seconds between checks of the stop flag while a socket or the queue is quiet.
POLL = 0.5
# A chunk held longer than this means the receiving program stopped reading.
SEND_TIMEOUT = 30
# At most this many chunks (of up to 64 KB) wait per direction; the reader then
# waits for the writer, which bounds memory without limiting the rate in practice.
MAX_HELD_CHUNKS = 1024


class DelayRelay:
    """Listens on a free loopback port and forwards each connection to the port
    that target_port() names then: a stand-in may move to a new port when it
    starts (see dranvel_support.start_on_port)."""

    def __init__(self, target_port, delay):
        self.target_port = target_port
        self.delay = delay
        self.stopped = threading.Event()
        self.server = listening_socket()
        self.server.settimeout(POLL)
        self.port = self.server.getsockname()[1]
        self._sockets = []
        self.carried = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                near, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                far = socket.create_connection(("127.0.0.1", self.target_port()), timeout=5)
            except OSError:
                near.close()  # the other side is not up yet; its dialler tries again
                continue
            self._forward(near, far)

    def _forward(self, near, far):
        for sock in (near, far):
            sock.settimeout(POLL)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self._sockets += [near, far]
        for source, sink in ((near, far), (far, near)):
            held = queue.Queue(MAX_HELD_CHUNKS)
            threading.Thread(target=self._read, args=(source, sink, held), daemon=True).start()
            threading.Thread(target=self._write, args=(source, sink, held), daemon=True).start()

    def _read(self, source, sink, held):
        """Stamps each chunk with the moment it is due; an empty chunk stands for the end."""
        while not self.stopped.is_set():
            try:
                data = source.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            self.carried += len(data)
            self._hold(held, (time.monotonic() + self.delay, data))
            if not data:
                return

    def _hold(self, held, item):
        while not self.stopped.is_set():
            try:
                held.put(item, timeout=POLL)
                return
            except queue.Full:
                continue

    def _write(self, source, sink, held):
        while not self.stopped.is_set():
            try:
                due, data = held.get(timeout=POLL)
            except queue.Empty:
                continue
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                self._shut(sink, socket.SHUT_WR)  # pass the end on, the other way may go on
                return
            if not self._send(sink, data):
                self._shut(sink, socket.SHUT_RDWR)  # a broken path breaks the whole link
                self._shut(source, socket.SHUT_RDWR)
                return

    @staticmethod
    def _send(sink, data):
        view = memoryview(data)
        deadline = time.monotonic() + SEND_TIMEOUT
        while view:
            try:
                view = view[sink.send(view):]
            except socket.timeout:
                if time.monotonic() > deadline:
                    return False
            except OSError:
                return False
        return True

    @staticmethod
    def _shut(sock, how):
        try:
            sock.shutdown(how)
        except OSError:
            pass

    def cut(self):
        """Breaks every connection through the relay at once and goes on
        listening, as a network that fails for a moment does."""
        with self._lock:
            sockets, self._sockets = self._sockets, []
        for sock in sockets:
            self._shut(sock, socket.SHUT_RDWR)

    def stop(self):
        self.stopped.set()
        self.server.close()
        with self._lock:
            sockets, self._sockets = self._sockets, []
        for sock in sockets:
            self._shut(sock, socket.SHUT_RDWR)
            sock.close()
