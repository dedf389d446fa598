"""A scripted stand-in for the application, speaking the wire protocol over loopback TCP.

The peer runs a server, accepts any number of connections, insists on the handshake that opens
each (a hello, our challenge, the dialler's proof that it knows the user's secret), records
every message it receives and answers commands from a per-test script.
It is written from the protocol description alone (standard library only), so that it checks
our connector instead of agreeing with it by construction.

Threads: one accepts connections, one reads each connection, one sends delayed actions. Every
blocking socket call is woken by ``stop()`` (it shuts the sockets down), so ``stop()`` returns
promptly even while clients are connected or a frame is half received.
"""

from __future__ import annotations

import collections
import hashlib
import heapq
import hmac
import itertools
import json
import logging
import os
import secrets
import socket
import struct
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, NamedTuple, Optional, Union

log = logging.getLogger(__name__)

MAGIC = b"ORVN"
VERSION = 2
KIND_MESSAGE = 0
KIND_HELLO = 1
KIND_CHALLENGE = 2
KIND_PROOF = 3
MAX_HANDSHAKE_PAYLOAD = 512
HEADER = struct.Struct(">4sBBHQ")
assert HEADER.size == 16
MAX_NAME_LENGTH = 1024
DEFAULT_MAX_PAYLOAD = 1 << 30

COMMAND_TYPE = "JsonNetworkCommand"
REPLY_PREFIX = "JsonNetworkResponse:"

LOOPBACK = "127.0.0.1"
# Upper bound for joining our own threads in stop(); they are woken at once, so this is only
# reached when something is badly wrong, and then stop() still returns.
_JOIN_TIMEOUT = 5.0

Bytesish = Union[bytes, str]


class FrameError(Exception):
    """A frame broke the protocol; the receiver closes the connection that carried it."""


class Frame(NamedTuple):
    kind: int
    name: str
    payload: bytes

    @property
    def text(self) -> str:
        return self.payload.decode("utf-8")

    def json(self) -> Any:
        return json.loads(self.text)


def _as_bytes(value: Bytesish) -> bytes:
    return value.encode("utf-8") if isinstance(value, str) else value


def encode_frame(
    name: Bytesish,
    payload: Bytesish,
    kind: int = KIND_MESSAGE,
    version: int = VERSION,
    magic: bytes = MAGIC,
    *,
    name_length: int | None = None,
    payload_length: int | None = None,
) -> bytes:
    """Builds a frame without checking it, so that tests can build broken ones too.

    ``name_length`` and ``payload_length`` replace the lengths written in the header (the
    bytes that follow stay as given), e.g. to announce a payload larger than any limit.
    """
    name_bytes = _as_bytes(name)
    payload_bytes = _as_bytes(payload)
    header = HEADER.pack(
        magic,
        version,
        kind,
        len(name_bytes) if name_length is None else name_length,
        len(payload_bytes) if payload_length is None else payload_length,
    )
    return header + name_bytes + payload_bytes


# The handshake --------------------------------------------------------------------------------

SECRET_VARIABLE = "RADUVIRODA_SECRET_FILE"


def secret_path() -> str:
    """Where the user's secret is: the file the variable names, else the user's own."""
    named = os.environ.get(SECRET_VARIABLE)
    if named:
        return named
    if sys.platform == "win32":
        return os.path.join(os.environ["LOCALAPPDATA"], "raduviroda", "secret")
    import pwd

    return os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".config", "raduviroda", "secret")


def user_secret(path: str | None = None) -> bytes:
    """The key in the secret file (hexadecimal text), made as every peer makes it when the
    user's own file does not exist yet."""
    path = path or secret_path()
    if not os.path.exists(path) and path == secret_path() and not os.environ.get(SECRET_VARIABLE):
        folder = os.path.dirname(path)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        fd, temporary = tempfile.mkstemp(dir=folder, prefix="secret.")
        with os.fdopen(fd, "w") as file:
            file.write(secrets.token_hex(32) + "\n")
        try:
            os.link(temporary, path) if hasattr(os, "link") else os.rename(temporary, path)
        except FileExistsError:
            pass  # another process was first; both use its file
        finally:
            if os.path.exists(temporary):
                os.unlink(temporary)
    with open(path, encoding="ascii") as file:
        return bytes.fromhex(file.read().strip())


