"""Self-tests of the scripted application peer, with plain sockets as the client."""

import json
import socket
import time

import pytest
from support.scripted_peer import (
    Close,
    FrameError,
    NoReply,
    Raw,
    Reply,
    ScriptedPeer,
    dial,
    encode_frame,
    encode_hello,
    read_frame,
)


def connect(peer, hello="127.0.0.1:41234"):
    return dial(peer.port, hello, peer.address)


def command_text(name, message_id, **param):
    param = {"MessageID": message_id, **param}
    return json.dumps({"JsonCommand": [{"Name": name}, {"Param": param}, {"Data": {}}]})


def send_command(sock, name, message_id, **param):
    sock.sendall(encode_frame("JsonNetworkCommand", command_text(name, message_id, **param)))


def assert_closed_by_peer(sock):
    """The peer ends the connection (whatever it sent first: a challenge, say)."""
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass


def test_default_reply_and_records(peer):
    with connect(peer) as sock:
        sock.sendall(
            encode_frame(
                "JsonNetworkCommand",
                '{"JsonCommand": [{"Name": "GetFilter"}, '
                '{"Param": {"Zeta": 1, "MessageID": "17", "Alpha": 2}}, {"Data": {"k": [1]}}]}',
            )
        )
        frame = read_frame(sock)

    assert frame.kind == 0
    assert frame.name == "JsonNetworkResponse:17"
    assert frame.text == (
        '{"JsonCommand": [{"Name": "GetFilter"}, {"Param": {"Success": true}}, {"Data": {}}]}'
    )
    assert peer.hellos == ["127.0.0.1:41234"]
    (received,) = peer.wait_for_commands(1)
    assert received.frame_name == "JsonNetworkCommand"
    assert (received.name, received.message_id, received.data) == ("GetFilter", "17", {"k": [1]})
    assert list(received.param) == ["Zeta", "MessageID", "Alpha"]
    assert received.connection_id == peer.connections[0].connection_id


def test_script_is_consumed_in_order_then_defaults(peer):
    ordered = {"Success": False, "ErrorMessage": "no table", "Alpha": 1}
    peer.script("Get", Reply(ordered, {"Rows": [1, 2]}), Raw("not json", name="Custom"))
    peer.set_default("Quiet", NoReply())
    with connect(peer) as sock:
        send_command(sock, "Get", "1")
        first = read_frame(sock)
        send_command(sock, "Get", "2")
        second = read_frame(sock)
        send_command(sock, "Quiet", "3")
        send_command(sock, "Get", "4")  # queue exhausted: the built-in default again
        third = read_frame(sock)
        send_command(sock, "Quiet", "5")
        send_command(sock, "Get", "6")
        fourth = read_frame(sock)

    assert first.name == "JsonNetworkResponse:1"
    assert list(first.json()["JsonCommand"][1]["Param"].items()) == list(ordered.items())
    assert first.json()["JsonCommand"][2] == {"Data": {"Rows": [1, 2]}}
    assert (second.name, second.text) == ("Custom", "not json")
    assert third.name == "JsonNetworkResponse:4"
    assert third.json()["JsonCommand"][1] == {"Param": {"Success": True}}
    assert fourth.name == "JsonNetworkResponse:6"


def test_late_reply_does_not_hold_up_later_commands(peer):
    peer.script("Slow", Reply({"Success": True, "Which": "slow"}, delay=0.3))
    with connect(peer) as sock:
        send_command(sock, "Slow", "1")
        send_command(sock, "Fast", "2")
        names = [read_frame(sock).name, read_frame(sock).name]
    assert names == ["JsonNetworkResponse:2", "JsonNetworkResponse:1"]


def test_close_ends_only_the_connection_that_carried_the_command(peer):
    peer.script("Bye", Close())
    with connect(peer) as survivor, connect(peer, hello="") as doomed:
        send_command(doomed, "Bye", "1")
        assert_closed_by_peer(doomed)
        send_command(survivor, "Still", "2")
        assert read_frame(survivor).name == "JsonNetworkResponse:2"
    assert sorted(peer.hellos) == ["", "127.0.0.1:41234"]


