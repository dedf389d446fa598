"""Faults on the application's side, against the scripted peer and the emulator: a peer that dies
in mid-reply, goes away in the middle of an upload, answers garbage or answers late, or comes
back on the same port; an emulator killed while a command waits or an upload is under way.

Each fault ends in the documented exception, and promptly: the calls here that could hang wait
up to 24 hours for their replies, so each runs on a thread and one still running after BOUND
seconds fails the test instead of holding up the run.
"""

import json
import os
import signal
import socket
import struct
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from support import waiting
from support.children import child_env, run_python
from support.emulator_client import EMULATOR, emulator_info
from support.scripted_peer import REPLY_PREFIX, Action, Raw, Reply, ScriptedPeer, encode_frame
from support.waiting import Background

import raduviroda
import raduviroda.emulator
import raduviroda.experimental as experimental

TIMED_OUT = "TIMEOUT when waiting for response...\n"
LOST = "Could not send command: the connection was lost"
UPLOAD_LOST = "RaduviroDa lost connection to Orvalith."
INVALID_REPLY = "Received invalid network response."

BOUND = 15.0  # seconds; far below any time-out of the calls it guards

begin_modify = getattr(raduviroda, "__vov_send_data_begin_modify")
add_column = getattr(raduviroda, "__vov_send_data_add_column")
add_empty_columns = getattr(raduviroda, "__vov_send_data_add_empty_columns")
write_values = getattr(raduviroda, "__vov_send_data_write_values_to_column")
end_modify = getattr(raduviroda, "__vov_send_data_end_modify")

THREE_COLUMNS = [
    {"name": "a", "data": [1.5, 2.5]},
    {"name": "b", "data": ["x", "y"]},
    {"name": "c", "data": [True, False]},
]
FRAME = pd.DataFrame({"volts": [1.5, 2.5], "site": ["north", "south"], "ok": [True, False]})


def bounded(call):
    return Background(call).outcome()


def wait_until(condition, what, timeout=5.0):
    assert waiting.wait_until(condition, timeout), f"timed out after {timeout} s waiting for {what}"


def wait_closed(handle):
    wait_until(lambda: handle._port == -1, "the handle to be marked closed")


def names(peer):
    return [c.command_name() for c in peer.commands]


def assert_reports_lost(handle, *peers):
    """The handle was marked closed, its next command says so, and none of `peers` heard of it."""
    wait_closed(handle)
    before = [len(p.commands) for p in peers]
    with pytest.raises(SystemError) as raised:
        bounded(lambda: raduviroda.get_filter(handle))
    assert str(raised.value) == LOST
    assert [len(p.commands) for p in peers] == before


def assert_works(peer):
    """A new connect to `peer` gives a handle whose commands are answered; returns it."""
    fresh = bounded(lambda: raduviroda.connect(peer.address, peer.port))
    peer.script("GetFilter", Reply({}, {"GetFilterResponse": [True, False]}))
    assert bounded(lambda: raduviroda.get_filter(fresh)) == [True, False]
    return fresh


def _envelope(name, param, data):
    return {"JsonCommand": [{"Name": name}, {"Param": param}, {"Data": data}]}


@pytest.fixture
def handle(peer):
    return bounded(lambda: raduviroda.connect(peer.address, peer.port))


def _connection(peer, command):
    # The scripted peer has no public way to send part of a frame or to reset a connection.
    with peer._lock:
        return peer._connections[command.connection_id]


class CutReply(Action):
    """Sends the first bytes of a good reply frame (`cut(frame)` of them), then ends the
    connection: with FIN, or with a reset (RST). Runs on the connection's own reading thread,
    which owns the socket, so closing it here is safe."""

    def __init__(self, envelope, cut, *, reset):
        self.envelope = envelope
        self.cut = cut
        self.reset = reset

    def run(self, peer, command):
        frame = encode_frame(REPLY_PREFIX + command.message_id, json.dumps(self.envelope))
        connection = _connection(peer, command)
        connection.send(frame[:self.cut(frame)])
        if self.reset:
            connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.sock.close()
        else:
            connection.shut()


