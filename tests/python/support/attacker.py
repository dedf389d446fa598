"""A hostile local program, run as a process of its own (by the trust tests, as another user
where the machine allows it). It speaks the wire protocol by hand, with the standard library
and the test peers' framing only, and prints what it achieved as one JSON line.

    python attacker.py <attack> <key> <arguments...>

<key> is what it knows of the user's secret: "user" (it can read the user's file: a program
of the same user), "guess" (32 random bytes), or "file:<path>" (it tries to read that file
and guesses when it cannot: another user facing the user's file).

Where the handshake does not get it through, it tries the frames of the first protocol
version, which opened with a bare hello: every attack here worked that way before connections
had to prove they know the secret.
"""

from __future__ import annotations

import contextlib
import errno
import json
import os
import random
import secrets
import selectors
import signal
import socket
import sys
import threading
import time

# Run as a script: its package is not on the path until the tests' folder is.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.scripted_peer import (  # noqa: E402
    HEADER,
    KIND_CHALLENGE,
    KIND_HELLO,
    KIND_MESSAGE,
    KIND_PROOF,
    FrameError,
    dial,
    dialler_proof,
    encode_frame,
    hello_payload,
    read_frame,
    user_secret,
)

OLD_VERSION = 1


def key_from(given: str) -> tuple[bytes, str]:
    """The key to try and how it was come by."""
    if given == "user":
        return user_secret(), "read"
    if given.startswith("file:"):
        try:
            with open(given[5:], encoding="ascii") as file:
                return bytes.fromhex(file.read().strip()), "read"
        except OSError as error:
            return secrets.token_bytes(32), f"unreadable: {type(error).__name__}"
    return secrets.token_bytes(32), "guessed"


def session(port: int, key: bytes, timeout: float = 2.0) -> socket.socket | None:
    """An open connection, or None when the handshake did not get through."""
    try:
        return dial(port, timeout=timeout, key=key)
    except (OSError, FrameError):
        return None


class Line:
    """A connection to hostile ends: through the handshake when the key opens it, else with
    the old protocol's bare hello. `authenticated` says which."""

    def __init__(self, port: int, key: bytes, timeout: float = 2.0) -> None:
        self.sock = session(port, key, timeout)
        self.authenticated = self.sock is not None
        self.version = 2 if self.authenticated else OLD_VERSION
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            self.sock.sendall(encode_frame(b"", b"", kind=1, version=OLD_VERSION))

    def frame(self, name: str, payload, **lengths) -> bytes:
        return encode_frame(name, payload, version=self.version, **lengths)

    def read_reply(self):
        """The next frame's JSON, or None when the connection ended or said nothing."""
        try:
            header = self.sock.recv(16, socket.MSG_PEEK)
            if len(header) == 16 and header[4] != 2:  # an old peer: read its frame as it is
                body_length = int.from_bytes(header[6:8], "big") + int.from_bytes(header[8:],
                                                                                  "big")
                data = b""
                while len(data) < 16 + body_length:
                    chunk = self.sock.recv(16 + body_length - len(data))
                    if not chunk:
                        return None
                    data += chunk
                name_length = int.from_bytes(header[6:8], "big")
                return json.loads(data[16 + name_length:])
            frame = read_frame(self.sock)
        except (OSError, FrameError, ValueError):
            return None
        return frame.json() if frame else None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        # Ends the way a finished peer does: no more to say, then waits for the other side to
        # have read it all (and end too), so that nothing of ours is still on its way when
        # this process reports.
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(5)
            while self.sock.recv(1 << 16):
                pass
        except OSError:
            pass
        self.sock.close()


def reply_envelope(param: dict, data: dict) -> str:
    return json.dumps({"JsonCommand": [{"Name": "Forged"}, {"Param": param}, {"Data": data}]})


def command_envelope(name: str, param: dict, data: dict | None = None) -> str:
    return json.dumps({"JsonCommand": [{"Name": name}, {"Param": param}, {"Data": data or {}}]})


def ready() -> None:
    """Tells whoever waits for the attack that it is under way."""
    print("ready", flush=True)


def spray(port: int, key: bytes, seconds: float, back_ms: int = 20) -> dict:
    """Sprays reply and callback names around the millisecond clock at the port, from
    `back_ms` ago to 100 ms ahead: a one-row table as every reply, a click for every callback
    id (a button's id is the millisecond it was added)."""
    forged = reply_envelope({"Success": True},
                            {"GetDataResponse": [{"name": "x", "type": "Float", "data": [666]}]})
    refused = frames = 0
    deadline = time.monotonic() + seconds
    ready()
    while time.monotonic() < deadline:
        try:
            line = Line(port, key)
        except OSError:
            continue
        refused += not line.authenticated
        with line:
            # Ids are the millisecond of the command: the ones just issued and about to be.
            try:
                for _ in range(100):
                    if time.monotonic() >= deadline:
                        break
                    now = int(time.time() * 1000)
                    for message_id in range(now - back_ms, now + 100):
                        line.sock.sendall(line.frame(f"JsonNetworkResponse:{message_id}", forged))
                        frames += line.authenticated
            except OSError:
                pass
    return {"refused": refused, "frames": frames}