def new_nonce() -> str:
    return secrets.token_hex(32)


def acceptor_proof(key: bytes, hello_payload: bytes, nonce: str) -> str:
    text = b"ORVN2 acceptor\n" + hello_payload + b"\n" + nonce.encode("ascii")
    return hmac.new(key, text, hashlib.sha256).hexdigest()


def dialler_proof(key: bytes, hello_payload: bytes, nonce: str) -> str:
    text = b"ORVN2 dialler\n" + hello_payload + b"\n" + nonce.encode("ascii")
    return hmac.new(key, text, hashlib.sha256).hexdigest()


def hello_ticket(key: bytes, nonce: str, endpoint: str) -> str:
    """What a hello carries to show, before the handshake, that its sender knows the secret."""
    text = b"ORVN2 ticket\n" + f"{nonce} {endpoint}".encode("ascii")
    return hmac.new(key, text, hashlib.sha256).hexdigest()


def hello_payload(endpoint: str, nonce: str | None = None, key: bytes | None = None) -> bytes:
    """A hello's payload; with ``key``, with a ticket made with it."""
    nonce = nonce or new_nonce()
    ticket = f" {hello_ticket(key, nonce, endpoint)}" if key is not None else ""
    return f"{nonce} {endpoint}{ticket}".encode("ascii")


def encode_hello(endpoint: str, nonce: str | None = None) -> bytes:
    """The first frame of a connection: a fresh nonce and the opener's own listening
    ``address:port``, or ""."""
    return encode_frame(b"", hello_payload(endpoint, nonce), kind=KIND_HELLO)


class HandshakeError(FrameError):
    """The other side did not prove that it knows the secret."""


def open_session(sock: socket.socket, endpoint: str = "", key: bytes | None = None) -> None:
    """The dialling side of the handshake on a connected socket: our hello, the server's
    challenge (checked), our proof. ``key`` defaults to the user's secret."""
    key = user_secret() if key is None else key
    hello = hello_payload(endpoint, key=key)
    sock.sendall(encode_frame(b"", hello, kind=KIND_HELLO))
    challenge = read_frame(sock, max_payload=MAX_HANDSHAKE_PAYLOAD)
    if challenge is None or challenge.kind != KIND_CHALLENGE:
        raise HandshakeError("the server sent no challenge")
    nonce, _, proof = challenge.payload.decode("ascii", errors="replace").partition(" ")
    if not hmac.compare_digest(proof, acceptor_proof(key, hello, nonce)):
        raise HandshakeError("the server does not know the secret")
    sock.sendall(encode_frame(b"", dialler_proof(key, hello, nonce), kind=KIND_PROOF))


def accept_session(
    sock: socket.socket, send: Callable[[bytes], None] | None = None
) -> str | None:
    """The accepting side of the handshake: the dialler's hello, our challenge, its proof
    (checked against the user's secret). Returns the endpoint the hello announced; None when
    the stream ended first; FrameError for anything else."""
    frame = read_frame(sock, max_payload=MAX_HANDSHAKE_PAYLOAD)
    if frame is None:
        return None
    if frame.kind != KIND_HELLO:
        raise FrameError("first frame is not a hello")
    try:
        nonce, blank, endpoint = frame.payload.decode("ascii").partition(" ")
    except UnicodeDecodeError:
        raise FrameError(f"hello payload is not ASCII: {frame.payload!r}") from None
    endpoint, _, ticket = endpoint.partition(" ")
    if len(nonce) != 64 or not blank or not _valid_endpoint(endpoint):
        raise FrameError(f"hello payload is not nonce and address:port: {endpoint!r}")
    key = user_secret()
    if ticket and not hmac.compare_digest(ticket, hello_ticket(key, nonce, endpoint)):
        raise HandshakeError("the hello's ticket was not made with the secret")
    ours = new_nonce()
    challenge = f"{ours} {acceptor_proof(key, frame.payload, ours)}"
    (send or sock.sendall)(encode_frame(b"", challenge, kind=KIND_CHALLENGE))
    proof = read_frame(sock, max_payload=MAX_HANDSHAKE_PAYLOAD)
    if proof is None:
        return None
    if proof.kind != KIND_PROOF:
        raise FrameError("second frame is not a proof")
    expected = dialler_proof(key, frame.payload, ours)
    if not hmac.compare_digest(proof.payload.decode("ascii", "replace"), expected):
        raise HandshakeError("the dialler does not know the secret")
    return endpoint