class ReplyThenGo(Action):
    """Replies, then goes: the whole peer (`peer=True`: listener and connections, as a crashed
    application) or only the connection that carried the command."""

    def __init__(self, *, peer):
        self.whole_peer = peer

    def run(self, peer, command):
        Reply().run(peer, command)
        if self.whole_peer:
            peer.stop()
        else:
            peer.close_connection(command.connection_id)


# --- A peer that dies in mid-reply ---------------------------------------------------------

# How much of the reply frame arrives before the connection ends.
CUTS = {
    "part of the header": lambda frame: 7,
    "the header": lambda frame: 16,
    "the header and part of the name": lambda frame: 16 + 10,
    "all but the end of the payload": lambda frame: len(frame) - 3,
}


@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
@pytest.mark.parametrize("cut", list(CUTS))
def test_peer_dies_in_mid_reply(peer, handle, cut, reset):
    good = _envelope("GetData", {"Success": True},
                     {"GetDataResponse": [{"name": "a", "type": "Float", "data": [1]}]})
    peer.script("GetData", CutReply(good, CUTS[cut], reset=reset))
    # get_data waits up to 24 hours: only the end of the connection can end it in time.
    with pytest.raises(SystemError) as raised:
        bounded(lambda: raduviroda.get_data(handle, "", False))
    assert str(raised.value) == TIMED_OUT
    assert_reports_lost(handle, peer)
    assert_works(peer)


# --- A peer that goes away in the middle of an upload --------------------------------------

UPLOADS = {
    "send_data of a DataFrame": lambda h: h.send_data(FRAME),
    "send_data of columns": lambda h: raduviroda.send_data(h, THREE_COLUMNS),
    "add_column": lambda h: add_column(h, THREE_COLUMNS),
    "add_empty_columns": lambda h: add_empty_columns(h, THREE_COLUMNS),
}


@pytest.mark.parametrize("command, upload", [
    ("BeginModifyTable", "send_data of a DataFrame"),
    ("BeginModifyTable", "send_data of columns"),
    ("AddColumn", "send_data of a DataFrame"),
    ("AddColumn", "send_data of columns"),
    ("AddColumn", "add_column"),
    ("AddColumn", "add_empty_columns"),
])
def test_peer_goes_away_during_an_upload(peer, handle, command, upload):
    # It answers the first `command`, then goes before the next command reaches it.
    peer.script(command, ReplyThenGo(peer=True))
    with pytest.raises(SystemError) as raised:
        bounded(lambda: UPLOADS[upload](handle))
    assert str(raised.value) == TIMED_OUT
    with ScriptedPeer() as fresh:
        assert_works(fresh)
        assert_reports_lost(handle, fresh)


# The staged functions called on a handle whose peer went away after BeginModifyTable.
STAGED_AFTER_LOSS = {
    "add_column": (lambda h: add_column(h, THREE_COLUMNS), SystemError(LOST)),
    "add_empty_columns": (lambda h: add_empty_columns(h, THREE_COLUMNS), SystemError(LOST)),
    "write_values_to_column": (lambda h: write_values(h, [1], "a", 0), SystemError(LOST)),
    "end_modify": (lambda h: end_modify(h, 2, False), RuntimeWarning(UPLOAD_LOST)),
    "end_modify abort": (lambda h: end_modify(h, 2, True), RuntimeWarning(UPLOAD_LOST)),
    "begin_modify": (lambda h: begin_modify(h, 2), SystemError(UPLOAD_LOST)),
}


