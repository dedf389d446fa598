"""A client of the emulator's page without a browser: plain HTTP requests and a WebSocket
written from RFC 6455, so the page's checks and its live messages can be tested byte by byte
on every platform."""

import base64
import json
import os
import socket
import struct
import subprocess
import types
import urllib.parse

from .emulator_client import EMULATOR

PAGE_LINE = "orvalith-emulator page at "


class Page:
    """An emulator started for its page: `url`, `port` (the page's), `token`, `command_port`."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([EMULATOR, "--port", "0", *arguments],
                                        stdout=subprocess.PIPE, text=True)
        self.lines = [self.process.stdout.readline()]
        self.command_port = int(self.lines[0].rsplit(":", 1)[1])
        if "--no-page" in arguments:
            return
        self.lines.append(self.process.stdout.readline())
        assert self.lines[1].startswith(PAGE_LINE), self.lines
        self.url = self.lines[1][len(PAGE_LINE):].strip()
        parts = urllib.parse.urlsplit(self.url)
        self.port = parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]
        self.enter()

    def enter(self):
        """Visits the address as a browser does first: `base` is where the page then lives."""
        status, headers, _ = get(self, "/?token=" + self.token)
        assert status == 303, status
        self.base = headers["location"]
        self.set_cookie = headers["set-cookie"]

    @classmethod
    def of(cls, url):
        """The page of an emulator started elsewhere (by start_orvalith), from its URL."""
        page = cls.__new__(cls)
        page.url = url
        parts = urllib.parse.urlsplit(url)
        page.port = parts.port
        page.token = urllib.parse.parse_qs(parts.query)["token"][0]
        page.enter()
        return page

    @property
    def command_handle(self):
        """What emulator_info needs to ask this emulator."""
        return types.SimpleNamespace(_port=self.command_port)

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    @property
    def cookie(self):
        return f"orvalith-page-{self.port}={self.token}"

    def close(self):
        self.process.terminate()
        self.process.communicate(timeout=30)


def request(port, text):
    """Sends raw request bytes and returns everything the server answers before it closes
    (or stops answering for 5 s)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        try:
            sock.sendall(text if isinstance(text, bytes) else text.encode())
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # closed by the server before it had all of it: what follows tells
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except OSError:
            pass
        return received


def get(page, target, headers=None, method="GET"):
    """One request with the page's Host unless `headers` says otherwise: (status, headers,
    body)."""
    fields = {"Host": page.host, "Connection": "close", **(headers or {})}
    text = f"{method} {target} HTTP/1.1\r\n" + "".join(
        f"{name}: {value}\r\n" for name, value in fields.items() if value is not None) + "\r\n"
    return parse_response(request(page.port, text))


def parse_response(raw):
    if not raw:
        return None, {}, b""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


class Live:
    """The page's live connection: JSON messages both ways."""

    def __init__(self, page, origin="page", cookie=True):
        self.sock = socket.create_connection(("127.0.0.1", page.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        fields = {"Host": page.host, "Upgrade": "websocket", "Connection": "Upgrade",
                  "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13"}
        if origin:
            fields["Origin"] = f"http://{page.host}" if origin == "page" else origin
        if cookie:
            fields["Cookie"] = page.cookie
        self.sock.sendall((f"GET {page.base}live HTTP/1.1\r\n" + "".join(
            f"{name}: {value}\r\n" for name, value in fields.items()) + "\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            head += chunk
        self.status = int(head.split()[1]) if head else None
        self.next_request = 0

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the page's connection closed")
            data += chunk
        return data

    def frame(self, payload, opcode=1):
        """Sends one masked frame, as every client must."""
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send(self, message):
        self.next_request += 1
        self.frame(json.dumps({**message, "request": self.next_request}).encode())
        return self.next_request

    def receive(self):
        """The next text message, parsed: its frames joined (control frames in between, pings
        among them, are skipped: the tests end long before the server's keep-alive)."""
        parts = []
        while True:
            first, second = self._read(2)
            final, opcode, length = first & 0x80, first & 0x0F, second & 0x7F
            if length == 126:
                (length,) = struct.unpack("!H", self._read(2))
            elif length == 127:
                (length,) = struct.unpack("!Q", self._read(8))
            payload = self._read(length)
            if opcode == 8:
                raise ConnectionError("the page's connection closed")
            if opcode in (1, 0):  # a text message, or its continuation
                parts.append(payload)
                if final:
                    return json.loads(b"".join(parts))

    def answer(self, message):
        """Sends a request and returns its answer; what is pushed meanwhile is kept."""
        request = self.send(message)
        self.pushed = getattr(self, "pushed", [])
        while True:
            received = self.receive()
            if received.get("request") == request:
                return received
            self.pushed.append(received)

    def until(self, accept, most=200):
        """The first pushed message (kept earlier or arriving) that `accept` takes."""
        self.pushed = getattr(self, "pushed", [])
        while self.pushed:
            message = self.pushed.pop(0)
            if accept(message):
                return message
        for _ in range(most):
            message = self.receive()
            if accept(message):
                return message
        raise AssertionError("no such message arrived")

    def close(self):
        self.sock.close()