def dial(
    port: int,
    endpoint: str = "",
    address: str = LOOPBACK,
    timeout: float = 5.0,
    *,
    key: bytes | None = None,
) -> socket.socket:
    """A connection to a peer's server, ready for messages: the handshake is done (with the
    user's secret, or ``key``). The socket keeps ``timeout`` for later reads."""
    sock = socket.create_connection((address, port), timeout=timeout)
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        open_session(sock, endpoint, key)
    except (OSError, FrameError):
        sock.close()
        raise
    return sock


def _recv_exact(sock: socket.socket, size: int, *, at_boundary: bool) -> bytes | None:
    """Reads exactly ``size`` bytes; None for a clean end of stream before the first byte when
    ``at_boundary`` is set, FrameError for an end of stream anywhere else."""
    chunks = []
    remaining = size
    while remaining:
        chunk = sock.recv(min(remaining, 1 << 20))
        if not chunk:
            if at_boundary and remaining == size:
                return None
            raise FrameError(f"connection ended inside a frame ({size - remaining} of {size})")
        chunks.append(chunk)
        remaining -= len(chunk)
    return b"".join(chunks)


def read_frame(sock: socket.socket, *, max_payload: int = DEFAULT_MAX_PAYLOAD) -> Frame | None:
    """Reads one frame; None when the stream ended cleanly between frames.

    The header is checked before anything else is read, so a bad header never makes the
    reader wait for (or allocate) the body it announces. Raises FrameError for a protocol
    violation and OSError for a socket failure (including the socket's own time-out).
    """
    header = _recv_exact(sock, HEADER.size, at_boundary=True)
    if header is None:
        return None
    magic, version, kind, name_length, payload_length = HEADER.unpack(header)
    if magic != MAGIC:
        raise FrameError(f"wrong magic {magic!r}")
    if version != VERSION:
        raise FrameError(f"unsupported version {version}")
    if kind in (KIND_HELLO, KIND_CHALLENGE, KIND_PROOF):
        if name_length != 0:
            raise FrameError(f"handshake frame with a name of {name_length} bytes")
        if payload_length > MAX_HANDSHAKE_PAYLOAD:
            raise FrameError(f"handshake frame of {payload_length} bytes")
    elif kind == KIND_MESSAGE:
        if not 1 <= name_length <= MAX_NAME_LENGTH:
            raise FrameError(f"message name length {name_length} outside 1..{MAX_NAME_LENGTH}")
    else:
        raise FrameError(f"unknown frame kind {kind}")
    if payload_length > max_payload:
        raise FrameError(f"payload of {payload_length} bytes exceeds the limit of {max_payload}")
    body = _recv_exact(sock, name_length + payload_length, at_boundary=False) or b""
    try:
        name = body[:name_length].decode("utf-8")
    except UnicodeDecodeError as error:
        raise FrameError(f"name is not UTF-8: {error}") from None
    return Frame(kind, name, body[name_length:])


def _valid_endpoint(text: str) -> bool:
    if text == "":
        return True
    host, colon, port = text.rpartition(":")
    return bool(host) and bool(colon) and port.isdigit() and 0 < int(port) < 65536