@pytest.mark.parametrize("step", list(STAGED_AFTER_LOSS))
def test_staged_upload_after_the_peer_went_away(peer, handle, step):
    call, expected = STAGED_AFTER_LOSS[step]
    peer.script("BeginModifyTable", ReplyThenGo(peer=True))
    assert bounded(lambda: begin_modify(handle, 2)) is None
    wait_closed(handle)
    with pytest.raises(type(expected)) as raised:
        bounded(lambda: call(handle))
    assert raised.value.args == expected.args
    with ScriptedPeer() as fresh:
        assert_works(fresh)


@pytest.mark.parametrize("command", ["BeginModifyTable", "AddColumn"])
def test_peer_drops_the_connection_during_an_upload(peer, handle, command):
    # The peer still listens, so the next command may go out on a new connection before the
    # end of the old one is seen: the upload then either fails with the documented error or
    # goes on there. Either way no column is lost, sent twice or sent after the failure.
    peer.script(command, ReplyThenGo(peer=False))
    try:
        bounded(lambda: raduviroda.send_data(handle, THREE_COLUMNS))
        failed = None
    except SystemError as error:
        failed = str(error)
    sent = [c for c in peer.commands if c.command_name() != "RegisterClient"]
    columns = [c.param["NameOfColumn"] for c in sent if c.command_name() == "AddColumn"]
    if failed is None:
        assert [c.command_name() for c in sent] == ["BeginModifyTable"] + ["AddColumn"] * 3 + [
            "EndModifyTable"]
        assert columns == ["a", "b", "c"]
        assert len({c.connection_id for c in sent}) == 2
    else:
        assert failed == TIMED_OUT
        assert columns == ["a", "b", "c"][:len(columns)]
        assert "EndModifyTable" not in [c.command_name() for c in sent]


# --- Garbage and replies that are not objects -----------------------------------------------

# A command, the reply that answers it well (Param, Data), what the call then returns, and the
# error it raises for any reply that is not a JSON object.
GARBAGE_CALLS = {
    "get_data": ("GetData", lambda h: raduviroda.get_data(h, "", False),
                 ({"Success": True}, {"GetDataResponse": [{"name": "a", "data": [1]}]}),
                 [{"name": "a", "data": [1]}], "Unable to parse response"),
    "get_view_properties": ("GetViewProperties", raduviroda.get_view_properties,
                            ({"Success": True}, {"Views": []}), {"Views": []},
                            "GetData on Response failed"),
    "get_classification": ("GetClassification", lambda h: raduviroda.get_classification(h, "c"),
                           ({"Name": "c"}, {"c": ["x", None]}), ["x", None],
                           "Response could not be parsed properly."),
    "get_selection": ("GetSelection", lambda h: raduviroda.get_selection(h, "Outliers"),
                      ({"Name": "Outliers"}, {"Outliers": [True]}), [True],
                      "Unable to parse response: Invalid Response received"),
    "set_selection": ("SetSelection", lambda h: raduviroda.set_selection(h, [True], "", ""),
                      ({"Success": True}, {}), None, "GetParam on Response failed"),
    "send_data at BeginModifyTable": ("BeginModifyTable",
                                      lambda h: raduviroda.send_data(h, THREE_COLUMNS),
                                      ({"Success": True}, {}), None, INVALID_REPLY),
    "send_data at AddColumn": ("AddColumn", lambda h: raduviroda.send_data(h, THREE_COLUMNS),
                               ({"Success": True}, {}), None, INVALID_REPLY),
    "add_column": ("AddColumn", lambda h: add_column(h, THREE_COLUMNS), ({"Success": True}, {}),
                   None, INVALID_REPLY),
    "send_command": ("RunScriptCommand", lambda h: experimental.send_command(h, "RowCount"),
                     ({"Success": True}, {"Result": "[3]"}), [3],
                     "Unable to parse response: Missing data"),
    # get_image gives Height, Width, Channels and PixelBuffer as the reply has them.
    "get_image": ("GetImage", lambda h: list(raduviroda.get_image(h, "Map", {})),
                  ({"Success": True, "Height": 1, "Width": 1, "Channels": 4},
                   {"PixelBuffer": "AAAA/w=="}),
                  [1, 1, 4, "AAAA/w=="], "GetParam on Response failed"),
    "connect": ("RegisterClient", None, ({"Success": True}, {}), None, INVALID_REPLY),
}


