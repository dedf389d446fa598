"""Writes the seed inputs of the fuzz targets into tests/fuzz/seeds/<target>/.

The files are committed; run this again after changing a seed here. Inputs found by fuzzing
that showed a fault are committed beside them under names of their own (not written here).
Input layouts are described in fuzz_targets.h.
"""

from __future__ import annotations

import struct
from pathlib import Path

SEEDS = Path(__file__).resolve().parent / "seeds"

MESSAGE, HELLO = 0, 1
COMMAND = b"JsonNetworkCommand"
REPLY = b"JsonNetworkResponse:1733994000123"
JSON = b'{"Name":"GetTables","MessageID":"1733994000123","Arguments":{}}'


def frame(
    name: bytes,
    payload: bytes,
    kind: int = MESSAGE,
    *,
    magic: bytes = b"ORVN",
    version: int = 1,
    name_length: int | None = None,
    payload_length: int | None = None,
) -> bytes:
    header = magic + struct.pack(
        ">BBHQ",
        version,
        kind,
        len(name) if name_length is None else name_length,
        len(payload) if payload_length is None else payload_length,
    )
    return header + name + payload


def hello(endpoint: bytes = b"127.0.0.1:50123") -> bytes:
    return frame(b"", endpoint, HELLO)


COMMAND_FRAME = frame(COMMAND, JSON)


def announcing(payload_length: int) -> bytes:
    """A command header that announces `payload_length` bytes, and none of them."""
    return frame(COMMAND, b"", payload_length=payload_length)


# Decoder inputs: flags (bit 0: dialled connection; bits 1-2: limit 0, 16, 1024, 1 MiB), chunk
# size (0: whole reads), stream.
ACCEPTED_1K, DIALLED_1K, ACCEPTED_1M = 2 << 1, 1 | 2 << 1, 3 << 1


def decoder(flags: int, chunk: int, stream: bytes) -> bytes:
    return bytes([flags, chunk]) + stream


DECODER = {
    "valid_hello": decoder(ACCEPTED_1K, 0, hello()),
    "empty_hello": decoder(ACCEPTED_1K, 0, hello(b"")),
    "hello_then_message": decoder(ACCEPTED_1K, 0, hello() + COMMAND_FRAME),
    "two_frames_dialled": decoder(DIALLED_1K, 0, frame(REPLY, b'{"Success":true}') + COMMAND_FRAME),
    "byte_by_byte": decoder(ACCEPTED_1K, 1, hello() + COMMAND_FRAME),
    "chunks_of_7": decoder(ACCEPTED_1M, 7, hello() + COMMAND_FRAME + frame(REPLY, b"")),
    "truncated_header": decoder(ACCEPTED_1K, 0, hello() + COMMAND_FRAME[:10]),
    "cut_in_body": decoder(ACCEPTED_1K, 0, hello() + COMMAND_FRAME[:30]),
    "wrong_magic": decoder(ACCEPTED_1K, 0, frame(b"", b"", HELLO, magic=b"ORVX")),
    "wrong_version": decoder(ACCEPTED_1K, 0, frame(b"", b"", HELLO, version=2)),
    "wrong_kind": decoder(ACCEPTED_1K, 0, frame(b"", b"", 7)),
    "message_before_hello": decoder(ACCEPTED_1K, 0, COMMAND_FRAME),
    "named_hello": decoder(ACCEPTED_1K, 0, frame(b"x", b"", HELLO)),
    "second_hello": decoder(ACCEPTED_1K, 0, hello() + hello()),
    "hello_on_dialled": decoder(DIALLED_1K, 0, hello()),
    "name_length_0": decoder(ACCEPTED_1K, 0, hello() + frame(b"", JSON)),
    "name_length_1024": decoder(ACCEPTED_1K, 0, hello() + frame(b"n" * 1024, b"{}")),
    "name_length_1025": decoder(ACCEPTED_1K, 0, hello() + frame(b"n" * 1025, b"{}")),
    "payload_at_limit": decoder(ACCEPTED_1K, 0, hello() + frame(COMMAND, b"p" * 1024)),
    "payload_over_limit": decoder(ACCEPTED_1K, 0, hello() + announcing(1025)),
    "payload_length_max": decoder(ACCEPTED_1M, 0, hello() + announcing(2**64 - 1)),
    "limit_zero": decoder(0, 0, hello(b"") + frame(COMMAND, b"")),
}

# Live server inputs: first byte bit 0 set: a valid hello goes first; then the bytes as they are.
# The server's payload limit is 4096.
WITH_HELLO, WITHOUT_HELLO = b"\x01", b"\x00"

LIVE = {
    "command": WITH_HELLO + COMMAND_FRAME,
    "two_commands": WITH_HELLO + COMMAND_FRAME + frame(COMMAND, b"[1,2,3]"),
    "own_hello_and_command": WITHOUT_HELLO + hello(b"") + COMMAND_FRAME,
    "hello_only": WITH_HELLO,
    "message_before_hello": WITHOUT_HELLO + COMMAND_FRAME,
    "second_hello": WITH_HELLO + hello(),
    "wrong_magic": WITH_HELLO + frame(COMMAND, JSON, magic=b"NVRO"),
    "wrong_version": WITH_HELLO + frame(COMMAND, JSON, version=0),
    "wrong_kind": WITH_HELLO + frame(COMMAND, JSON, 2),
    "name_length_0": WITH_HELLO + frame(b"", JSON),
    "name_length_1025": WITH_HELLO + frame(b"n" * 1025, JSON),
    "payload_over_limit": WITH_HELLO + announcing(4097),
    "truncated_header": WITH_HELLO + COMMAND_FRAME[:9],
    "cut_in_body": WITH_HELLO + COMMAND_FRAME[:-5],
    "unhandled_name": WITH_HELLO + frame(b"NoSuchCommand", JSON),
    "reply_name": WITH_HELLO + frame(REPLY, b'{"Success":true}'),
    "command_then_garbage": WITH_HELLO + COMMAND_FRAME + b"\xff" * 20,
}


def main() -> None:
    for target, seeds in (("frame_decoder", DECODER), ("live_server", LIVE)):
        folder = SEEDS / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{folder}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
