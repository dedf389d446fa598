"""Writes the seed inputs of the fuzz targets into tests/fuzz/seeds/<target>/.

The files are committed; run this again after changing a seed here. Inputs found by fuzzing
that showed a fault are committed beside them under names of their own (not written here).
Input layouts are described in fuzz_targets.h.
"""

from __future__ import annotations

import struct
from pathlib import Path

SEEDS = Path(__file__).resolve().parent / "seeds"

MESSAGE, HELLO, CHALLENGE, PROOF = 0, 1, 2, 3
COMMAND = b"JsonNetworkCommand"
REPLY = b"JsonNetworkResponse:1733994000123"
JSON = b'{"Name":"GetTables","MessageID":"1733994000123","Arguments":{}}'


def frame(
    name: bytes,
    payload: bytes,
    kind: int = MESSAGE,
    *,
    magic: bytes = b"ORVN",
    version: int = 2,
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


NONCE = b"0123456789abcdef" * 4


def hello(endpoint: bytes = b"127.0.0.1:50123") -> bytes:
    return frame(b"", NONCE + b" " + endpoint, HELLO)


# The decoder checks the order and the size of handshake frames, not their content.
CHALLENGE_FRAME = frame(b"", NONCE + b" " + b"f" * 64, CHALLENGE)
PROOF_FRAME = frame(b"", b"e" * 64, PROOF)
OPENING = hello() + PROOF_FRAME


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
    "valid_handshake": decoder(ACCEPTED_1K, 0, OPENING),
    "empty_endpoint": decoder(ACCEPTED_1K, 0, hello(b"") + PROOF_FRAME),
    "handshake_then_message": decoder(ACCEPTED_1K, 0, OPENING + COMMAND_FRAME),
    "dialled_challenge_then_frames": decoder(
        DIALLED_1K, 0, CHALLENGE_FRAME + frame(REPLY, b'{"Success":true}') + COMMAND_FRAME
    ),
    "byte_by_byte": decoder(ACCEPTED_1K, 1, OPENING + COMMAND_FRAME),
    "chunks_of_7": decoder(ACCEPTED_1M, 7, OPENING + COMMAND_FRAME + frame(REPLY, b"")),
    "truncated_header": decoder(ACCEPTED_1K, 0, OPENING + COMMAND_FRAME[:10]),
    "cut_in_body": decoder(ACCEPTED_1K, 0, OPENING + COMMAND_FRAME[:30]),
    "wrong_magic": decoder(ACCEPTED_1K, 0, frame(b"", b"", HELLO, magic=b"ORVX")),
    "wrong_version": decoder(ACCEPTED_1K, 0, frame(b"", b"", HELLO, version=1)),
    "wrong_kind": decoder(ACCEPTED_1K, 0, frame(b"", b"", 7)),
    "message_before_hello": decoder(ACCEPTED_1K, 0, COMMAND_FRAME),
    "message_before_proof": decoder(ACCEPTED_1K, 0, hello() + COMMAND_FRAME),
    "message_before_challenge": decoder(DIALLED_1K, 0, COMMAND_FRAME),
    "named_hello": decoder(ACCEPTED_1K, 0, frame(b"x", b"", HELLO)),
    "second_hello": decoder(ACCEPTED_1K, 0, hello() + hello()),
    "proof_after_handshake": decoder(ACCEPTED_1K, 0, OPENING + PROOF_FRAME),
    "hello_on_dialled": decoder(DIALLED_1K, 0, hello()),
    "hello_over_handshake_limit": decoder(ACCEPTED_1M, 0, hello(b"h" * 600)),
    "name_length_0": decoder(ACCEPTED_1K, 0, OPENING + frame(b"", JSON)),
    "name_length_1024": decoder(ACCEPTED_1K, 0, OPENING + frame(b"n" * 1024, b"{}")),
    "name_length_1025": decoder(ACCEPTED_1K, 0, OPENING + frame(b"n" * 1025, b"{}")),
    "payload_at_limit": decoder(ACCEPTED_1K, 0, OPENING + frame(COMMAND, b"p" * 1024)),
    "payload_over_limit": decoder(ACCEPTED_1K, 0, OPENING + announcing(1025)),
    "payload_length_max": decoder(ACCEPTED_1M, 0, OPENING + announcing(2**64 - 1)),
    "limit_zero": decoder(0, 0, hello(b"") + PROOF_FRAME + frame(COMMAND, b"")),
}

# Live server inputs: the first byte says how the connection starts (0: the bytes alone; 1: a
# whole handshake first, as a peer that knows the secret makes it; 2: a valid hello first, so
# that the bytes answer the server's challenge); then the bytes as they are. The server's
# payload limit is 4096.
RAW, AUTHENTICATED, AFTER_HELLO = b"\x00", b"\x01", b"\x02"

LIVE = {
    "command": AUTHENTICATED + COMMAND_FRAME,
    "two_commands": AUTHENTICATED + COMMAND_FRAME + frame(COMMAND, b"[1,2,3]"),
    "handshake_only": AUTHENTICATED,
    "message_before_hello": RAW + COMMAND_FRAME,
    "hello_only": RAW + hello(),
    "wrong_proof": AFTER_HELLO + PROOF_FRAME + COMMAND_FRAME,
    "short_proof": AFTER_HELLO + frame(b"", b"e" * 10, PROOF),
    "message_instead_of_proof": AFTER_HELLO + COMMAND_FRAME,
    "malformed_hello": RAW + frame(b"", b"not a nonce", HELLO) + PROOF_FRAME,
    "hello_over_handshake_limit": RAW + hello(b"h" * 600),
    "second_hello": AUTHENTICATED + hello(),
    "wrong_magic": AUTHENTICATED + frame(COMMAND, JSON, magic=b"NVRO"),
    "wrong_version": AUTHENTICATED + frame(COMMAND, JSON, version=1),
    "wrong_kind": AUTHENTICATED + frame(COMMAND, JSON, 5),
    "name_length_0": AUTHENTICATED + frame(b"", JSON),
    "name_length_1025": AUTHENTICATED + frame(b"n" * 1025, JSON),
    "payload_over_limit": AUTHENTICATED + announcing(4097),
    "truncated_header": AUTHENTICATED + COMMAND_FRAME[:9],
    "cut_in_body": AUTHENTICATED + COMMAND_FRAME[:-5],
    "unhandled_name": AUTHENTICATED + frame(b"NoSuchCommand", JSON),
    "reply_name": AUTHENTICATED + frame(REPLY, b'{"Success":true}'),
    "command_then_garbage": AUTHENTICATED + COMMAND_FRAME + b"\xff" * 20,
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