# Each payload is the good reply spoilt in one way, so that a reader too lenient about it would
# return the good result and fail the test.
PAYLOADS = {
    "the good reply": lambda good: json.dumps(good),
    "not JSON": lambda good: json.dumps(good)[:-1],
    "invalid UTF-8": lambda good: json.dumps(good).encode().replace(
        json.dumps(good["JsonCommand"][0]).encode(), b'{"Name": "\xff"}'),
    "NUL and more": lambda good: json.dumps(good).encode() + b"\x00 trailing text",
    "a list": lambda good: json.dumps([good]),
    "a number": lambda good: "42",
    "a string": lambda good: json.dumps(json.dumps(good)),
    "null": lambda good: "null",
}


@pytest.mark.parametrize("payload", list(PAYLOADS))
@pytest.mark.parametrize("case", list(GARBAGE_CALLS))
def test_reply_that_is_not_a_json_object(peer, handle, case, payload):
    command, call, (param, data), good_result, error = GARBAGE_CALLS[case]
    peer.script(command, Raw(PAYLOADS[payload](_envelope(command, param, data))))
    if call is None:  # connect: a handle, or the error
        call = lambda h: raduviroda.connect(peer.address, peer.port)  # noqa: E731
    if payload == "the good reply":
        result = bounded(lambda: call(handle))
        if command == "RegisterClient":
            assert result._port == peer.port
        else:
            assert result == good_result
    else:
        with pytest.raises(SystemError) as raised:
            bounded(lambda: call(handle))
        assert str(raised.value) == error
    # The stream is still in step: the next command gets its own reply.
    peer.script("GetFilter", Reply({}, {"GetFilterResponse": [False, True]}))
    assert bounded(lambda: raduviroda.get_filter(handle)) == [False, True]


# --- Late replies ----------------------------------------------------------------------------

# A command whose reply comes only after its time-out; the same command again, which gets, just
# before its own reply, the late reply to the first. Both replies are good ones, so a command
# that took the late reply would return the wrong result. The time-out is the default, made short
# in a fresh interpreter (OrvPy.MAX_TIMEOUT takes effect at the first start through the launcher
# service).
LATE = {
    "get_filter": ("GetFilter", "raduviroda.get_filter(h)",
                   ({}, {"GetFilterResponse": [False]}), ({}, {"GetFilterResponse": [True, True]}),
                   repr(raduviroda.ReplyTimeout(TIMED_OUT)), [True, True]),
    "get_selection": ("GetSelection", "raduviroda.get_selection(h, 'c')",
                      ({"Name": "c"}, {"c": [False]}), ({"Name": "c"}, {"c": [True, True]}),
                      repr(raduviroda.ReplyTimeout(TIMED_OUT)), [True, True]),
    "get_classification": ("GetClassification", "raduviroda.get_classification(h, 'c')",
                           ({"Name": "c"}, {"c": ["late"]}), ({"Name": "c"}, {"c": ["own"]}),
                           repr(raduviroda.InvalidReply("Response could not be parsed properly.")),
                           ["own"]),
    "get_columns": ("GetColumnNames", "raduviroda.get_columns(h, False, False)",
                    ({}, {"ColumnNames": ["late"]}), ({}, {"ColumnNames": ["own"]}),
                    repr(raduviroda.ReplyTimeout(TIMED_OUT)), ["own"]),
    "set_selection": ("SetSelection", "raduviroda.set_selection(h, [True], '', '')",
                      ({"Success": False, "ErrorMessage": "late"}, {}), ({"Success": True}, {}),
                      repr(raduviroda.ReplyTimeout(TIMED_OUT)), None),
    "send_command": ("RunScriptCommand", "experimental.send_command(h, 'RowCount')",
                     ({"Success": True}, {"Result": "1"}), ({"Success": True}, {"Result": "2"}),
                     repr(raduviroda.ReplyTimeout(TIMED_OUT)), 2),
    "send_data": ("BeginModifyTable", "raduviroda.send_data(h, [{'name': 'a', 'data': [1]}])",
                  ({"Success": False, "ErrorMessage": "late"}, {}), ({"Success": True}, {}),
                  repr(raduviroda.ReplyTimeout(TIMED_OUT)), None),
    "begin_modify": ("BeginModifyTable", "begin_modify(h, 1)",
                     ({"Success": False, "ErrorMessage": "late"}, {}), ({"Success": True}, {}),
                     repr(raduviroda.ConnectionLost(UPLOAD_LOST)), None),
    "add_column": ("AddColumn", "add_column(h, [{'name': 'a', 'data': [1]}])",
                   ({"Success": False, "ErrorMessage": "late"}, {}), ({"Success": True}, {}),
                   repr(raduviroda.ReplyTimeout(TIMED_OUT)), None),
    "connect": ("RegisterClient", "raduviroda.connect(peer.address, peer.port)._port > 0",
                ({"Success": False, "ErrorMessage": "late"}, {}), ({"Success": True}, {}),
                repr(raduviroda.ReplyTimeout(TIMED_OUT)), True),
}

