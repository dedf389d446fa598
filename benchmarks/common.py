"""What the benchmarks share: the package under test, a loopback peer that answers every
command at once, the frame codec and the timing helpers."""

from __future__ import annotations

import contextlib
import gc
import os
import re
import socket
import struct
import sys
import threading
import time
from typing import Any, Callable

try:
    import raduviroda
except ModuleNotFoundError:  # not installed and not on PYTHONPATH: the working tree's package
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import raduviroda

# The handshake that opens every connection is the test peers'.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "tests", "python"))
from support.scripted_peer import accept_session, dial  # noqa: E402

__all__ = ["AnsweringPeer", "best_of", "dial", "frame", "quiet_stdout", "raduviroda", "read_frame"]

HEADER = struct.Struct(">4sBBHQ")
MAGIC = b"ORVN"
KIND_MESSAGE = 0
MESSAGE_ID = re.compile(rb'"MessageID"\s*:\s*"(\d+)"')
# The Param block comes before Data in every command, so the id is near the start.
ID_WINDOW = 64 * 1024
REPLY_PAYLOAD = b'{"JsonCommand": [{"Name": "x"}, {"Param": {"Success": true}}, {"Data": {}}]}'


def _recv_into(sock: socket.socket, view: memoryview) -> bool:
    """Fills ``view``; False when the stream ended first."""
    while len(view):
        received = sock.recv_into(view)
        if not received:
            return False
        view = view[received:]
    return True


def frame(name: bytes, payload: bytes, kind: int = KIND_MESSAGE) -> bytes:
    """One frame of the wire protocol."""
    return HEADER.pack(MAGIC, 2, kind, len(name), len(payload)) + name + payload


def read_frame(sock: socket.socket, buffer: bytearray) -> tuple[bytes, memoryview]:
    """The next frame's name and payload; the payload is a view into ``buffer`` (grown when
    needed), valid until the next call."""
    header = bytearray(HEADER.size)
    if not _recv_into(sock, memoryview(header)):
        raise ConnectionError("the peer closed the connection")
    magic, _version, _kind, name_length, payload_length = HEADER.unpack(header)
    if magic != MAGIC:
        raise ConnectionError("not a frame of the wire protocol")
    size = name_length + payload_length
    if size > len(buffer):
        buffer.extend(bytes(size - len(buffer)))
    view = memoryview(buffer)[:size]
    if not _recv_into(sock, view):
        raise ConnectionError("the peer closed the connection")
    return bytes(view[:name_length]), view[name_length:]


class AnsweringPeer:
    """Accepts connections and answers each command with ``reply`` (by default a bare
    success), under its reply name."""

    def __init__(self, reply: bytes = REPLY_PAYLOAD) -> None:
        self.reply = reply
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.payload_bytes = 0  # payload bytes of the commands received so far
        self._connections: list[socket.socket] = []
        threading.Thread(target=self._accept, name="peer-accept", daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            # Replies go out whole at once, never held back for the peer's acknowledgement.
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._connections.append(connection)
            threading.Thread(
                target=self._serve, args=(connection,), name="peer-connection", daemon=True
            ).start()

    def _serve(self, connection: socket.socket) -> None:
        header = bytearray(HEADER.size)
        body = bytearray(1 << 20)
        with contextlib.suppress(OSError, ValueError), connection:
            if accept_session(connection) is None:
                return
            while _recv_into(connection, memoryview(header)):
                magic, _version, kind, name_length, payload_length = HEADER.unpack(header)
                if magic != MAGIC:
                    return
                size = name_length + payload_length
                if size > len(body):
                    body = bytearray(size)
                if not _recv_into(connection, memoryview(body)[:size]):
                    return
                if kind != KIND_MESSAGE:
                    return
                self.payload_bytes += payload_length
                head = bytes(body[name_length : name_length + min(payload_length, ID_WINDOW)])
                found = MESSAGE_ID.search(head)
                if found is None:  # a command that wants no reply (closing, say)
                    continue
                name = b"JsonNetworkResponse:" + found.group(1)
                header_and_name = HEADER.pack(MAGIC, 2, KIND_MESSAGE, len(name), len(self.reply))
                if len(self.reply) < 1 << 16:
                    connection.sendall(header_and_name + name + self.reply)
                else:  # no copy of a large reply; the small write first goes out at once
                    connection.sendall(header_and_name + name)
                    connection.sendall(self.reply)

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        for connection in self._connections:
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)


@contextlib.contextmanager
def quiet_stdout():
    """Silences the native progress lines (written to file descriptor 1) while timing."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "wb") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def best_of(repeat: int, action: Callable[[], Any]) -> float:
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