COMMAND = encode_frame("JsonNetworkCommand", command_text("X", "9"))
GOOD_HELLO = encode_hello("127.0.0.1:1")

# Before the handshake is done (the bytes open the connection) ...
BAD_OPENINGS = {
    # A payload that would pass as a hello's: only the kind gives it away.
    "message before hello": encode_frame("JsonNetworkCommand", GOOD_HELLO[16:]),
    "wrong magic": encode_frame(b"", b"", kind=1, magic=b"ORVX"),
    "version 1": encode_frame(b"", b"", kind=1, version=1),
    "unknown kind": encode_frame(b"", b"", kind=4),
    "hello with a name": encode_frame(b"n", b"", kind=1),
    "hello without a nonce": encode_frame(b"", b"127.0.0.1:1", kind=1),
    "hello not address:port": encode_hello("localhost"),
    "hello not ASCII": encode_frame(b"", "a" * 64 + " h\u00f6st:1", kind=1),
    "hello over the handshake limit": encode_frame(b"", b"", kind=1, payload_length=513),
    "second hello": GOOD_HELLO + GOOD_HELLO,
    "message instead of the proof": GOOD_HELLO + COMMAND,
    "wrong proof": GOOD_HELLO + encode_frame(b"", b"e" * 64, kind=3) + COMMAND,
}
# ... and after it.
BAD_FRAMES = {
    "hello after the handshake": GOOD_HELLO,
    "message without a name": encode_frame(b"", b"{}"),
    "name over 1024 bytes": encode_frame(b"n" * 1025, b"{}"),
    "name not UTF-8": encode_frame(b"\xff", b"{}"),
    "payload over the limit": encode_frame(b"n", b"", payload_length=(1 << 30) + 1),
}
BAD_STREAMS = {
    **{name: (False, stream) for name, stream in BAD_OPENINGS.items()},
    **{name: (True, stream) for name, stream in BAD_FRAMES.items()},
}


@pytest.mark.parametrize("case", BAD_STREAMS.values(), ids=BAD_STREAMS.keys())
def test_protocol_violation_closes_that_connection_only(peer, case):
    authenticated, stream = case
    with connect(peer) as good:
        if authenticated:
            bad = connect(peer)
        else:
            bad = socket.create_connection((peer.address, peer.port), timeout=5.0)
        with bad:
            bad.sendall(stream)
            assert_closed_by_peer(bad)
        good.sendall(COMMAND)
        assert read_frame(good).name == "JsonNetworkResponse:9"
    assert len(peer.errors) == 1
    assert [c.frame_name for c in peer.commands] == ["JsonNetworkCommand"]


def test_read_frame_rejects_a_stream_that_ends_inside_a_frame():
    left, right = socket.socketpair()
    with left, right:
        left.sendall(COMMAND[:20])
        left.shutdown(socket.SHUT_WR)
        with pytest.raises(FrameError, match="inside a frame"):
            read_frame(right)


def test_unsolicited_messages_both_ways(peer):
    with ScriptedPeer() as other, connect(peer) as client:
        peer.wait_for_hellos(1)
        peer.send_to_client("JsonNetworkResponse:77", '{"click": 1}')
        click = read_frame(client)
        assert (click.name, click.text) == ("JsonNetworkResponse:77", '{"click": 1}')

        other.send_to_server(peer.address, peer.port, "JsonNetworkResponse:5", "{}", hello="h:1")
        (notice,) = peer.wait_for_commands(1)
    assert notice.frame_name == "JsonNetworkResponse:5"
    assert notice.text == "{}"
    assert peer.hellos == ["127.0.0.1:41234", "h:1"]


def test_stop_is_prompt_with_a_client_mid_frame_and_the_port_is_reusable():
    peer = ScriptedPeer().start()
    port = peer.port
    client = connect(peer)
    client.sendall(COMMAND[:10])
    peer.wait_for_hellos(1)
    started = time.monotonic()
    peer.stop()
    peer.stop()
    assert time.monotonic() - started < 2.0
    assert_closed_by_peer(client)
    client.close()
    with ScriptedPeer(port) as again, connect(again) as sock:
        send_command(sock, "X", "1")
        assert read_frame(sock).name == "JsonNetworkResponse:1"