@dataclass(frozen=True)
class ReceivedCommand:
    """One message the peer received, in arrival order.

    ``envelope`` is None when the payload was not JSON; the shape properties then raise, which
    is what a test asserting on them should see.
    """

    frame_name: str
    text: str
    envelope: Any
    connection_id: int

    @property
    def name(self) -> Any:
        return self.envelope["JsonCommand"][0]["Name"]

    @property
    def param(self) -> Any:
        return self.envelope["JsonCommand"][1]["Param"]

    @property
    def third(self) -> Any:
        return self.envelope["JsonCommand"][2]

    @property
    def data(self) -> Any:
        return self.third.get("Data")

    @property
    def message_id(self) -> Any:
        return self.param.get("MessageID")

    def command_name(self) -> str | None:
        """The JsonCommand Name when the envelope has one, else None (never raises)."""
        try:
            name = self.name
        except (KeyError, IndexError, TypeError):
            return None
        return name if isinstance(name, str) else None


@dataclass
class ConnectionInfo:
    connection_id: int
    remote: tuple
    accepted: bool  # False for connections the peer dialled itself (send_to_server)
    hello: str | None = None
    closed: bool = False


# --- Actions ------------------------------------------------------------------------------
#
# An action answers one command. Besides the classes below, a script entry may be any callable
# taking the ReceivedCommand and returning an action (or None for no reply), for replies that
# depend on what was sent.


class Action:
    delay: float = 0.0

    def run(self, peer: ScriptedPeer, command: ReceivedCommand) -> None:
        raise NotImplementedError


def _reply_name(command: ReceivedCommand, name: str | None) -> str | None:
    if name is not None:
        return name
    try:
        message_id = command.message_id
    except (KeyError, IndexError, TypeError, AttributeError):
        return None
    return None if message_id is None else REPLY_PREFIX + str(message_id)


class Reply(Action):
    """Replies with {"JsonCommand": [{"Name": ...}, {"Param": param}, {"Data": data}]}."""

    def __init__(
        self,
        param: dict | None = None,
        data: Any = None,
        *,
        delay: float = 0.0,
        name: str | None = None,
    ) -> None:
        self.param = {"Success": True} if param is None else param
        self.data = {} if data is None else data
        self.delay = delay
        self.name = name

    def run(self, peer: ScriptedPeer, command: ReceivedCommand) -> None:
        envelope = {
            "JsonCommand": [
                {"Name": command.command_name()},
                {"Param": self.param},
                {"Data": self.data},
            ]
        }
        peer._reply(command, self.name, json.dumps(envelope))

    def __repr__(self) -> str:
        return f"Reply({self.param!r}, {self.data!r}, delay={self.delay}, name={self.name!r})"


class Raw(Action):
    """Replies with exactly this payload (str or bytes), e.g. broken JSON."""

    def __init__(self, text: Bytesish, *, name: str | None = None, delay: float = 0.0):
        self.text = text
        self.name = name
        self.delay = delay

    def run(self, peer: ScriptedPeer, command: ReceivedCommand) -> None:
        peer._reply(command, self.name, self.text)

    def __repr__(self) -> str:
        return f"Raw({self.text!r}, name={self.name!r}, delay={self.delay})"


class NoReply(Action):
    def run(self, peer: ScriptedPeer, command: ReceivedCommand) -> None:
        pass

    def __repr__(self) -> str:
        return "NoReply()"


class Close(Action):
    """Closes the connection that carried the command, without replying."""

    def __init__(self, *, delay: float = 0.0) -> None:
        self.delay = delay

    def run(self, peer: ScriptedPeer, command: ReceivedCommand) -> None:
        peer.close_connection(command.connection_id)

    def __repr__(self) -> str:
        return f"Close(delay={self.delay})"


ActionLike = Union[Action, Callable[[ReceivedCommand], Optional[Action]]]


# --- The peer -----------------------------------------------------------------------------


class _Connection:
    def __init__(self, sock: socket.socket, info: ConnectionInfo) -> None:
        self.sock = sock
        self.info = info
        self.send_lock = threading.Lock()

    def send(self, data: bytes) -> None:
        with self.send_lock:
            self.sock.sendall(data)

    def shut(self) -> None:
        # Only shutdown here: the reading thread owns the descriptor and closes it, so no
        # other thread can close a descriptor under a blocked recv (or after its number has
        # been reused).
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def wake_reader(self) -> None:
        """Ends a recv() blocked in the reading thread. On POSIX shut() does that; Windows
        wakes it only when the socket is closed, which it then is, from this thread."""
        self.shut()
        if sys.platform == "win32":
            self.sock.close()