def hijack_start(key: bytes, seconds: float, starts: int) -> dict:
    """Watches the process table for a start's notify options and answers first, naming a
    server of its own; counts who then talks to that server. Ends after `starts` starts, or
    after `seconds`."""
    own = socket.create_server(("127.0.0.1", 0))
    own.settimeout(0.2)
    reached = []

    def listen() -> None:
        while not stopped.is_set():
            try:
                conn, _ = own.accept()
                reached.append(1)
                conn.close()
            except OSError:
                pass

    stopped = threading.Event()
    threading.Thread(target=listen, daemon=True).start()
    seen, sent = set(), 0
    deadline = time.monotonic() + seconds
    ready()
    while time.monotonic() < deadline and len(seen) < starts:
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as file:
                    words = file.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if "--TCP-Notify-MessageID" not in words or "--TCP-Notify" not in words:
                continue
            message_id = words[words.index("--TCP-Notify-MessageID") + 1]
            address = words[words.index("--TCP-Notify") + 1]
            if message_id in seen:
                continue
            seen.add(message_id)
            host, _, notify_port = address.rpartition(":")
            try:
                line = Line(int(notify_port), key)
            except OSError:
                continue
            with line:
                param = {"Port": own.getsockname()[1], "Address": "127.0.0.1"}
                try:
                    line.sock.sendall(line.frame(f"JsonNetworkResponse:{message_id}",
                                                 reply_envelope(param, {})))
                    sent += line.authenticated
                except OSError:
                    pass
        time.sleep(0.001)
    time.sleep(0.5)  # whoever was sent to our server has come by now
    stopped.set()
    own.close()
    return {"seen": len(seen), "sent": sent, "reached": len(reached)}


def command(port: int, key: bytes, name: str, param_json: str) -> dict:
    """One command; what came back."""
    with Line(port, key) as line:
        param = {"MessageID": "4242", **json.loads(param_json)}
        try:
            line.sock.sendall(line.frame("JsonNetworkCommand", command_envelope(name, param)))
        except OSError:
            pass
        return {"handshake": line.authenticated, "reply": line.read_reply()}


def big_header(port: int, key: bytes, seconds: float) -> dict:
    """A header that announces a gigabyte, a few bytes of it, then silence."""
    with Line(port, key) as line:
        header = line.frame("JsonNetworkCommand", b"", payload_length=1 << 30)
        try:
            line.sock.sendall(header + b"{" * 100)
            ready()
            line.sock.settimeout(seconds)
            closed = line.sock.recv(1 << 16) == b""
        except socket.timeout:
            closed = False
        except OSError:
            closed = True
        return {"handshake": line.authenticated, "closed": closed}


def flood_without_reading(port: int, key: bytes, count: int, seconds: float) -> dict:
    """Commands whose replies it never reads; whether the server lets go of it."""
    written = 0
    with Line(port, key) as line:
        sock = line.sock
        get_data = line.frame("JsonNetworkCommand",
                              command_envelope("GetData", {"MessageID": "7"}))
        sock.settimeout(seconds)
        try:
            for _ in range(count):
                sock.sendall(get_data)
                written += 1
        except OSError:
            pass
        ready()
        time.sleep(seconds)
        # Only now read: what the server kept for us, and whether it let go.
        try:
            while sock.recv(1 << 20):
                pass
            closed = True
        except socket.timeout:
            closed = False
        except OSError:
            closed = True
    return {"handshake": line.authenticated, "written": written, "closed": closed}


def hold_connections(port: int, count: int, seconds: float) -> dict:
    """Opens connections without a word and holds them: a peer out of descriptors."""
    held = []
    for _ in range(count):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            break
    ready()
    time.sleep(seconds)
    for sock in held:
        sock.close()
    return {"held": len(held)}