LATE_CHILD = """
    import json, raduviroda
    import raduviroda.experimental as experimental
    from raduviroda.OrvPy import OrvPy
    from support.scripted_peer import REPLY_PREFIX, Action, NoReply, Reply, ScriptedPeer

    begin_modify = getattr(raduviroda, "__vov_send_data_begin_modify")
    add_column = getattr(raduviroda, "__vov_send_data_add_column")

    class LateThenOwn(Action):
        # The late reply to the previous command of this name, then this command's own.
        def __init__(self, late, own):
            self.late, self.own = late, own

        def run(self, peer, command):
            previous = [c for c in peer.commands if c.command_name() == command.command_name()]
            Reply(*self.late, name=REPLY_PREFIX + previous[-2].message_id).run(peer, command)
            Reply(*self.own).run(peer, command)

    def outcome(code):
        try:
            return eval(code)
        except Exception as error:
            return repr(error)

    OrvPy.MAX_TIMEOUT = 300
    raduviroda.start_orvalith(local_orvalith=False).close()
    with ScriptedPeer() as peer:
        h = raduviroda.connect(peer.address, peer.port)
        for case, (command, code, late, own) in {cases!r}.items():
            peer.script(command, NoReply(), LateThenOwn(late, own))
            first = outcome(code)
            print(json.dumps([case, first, outcome(code)]), flush=True)
"""


@pytest.fixture(scope="module")
def late_outcomes(tmp_path_factory):
    """Runs every LATE case in one fresh interpreter; the first and second outcome of each."""
    if EMULATOR is None:  # pragma: no cover - the package was built without it
        pytest.skip("the launcher service is not installed with the package")
    # The service's port file goes to a Documents folder of this test's own (POSIX; Windows
    # keeps to the user's, where the child finds it just the same).
    env = {"XDG_DOCUMENTS_DIR": str(tmp_path_factory.mktemp("documents"))}
    starter = subprocess.Popen([raduviroda.emulator.starter_path()], env=child_env(**env),
                               stdout=subprocess.PIPE, text=True)
    try:
        line = starter.stdout.readline()
        assert line.startswith("OrvalithStarter listening on 127.0.0.1:"), line
        cases = {name: case[:4] for name, case in LATE.items()}
        result = run_python(LATE_CHILD.format(cases=cases), env=env, timeout=60)
    finally:
        starter.terminate()
        starter.wait(10)
    outcomes = {}
    for line in result.stdout.splitlines():
        if line.startswith("["):
            case, first, second = json.loads(line)
            outcomes[case] = (first, second)
    assert outcomes, result.stdout + result.stderr
    return outcomes