class ScriptedPeer:
    """Plays the application on 127.0.0.1. Use as a context manager or start()/stop()."""

    address = LOOPBACK

    def __init__(self, port: int = 0, *, max_payload: int = DEFAULT_MAX_PAYLOAD) -> None:
        self._requested_port = port
        self.max_payload = max_payload
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._listener: socket.socket | None = None
        self._port: int | None = None
        self._started = False
        self._stopping = False
        self._threads: list[threading.Thread] = []
        self._connections: dict[int, _Connection] = {}
        self._infos: list[ConnectionInfo] = []
        self._ids = itertools.count(1)
        self._commands: list[ReceivedCommand] = []
        self._errors: list[str] = []
        self._scripts: dict[str, collections.deque] = collections.defaultdict(collections.deque)
        self._defaults: dict[str, ActionLike] = {}
        self._pending: list[tuple[float, int, Action, ReceivedCommand]] = []
        self._sequence = itertools.count()

    # Lifecycle -------------------------------------------------------------------------------

    def __enter__(self) -> ScriptedPeer:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def start(self) -> ScriptedPeer:
        with self._lock:
            if self._started or self._stopping:
                raise RuntimeError("ScriptedPeer is started only once")
            self._started = True
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            # Lets a test restart a peer on the port of one it just stopped.
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((LOOPBACK, self._requested_port))
            listener.listen(64)
        except OSError:
            listener.close()
            raise
        self._listener = listener
        self._port = listener.getsockname()[1]
        self._spawn(self._accept_loop, "peer-accept")
        self._spawn(self._scheduler_loop, "peer-scheduler")
        return self

    def stop(self) -> None:
        with self._lock:
            if self._stopping:
                return
            self._stopping = True
            connections = list(self._connections.values())
            self._pending.clear()
            self._changed.notify_all()
        if self._listener is not None:
            try:
                # Wakes the blocked accept() on POSIX; the accepting thread closes the socket.
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            # Windows refuses to shut down a listening socket: a connection of our own wakes
            # the accept() there, and the accepting thread sees that the peer is stopping.
            try:
                socket.create_connection((LOOPBACK, self.port), timeout=1).close()
            except OSError:
                pass
        for connection in connections:
            connection.wake_reader()
        deadline = time.monotonic() + _JOIN_TIMEOUT
        current = threading.current_thread()
        for thread in list(self._threads):
            if thread is not current:
                thread.join(max(0.0, deadline - time.monotonic()))
        stuck = [t.name for t in self._threads if t.is_alive() and t is not current]
        if stuck:
            log.error("scripted peer threads did not end: %s", stuck)

    @property
    def port(self) -> int:
        if self._port is None:
            raise RuntimeError("ScriptedPeer is not started")
        return self._port

    # Script ----------------------------------------------------------------------------------

    def script(self, command_name: str, *actions: ActionLike) -> ScriptedPeer:
        """Queues actions for commands of that name, one per command, in order."""
        with self._lock:
            self._scripts[command_name].extend(actions)
        return self

    def set_default(self, command_name: str, action: ActionLike) -> ScriptedPeer:
        """The action for commands of that name once their queue is empty (persistent)."""
        with self._lock:
            self._defaults[command_name] = action
        return self

    # Records ---------------------------------------------------------------------------------

    @property
    def commands(self) -> list[ReceivedCommand]:
        """Every message received, in order (commands and any other frame name)."""
        with self._lock:
            return list(self._commands)

    @property
    def hellos(self) -> list[str]:
        """Hello payloads of accepted connections, in order of arrival."""
        with self._lock:
            return [i.hello for i in self._infos if i.accepted and i.hello is not None]

    @property
    def connections(self) -> list[ConnectionInfo]:
        with self._lock:
            return [ConnectionInfo(**vars(info)) for info in self._infos]

    @property
    def errors(self) -> list[str]:
        """Why connections were closed or messages dropped (protocol violations and the like)."""
        with self._lock:
            return list(self._errors)

    def wait_for(
        self, predicate: Callable[[], bool], timeout: float = 5.0, what: str = "a condition"
    ) -> None:
        """Waits until ``predicate()`` holds; AssertionError on time-out. The predicate runs
        under the peer's lock, so it must not call the peer's public methods."""
        with self._changed:
            if not self._changed.wait_for(predicate, timeout):
                raise AssertionError(
                    f"scripted peer: timed out after {timeout} s waiting for {what}; "
                    f"{len(self._commands)} message(s) received, errors: {self._errors}"
                )

    def wait_for_commands(self, n: int, timeout: float = 5.0) -> list[ReceivedCommand]:
        """Waits until at least ``n`` messages arrived; returns all received so far."""
        self.wait_for(lambda: len(self._commands) >= n, timeout, f"{n} message(s)")
        return self.commands

    def wait_for_hellos(self, n: int, timeout: float = 5.0) -> list[str]:
        def enough() -> bool:
            return sum(1 for i in self._infos if i.accepted and i.hello is not None) >= n

        self.wait_for(enough, timeout, f"{n} hello(s)")
        return self.hellos

    def wait_for_closed(self, connection_id: int, timeout: float = 5.0) -> None:
        """Waits until the peer saw that connection end (from either side)."""

        def closed() -> bool:
            return any(i.connection_id == connection_id and i.closed for i in self._infos)

        self.wait_for(closed, timeout, f"connection {connection_id} to close")

    # Unsolicited traffic ---------------------------------------------------------------------

    def send_to_client(
        self, name: str, payload_text: Bytesish, connection_id: int | None = None
    ) -> int:
        """Sends a message on a connection of this peer (default: the latest accepted one that
        is still open); returns the connection id used."""
        with self._lock:
            if connection_id is None:
                open_accepted = [
                    c for c in self._connections.values() if c.info.accepted and not c.info.closed
                ]
                if not open_accepted:
                    raise AssertionError("scripted peer: no open accepted connection")
                connection = max(open_accepted, key=lambda c: c.info.connection_id)
            else:
                connection = self._connections.get(connection_id)
                if connection is None or connection.info.closed:
                    raise AssertionError(f"scripted peer: connection {connection_id} is not open")
        connection.send(encode_frame(name, payload_text))
        return connection.info.connection_id

    def send_to_server(
        self,
        address: str,
        port: int,
        name: str,
        payload_text: Bytesish,
        hello: str = "",
        *,
        keep_open: bool = True,
    ) -> int:
        """Dials another peer's server, sends a hello and then the message; returns the id of
        the new connection. Kept open (and read, so replies on it are recorded) unless
        ``keep_open`` is false."""
        sock = dial(port, hello, address, timeout=5.0)
        sock.settimeout(None)
        try:
            sock.sendall(encode_frame(name, payload_text))
        except OSError:
            sock.close()
            raise
        connection = self._register(sock, sock.getpeername(), accepted=False)
        if connection is None:
            raise RuntimeError("scripted peer is stopping")
        if not keep_open:
            connection.shut()
        return connection.info.connection_id

    def close_connection(self, connection_id: int | None = None) -> None:
        """Ends a connection as a vanishing application would (default: latest accepted)."""
        with self._lock:
            if connection_id is None:
                accepted = [c for c in self._connections.values() if c.info.accepted]
                connection = max(accepted, key=lambda c: c.info.connection_id, default=None)
            else:
                connection = self._connections.get(connection_id)
        if connection is not None:
            connection.shut()

    # Internals -------------------------------------------------------------------------------

    def _spawn(self, target: Callable, name: str, *args: Any) -> None:
        thread = threading.Thread(target=target, args=args, name=name, daemon=True)
        with self._lock:
            self._threads.append(thread)
        thread.start()

    def _error(self, message: str) -> None:
        log.warning("scripted peer: %s", message)
        with self._lock:
            self._errors.append(message)
            self._changed.notify_all()

    def _register(self, sock: socket.socket, remote: tuple, *, accepted: bool):
        with self._lock:
            if self._stopping:
                sock.close()
                return None
            info = ConnectionInfo(next(self._ids), tuple(remote), accepted)
            connection = _Connection(sock, info)
            self._connections[info.connection_id] = connection
            self._infos.append(info)
            self._changed.notify_all()
        self._spawn(self._serve, f"peer-conn-{info.connection_id}", connection)
        return connection

    def _accept_loop(self) -> None:
        listener = self._listener
        assert listener is not None
        try:
            while True:
                try:
                    sock, remote = listener.accept()
                except OSError:
                    break  # shut down by stop()
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                if self._register(sock, remote, accepted=True) is None:
                    break
        finally:
            listener.close()

    def _serve(self, connection: _Connection) -> None:
        info = connection.info
        sock = connection.sock
        try:
            if info.accepted:
                endpoint = accept_session(sock, connection.send)
                if endpoint is None:
                    return
                with self._lock:
                    info.hello = endpoint
                    self._changed.notify_all()
            while True:
                frame = read_frame(sock, max_payload=self.max_payload)
                if frame is None:
                    return
                if frame.kind != KIND_MESSAGE:
                    raise FrameError("handshake frame after the handshake")
                self._on_message(connection, frame)
        except FrameError as error:
            self._error(f"connection {info.connection_id}: {error}; closing it")
        except OSError as error:
            with self._lock:
                quiet = self._stopping
            if not quiet:
                log.info("scripted peer: connection %d ended: %s", info.connection_id, error)
        finally:
            connection.shut()
            sock.close()
            with self._lock:
                info.closed = True
                self._connections.pop(info.connection_id, None)
                self._changed.notify_all()

    def _on_message(self, connection: _Connection, frame: Frame) -> None:
        text = frame.payload.decode("utf-8", errors="replace")
        try:
            envelope = json.loads(text)
        except ValueError:
            envelope = None
        command = ReceivedCommand(frame.name, text, envelope, connection.info.connection_id)
        with self._lock:
            self._commands.append(command)
            self._changed.notify_all()
            name = command.command_name()
            if frame.name != COMMAND_TYPE or name is None:
                action: ActionLike | None = None
            elif self._scripts[name]:
                action = self._scripts[name].popleft()
            else:
                action = self._defaults.get(name, DEFAULT_ACTION)
        if frame.name != COMMAND_TYPE:
            return  # a reply or callback sent to the application: nobody here answers those
        if name is None:
            self._error(f"command without a JsonCommand Name dropped: {text[:200]!r}")
            return
        try:
            if action is not None and not isinstance(action, Action):
                action = action(command)
            if action is None:
                return
            if action.delay > 0:
                self._schedule(action, command)
            else:
                action.run(self, command)
        except Exception as error:  # a faulty script must not end the connection's thread
            self._error(f"action for {name!r} failed: {error!r}")

    def _reply(self, command: ReceivedCommand, name: str | None, payload: Bytesish) -> None:
        reply_name = _reply_name(command, name)
        if reply_name is None:
            self._error(f"no MessageID and no reply name for {command.command_name()!r}")
            return
        with self._lock:
            connection = self._connections.get(command.connection_id)
        if connection is None:
            log.info("scripted peer: reply %s dropped, its connection is gone", reply_name)
            return
        try:
            connection.send(encode_frame(reply_name, payload))
        except OSError as error:
            log.info("scripted peer: reply %s not sent: %s", reply_name, error)

    def _schedule(self, action: Action, command: ReceivedCommand) -> None:
        with self._lock:
            due = time.monotonic() + action.delay
            heapq.heappush(self._pending, (due, next(self._sequence), action, command))
            self._changed.notify_all()

    def _scheduler_loop(self) -> None:
        while True:
            with self._lock:
                while not self._stopping:
                    now = time.monotonic()
                    if self._pending and self._pending[0][0] <= now:
                        break
                    timeout = self._pending[0][0] - now if self._pending else None
                    self._changed.wait(timeout)
                if self._stopping:
                    return
                _, _, action, command = heapq.heappop(self._pending)
            try:
                action.run(self, command)
            except Exception as error:
                self._error(f"delayed action {action!r} failed: {error!r}")


DEFAULT_ACTION: Action = Reply()