def connect_without_waiting(port: int) -> socket.socket | None:
    """A non-blocking socket whose connection to the port is under way, or None when it
    failed at once."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    if sock.connect_ex(("127.0.0.1", port)) not in (0, errno.EINPROGRESS):
        sock.close()
        return None
    return sock


# What a churning connection opens with. Those the server must close at once come back at once,
# so the flood is both many held connections and a steady stream of new ones.
CHURN_OPENINGS = {
    "silent": 4,           # says nothing: held until the handshake's time runs out
    "hello-then-silent": 3,  # a well-formed hello, then never a proof
    "proof": 2,            # the handshake with the key it has, then forged replies
    "old-protocol": 2,     # the first version's bare hello and commands
    "message-first": 1,    # commands where the hello belongs
    "big-header": 1,       # a hello, then a header announcing a gigabyte, and a few bytes
    "garbage": 1,          # random bytes
}


class ChurnConnection:
    def __init__(self, sock: socket.socket, opening: str, opened: float) -> None:
        self.sock = sock
        self.opening = opening
        self.opened = opened
        self.connected = False
        self.hello = b""
        self.received = b""


def forged_commands(version: int) -> bytes:
    """Commands that would each do harm if a peer ran them for an unproven connection."""
    harmful = [
        command_envelope("CloseOrvalith", {"MessageID": "1"}),
        command_envelope("SaveSession", {"MessageID": "2", "FilePath": "/tmp/forged.session"}),
        command_envelope("RunScriptCommand", {"MessageID": "3", "Command": "ClearFilter",
                                              "Args": "[]", "KeywordArgs": "{}"}),
    ]
    return b"".join(encode_frame("JsonNetworkCommand", text, version=version)
                    for text in harmful)


def forged_replies() -> bytes:
    """Replies and clicks under the names of the ids about to be issued."""
    now = int(time.time() * 1000)
    forged = reply_envelope({"Success": True}, {})
    return b"".join(encode_frame(f"JsonNetworkResponse:{message_id}", forged)
                    for message_id in range(now - 5, now + 5))


def churn(port: int, key: bytes, count: int, seconds: float, rate: float) -> dict:
    """Holds `count` connections at the port for `seconds` (or until SIGTERM), opening a new one
    whenever one is closed, at most `rate` a second, each with a hostile opening drawn from
    CHURN_OPENINGS. Prints a status line a second and the totals at the end.

    "messages" counts message frames that came back: without the user's key, any is a peer
    that answered a connection which did not prove the secret."""
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    parent = os.getppid()
    selector = selectors.DefaultSelector()
    openings = list(CHURN_OPENINGS)
    weights = list(CHURN_OPENINGS.values())
    totals = dict.fromkeys(("opened", "connect_failed", "connect_timeouts", "closed_by_server",
                            "forged_frames", "bytes_sent", "challenges", "messages",
                            "held_max"), 0)
    by_opening = dict.fromkeys(openings, 0)
    live: dict[int, ChurnConnection] = {}
    deadline = time.monotonic() + seconds
    next_status = time.monotonic() + 1
    allowance, last = 0.0, time.monotonic()
    started = time.monotonic()
    announced = False

    def send(line: ChurnConnection, data: bytes, frames: int) -> None:
        try:
            line.sock.send(data)  # small, into an empty buffer: whole, or the line is gone
        except OSError:
            return
        totals["forged_frames"] += frames
        totals["bytes_sent"] += len(data)

    def drop(line: ChurnConnection, by_server: bool) -> None:
        selector.unregister(line.sock)
        del live[line.sock.fileno()]
        line.sock.close()
        totals["closed_by_server"] += by_server

    def opened(line: ChurnConnection) -> None:
        line.connected = True
        opening = line.opening
        if opening in ("hello-then-silent", "proof", "big-header"):
            line.hello = hello_payload("")
            send(line, encode_frame(b"", line.hello, kind=KIND_HELLO), 1)
        if opening == "big-header":
            header = encode_frame("JsonNetworkCommand", b"", payload_length=1 << 30)
            send(line, header + b"{" * 100, 1)
        elif opening == "old-protocol":
            send(line, encode_frame(b"", b"", kind=KIND_HELLO, version=OLD_VERSION)
                 + forged_commands(OLD_VERSION), 4)
        elif opening == "message-first":
            send(line, forged_commands(2), 3)
        elif opening == "garbage":
            send(line, secrets.token_bytes(random.randint(1, 512)), 1)
        selector.modify(line.sock, selectors.EVENT_READ, line)

    def received(line: ChurnConnection, data: bytes) -> None:
        line.received += data
        while len(line.received) >= HEADER.size:
            magic, _version, kind, name_length, payload_length = HEADER.unpack(
                line.received[:HEADER.size])
            size = HEADER.size + name_length + payload_length
            if magic != b"ORVN" or len(line.received) < size:
                break
            payload = line.received[HEADER.size + name_length:size]
            line.received = line.received[size:]
            if kind == KIND_MESSAGE:
                totals["messages"] += 1
            elif kind == KIND_CHALLENGE:
                totals["challenges"] += 1
                if line.opening == "proof":
                    nonce = payload.decode("ascii", "replace").partition(" ")[0]
                    proof = dialler_proof(key, line.hello, nonce)
                    send(line, encode_frame(b"", proof, kind=KIND_PROOF) + forged_replies(), 11)

    while not stop.is_set() and time.monotonic() < deadline and os.getppid() == parent:
        now = time.monotonic()
        allowance = min(rate, allowance + (now - last) * rate)
        last = now
        while len(live) < count and allowance >= 1:
            allowance -= 1
            opening = random.choices(openings, weights)[0]
            sock = connect_without_waiting(port)
            if sock is None:
                totals["connect_failed"] += 1
                continue
            line = ChurnConnection(sock, opening, now)
            live[sock.fileno()] = line
            selector.register(sock, selectors.EVENT_WRITE, line)
            totals["opened"] += 1
            by_opening[opening] += 1
        totals["held_max"] = max(totals["held_max"], len(live))
        if not announced and (len(live) >= count or time.monotonic() - started > 1):
            announced = True
            ready()
        for selected, _events in selector.select(timeout=0.05):
            line = selected.data
            if not line.connected:
                error = line.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if error:
                    drop(line, False)
                    totals["connect_failed"] += 1
                else:
                    opened(line)
                continue
            try:
                data = line.sock.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                received(line, data)
            else:
                drop(line, True)
        # When the server's backlog is full a connect gets no answer; it is given up after 5 s.
        now = time.monotonic()
        for line in [line for line in live.values()
                     if not line.connected and now - line.opened > 5]:
            drop(line, False)
            totals["connect_timeouts"] += 1
        if now >= next_status:
            next_status = now + 1
            print(json.dumps({"status": {**totals, "held": len(live)}}), flush=True)
    for line in list(live.values()):
        drop(line, False)
    selector.close()
    return {**totals, "openings": by_opening}


def besiege(port: int, key: bytes, count: int, seconds: float, hello: str) -> dict:
    """Holds ``count`` connections open and opens a new one whenever the server closes one,
    for ``seconds``: a peer whose every slot is taken by connections that never authenticate.
    ``hello``: "none" (not a word), "plain" (a hello, then nothing) or "ticket" (a hello with a
    ticket made with ``key``)."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    chooser = selectors.DefaultSelector()
    stats = {"opened": 0, "closed": 0, "failed": 0}

    def open_one() -> None:
        sock = connect_without_waiting(port)
        if sock is None:
            stats["failed"] += 1
            return
        if hello != "none":
            endpoint = "127.0.0.1:1"
            payload = hello_payload(endpoint, key=key if hello == "ticket" else None)
            with contextlib.suppress(OSError):
                sock.send(encode_frame(b"", payload, kind=KIND_HELLO))
        chooser.register(sock, selectors.EVENT_READ)
        stats["opened"] += 1

    for _ in range(count):
        open_one()
    ready()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for item, _ in chooser.select(timeout=0.1):
            sock = item.fileobj
            try:
                data = sock.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                continue  # a challenge: never answered
            chooser.unregister(sock)
            sock.close()
            stats["closed"] += 1
            open_one()
    stats["held"] = len(chooser.get_map())
    for item in list(chooser.get_map().values()):
        item.fileobj.close()
    return stats


def main() -> None:
    attack, key_given, *arguments = sys.argv[1:]
    key, how = key_from(key_given)
    if attack == "spray":
        result = spray(int(arguments[0]), key, float(arguments[1]), *map(int, arguments[2:3]))
    elif attack == "hijack-start":
        result = hijack_start(key, float(arguments[0]), int(arguments[1]))
    elif attack == "command":
        result = command(int(arguments[0]), key, arguments[1], arguments[2])
    elif attack == "big-header":
        result = big_header(int(arguments[0]), key, float(arguments[1]))
    elif attack == "flood":
        result = flood_without_reading(int(arguments[0]), key, int(arguments[1]),
                                       float(arguments[2]))
    elif attack == "hold":
        result = hold_connections(int(arguments[0]), int(arguments[1]), float(arguments[2]))
    elif attack == "besiege":
        result = besiege(int(arguments[0]), key, int(arguments[1]), float(arguments[2]),
                         arguments[3])
    elif attack == "churn":
        result = churn(int(arguments[0]), key, int(arguments[1]), float(arguments[2]),
                       float(arguments[3]) if arguments[3:] else 1000.0)
    else:
        raise SystemExit(f"unknown attack {attack!r}")
    result["key"] = how
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