@pytest.mark.parametrize("case", list(LATE))
def test_late_reply_is_not_taken_by_the_next_command(late_outcomes, case):
    *_, first, second = LATE[case]
    assert late_outcomes.get(case) == (first, second)


# --- An instance back on the same port ----------------------------------------------------


def test_instance_back_on_the_same_port():
    # Each round: a peer on the same port, a connect to it, then the peer goes. Every earlier
    # handle reports the lost connection and never reaches a later peer; the latest one is
    # marked closed in its turn.
    peers, handles = [], []
    try:
        for _ in range(3):
            peer = ScriptedPeer(peers[0].port if peers else 0).start()
            peers.append(peer)
            for old in handles:
                assert_reports_lost(old, peer)
            handle = assert_works(peer)
            assert names(peer) == ["RegisterClient", "GetFilter"]
            peer.stop()
            wait_closed(handle)
            handles.append(handle)
    finally:
        for peer in peers:
            peer.stop()


# --- The emulator killed --------------------------------------------------------------------


def unread_bytes(port):
    """Bytes waiting unread on the established loopback sockets whose local port is `port`."""
    total = 0
    with open("/proc/net/tcp") as table:
        for line in table.read().splitlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
                total += int(fields[4].split(":")[1], 16)
    return total


def stop(pid):
    """Stops the process and returns once every thread of it has stopped: a signal takes effect
    a moment after kill() returns, and a command that came in that moment would be read."""
    os.kill(pid, signal.SIGSTOP)

    def all_stopped():
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                    return False
        return True

    wait_until(all_stopped, "the emulator to stop")


@pytest.fixture
def frozen(orv):
    """The emulator's process id; the process is stopped (SIGSTOP) and killed at the end."""
    if sys.platform == "win32" or not os.path.exists("/proc/net/tcp"):
        pytest.skip("needs /proc/net/tcp to see a command arrive at a stopped process, and "
                    "signals to stop it; Windows shows no socket's unread bytes")
    pid = emulator_info(orv)["Pid"]
    try:
        yield pid
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


WAITING_COMMANDS = {
    "get_data": lambda h: raduviroda.get_data(h, "", False),
    "get_filter": raduviroda.get_filter,
    "save_session": lambda h: experimental.save_session(h, "/nonexistent/s.orv", "Embedded"),
    "get_image": lambda h: h.get_image("Histogram"),
}


@pytest.mark.parametrize("case", list(WAITING_COMMANDS))
def test_emulator_killed_while_a_command_waits(orv, frozen, case):
    stop(frozen)
    call = Background(lambda: WAITING_COMMANDS[case](orv))
    # The stopped emulator cannot answer: once the command sits in its socket, it waits.
    wait_until(lambda: unread_bytes(orv._port) > 0, "the command to reach the emulator")
    os.kill(frozen, signal.SIGKILL)
    with pytest.raises(SystemError) as raised:
        call.outcome()
    assert str(raised.value) == TIMED_OUT
    assert_reports_lost(orv)


def test_emulator_killed_during_an_upload(orv, frozen, monkeypatch):
    rows = 200_000
    table = pd.DataFrame({"x": np.arange(rows, dtype=float), "y": np.linspace(0, 1, rows),
                          "z": np.arange(rows, dtype=float) * 2})

    class Progress:
        """Stops the emulator at the first progress line: BeginModifyTable was answered and
        the first AddColumn is about to be written."""

        stopped = False

        def write(self, text):
            if not self.stopped:
                stop(frozen)
                self.stopped = True
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", Progress())
    upload = Background(lambda: orv.send_data(table))
    wait_until(lambda: unread_bytes(orv._port) > 0, "the first column to reach the emulator")
    os.kill(frozen, signal.SIGKILL)
    with pytest.raises(SystemError) as raised:
        upload.outcome()
    assert str(raised.value) == TIMED_OUT
    monkeypatch.undo()
    assert_reports_lost(orv)
