"""OrvPy's table methods read replies in C++ straight into arrays (raduviroda._native).

Whatever the reply, the result must be what the ordinary path (the module function, then
raduviroda._frames) makes of the same reply: equal frames with equal dtypes and bit-identical
floats, or the same error. Each case also states which way the reply is expected to go
("arrays": read in C++; "python": declined and read the ordinary way), so that a reader that
silently declines everything cannot pass.
"""

import datetime
import json
import queue
import random
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest
from support.children import CTRL_C_PRELUDE, child_env, press_ctrl_c, python_command
from support.emulator_client import EMULATOR
from support.scripted_peer import (
    HEADER,
    KIND_MESSAGE,
    MAGIC,
    REPLY_PREFIX,
    VERSION,
    Action,
    Raw,
)

import raduviroda
from raduviroda import _native
from raduviroda._frames import classification_to_frame, columns_to_frame, view_data_to_frame

DATE_FORMAT = "%Y-%m-%d %H:%M:%S"


def envelope(data, param=None) -> str:
    param = {"Success": True} if param is None else param
    return json.dumps({"JsonCommand": [{"Name": "x"}, {"Param": param}, {"Data": data}]})


def table_reply(columns, **dumps) -> str:
    return json.dumps({"JsonCommand": [{"Name": "GetData"}, {"Param": {"Success": True}},
                                       {"Data": {"GetDataResponse": columns}}]}, **dumps)


def raw_table(column_json: str) -> str:
    """A GetData reply whose column list is given as JSON text, for tokens json.dumps never
    writes."""
    return ('{"JsonCommand": [{"Name": "GetData"}, {"Param": {"Success": true}}, '
            '{"Data": {"GetDataResponse": ' + column_json + '}}]}')


def generated_columns(rows: int, seed: int) -> list:
    """Every type the reader takes, nulls everywhere (a fifth of the values), numbers from the
    whole range of float64 and integers, text with escapes and non-ASCII."""
    rng = random.Random(seed)

    def maybe(value):
        return None if rng.random() < 0.2 else value

    def number():
        return rng.choice([
            rng.uniform(-1e6, 1e6), rng.random() * 10.0 ** rng.randint(-300, 300),
            rng.randint(-10**6, 10**6), 0.0, -0.0, 5e-324, 1.7976931348623157e308, 0.1,
        ])

    texts = ["", "plain", "é café", "日本語", "tab\there", 'quote " and \\ backslash',
             "emoji 😀", "nul \u0000 inside", "line\nbreak"]

    def date():
        return (f"{rng.randint(1678, 2261):04d}-{rng.randint(1, 12):02d}-"
                f"{rng.randint(1, 28):02d} {rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:"
                f"{rng.randint(0, 59):02d}")

    return [
        {"name": "number", "type": "Float", "data": [maybe(number()) for _ in range(rows)]},
        {"name": "text", "type": "String", "data": [maybe(rng.choice(texts)) for _ in range(rows)]},
        {"name": "flag", "type": "Bool", "data": [maybe(rng.random() < 0.5) for _ in range(rows)]},
        {"name": "when", "type": "Date", "data": [maybe(date()) for _ in range(rows)]},
        # Key order is the reply's: "type" after "data" must work as well.
        {"data": [maybe(number()) for _ in range(rows)], "name": "late type", "type": "Float"},
    ]


def route(call):
    """Which way a _native reader went: "arrays", "python", or "python" too when it raised
    (only the ordinary path raises)."""
    result = outcome(call)
    return "python" if isinstance(result, Exception) else result[0]


def outcome(call):
    try:
        return call()
    except Exception as error:  # compared with the other path's outcome
        return error


def assert_same(fast, ordinary):
    if isinstance(ordinary, Exception):
        assert type(fast) is type(ordinary), (fast, ordinary)
        assert str(fast) == str(ordinary)
        assert repr(fast.__cause__) == repr(ordinary.__cause__)
        return
    assert not isinstance(fast, Exception), fast
    pd.testing.assert_frame_equal(comparable(fast), comparable(ordinary), check_exact=True)
    for position in range(fast.shape[1]):
        mine, theirs = fast.iloc[:, position], ordinary.iloc[:, position]
        if mine.dtype == np.float64:  # bit for bit: -0.0 and the NaN pattern too
            assert np.array_equal(mine.to_numpy().view(np.uint64),
                                  theirs.to_numpy().view(np.uint64)), fast.columns[position]


def comparable(frame):
    """The frame with 1DCurve cells (pairs of arrays, which pandas cannot compare) as lists."""
    frame = frame.copy()
    for position in range(frame.shape[1]):
        values = frame.iloc[:, position]
        if values.dtype == object and any(isinstance(v, tuple) for v in values):
            frame.isetitem(position, pd.Series(
                [[list(part) for part in v] if isinstance(v, tuple) else v for v in values],
                dtype=object, index=frame.index))
    return frame


@pytest.fixture
def handle(peer):
    h = raduviroda.connect(peer.address, peer.port)
    peer.wait_for_commands(1)
    return h


def compare_get_data(peer, handle, text, expected_route):
    peer.set_default("GetData", Raw(text))
    assert route(lambda: _native.get_data(handle, "", False)) == expected_route
    fast = outcome(handle.get_data)
    assert_same(fast, outcome(lambda: columns_to_frame(raduviroda.get_data(handle, "", False))))
    return fast


def column(kind, data, name="c"):
    return {"name": name, "type": kind, "data": data}


DECODED = {
    "generated, escaped text": table_reply(generated_columns(400, 1)),
    "generated, UTF-8 text, indented": table_reply(generated_columns(400, 2), ensure_ascii=False,
                                                   indent=1),
    "empty table": table_reply([]),
    "no rows": table_reply([column(kind, [], kind) for kind in ("Float", "String", "Bool",
                                                                "Date")]),
    "only nulls": table_reply([column(kind, [None] * 3, kind) for kind in ("Float", "String",
                                                                           "Bool", "Date")]),
    "no nulls": table_reply([column("Bool", [True, False]), column("Float", [1.5, 2]),
                             column("Date", ["2020-01-01 00:00:00"] * 2)]),
    "duplicate names": table_reply([column("Float", [1.0]), column("String", ["a"]),
                                    column("Float", [2.0])]),
    # Dates just inside and just outside datetime64[ns] (1677-09-21 00:12:43.145224193 to
    # 2262-04-11 23:47:16.854775807), and the ends of the years 1 to 9999.
    "dates around the nanosecond range": table_reply([
        column("Date", [value, None], value) for value in (
            "1677-09-21 00:12:44", "1677-09-21 00:12:43", "2262-04-11 23:47:16",
            "2262-04-11 23:47:17", "0001-01-01 00:00:00", "9999-12-31 23:59:59",
            "2000-02-29 12:00:00")
    ]),
    "number tokens": raw_table(
        '[{"name": "n", "type": "Float", "data": [-0, 0, -0.0, 1E5, 1e-5, 0.1e1, 1E+2, '
        '123456789012345678901234567890, 2.2250738585072011e-308, 4.9e-324, '
        '9007199254740993, 0.30000000000000004, NaN, Infinity, -Infinity, null]}]'),
    "whitespace everywhere": raw_table(
        '[ {\n"name" : "w" ,\t"type" : "Float" , "data" : [ 1 ,\r\n2.5 , null ] } , '
        '{"name": "s", "type": "String", "data": [ "a" , null , "b\\u00e9" ]} ]'),
    "other keys ignored": raw_table(
        '[{"name": "x", "extra": [1, {"a": 2}], "type": "Bool", "data": [true, null]}]'),
}

DECLINED = {
    "1DCurve": table_reply([column("1DCurve", [[[0, 1], [2, 3]], None])]),
    "no type": table_reply([{"name": "c", "data": [1, "a", None]}]),
    "other type": table_reply([column("Integer", [1, 2])]),
    "text in a Float column": table_reply([column("Float", [1.0, "2.5"])]),
    "flag in a Float column": table_reply([column("Float", [1.0, True])]),
    "list in a Float column": table_reply([column("Float", [[1.0], [2.0]])]),
    "number in a Bool column": table_reply([column("Bool", [True, 1])]),
    "number in a String column": table_reply([column("String", ["a", 1])]),
    "ISO date with T": table_reply([column("Date", ["2020-01-01T10:00:00", None])]),
    "date only": table_reply([column("Date", ["2020-01-01"])]),
    "no such day": table_reply([column("Date", ["2021-02-29 00:00:00"])]),
    "number in a Date column": table_reply([column("Date", [1577836800])]),
    "columns of different lengths": table_reply([column("Float", [1.0]),
                                                 column("Float", [1.0, 2.0], "d")]),
    "name not text": table_reply([{"name": 3, "type": "Float", "data": [1.0]}]),
    "data not a list": table_reply([{"name": "c", "type": "Float", "data": 1.0}]),
    "table not a list": envelope({"GetDataResponse": {"name": "c"}}),
    "no table": envelope({}),
    "refused": envelope({}, {"Success": False, "ErrorMessage": "no selection 'Nowhere'"}),
    "not JSON": "{not json",
    "not an object": "[1, 2]",
    "overflowing number": raw_table('[{"name": "n", "type": "Float", "data": [1e400, 1]}]'),
    "underflowing number": raw_table('[{"name": "n", "type": "Float", "data": [1e-400]}]'),
    "Inf token": raw_table('[{"name": "n", "type": "Float", "data": [Inf]}]'),
    "trailing comma": raw_table('[{"name": "n", "type": "Float", "data": [1,]}]'),
    "leading zero": raw_table('[{"name": "n", "type": "Float", "data": [01]}]'),
    "data key twice": raw_table(
        '[{"name": "n", "type": "Float", "data": [1], "data": [2, 3]}]'),
    "table key twice": ('{"JsonCommand": [{"Name": "GetData"}, {"Param": {}}, {"Data": '
                        '{"GetDataResponse": [], "GetDataResponse": [{"name": "a", '
                        '"type": "Float", "data": [1]}]}}]}'),
    "lone surrogate": raw_table('[{"name": "s", "type": "String", "data": ["\\ud800"]}]'),
}


class TestGetData:
    @pytest.mark.parametrize("text", list(DECODED.values()), ids=list(DECODED))
    def test_read_in_arrays_as_the_ordinary_path_reads_it(self, peer, handle, text):
        compare_get_data(peer, handle, text, "arrays")

    @pytest.mark.parametrize("text", list(DECLINED.values()), ids=list(DECLINED))
    def test_declined_replies_keep_the_ordinary_result_and_error(self, peer, handle, text):
        compare_get_data(peer, handle, text, "python")

    def test_dates_keep_nanoseconds_only_when_all_fit(self, peer, handle):
        frame = compare_get_data(peer, handle, DECODED["dates around the nanosecond range"],
                                 "arrays")
        units = [np.datetime_data(dtype)[0] for dtype in frame.dtypes]
        assert units == ["ns", "us", "ns", "us", "us", "us", "ns"]
        assert frame.iloc[0, 5] == pd.Timestamp("9999-12-31 23:59:59")

    def test_large_table_spread_over_threads(self, peer, handle):
        # Enough rows for several pieces per column, so that the worker threads share them.
        columns = generated_columns(300_000, 3)
        frame = compare_get_data(peer, handle, table_reply(columns), "arrays")
        assert len(frame) == 300_000

    def test_module_function_still_returns_the_column_list(self, peer, handle):
        columns = generated_columns(50, 4)
        peer.set_default("GetData", Raw(table_reply(columns)))
        assert raduviroda.get_data(handle, "", False) == json.loads(table_reply(columns))[
            "JsonCommand"][2]["Data"]["GetDataResponse"]


class CutReply(Action):
    """Answers with a frame whose header announces ``announced`` payload bytes (None: the
    text's length) but carries only the first ``sent`` bytes of ``text``, then closes the
    connection: a reply that lies about its size, or one cut short."""

    def __init__(self, text: str, sent: int, announced=None) -> None:
        self.payload = text.encode()[:sent]
        self.announced = len(text.encode()) if announced is None else announced

    def run(self, peer, command) -> None:
        name = (REPLY_PREFIX + str(command.message_id)).encode()
        header = HEADER.pack(MAGIC, VERSION, KIND_MESSAGE, len(name), self.announced)
        peer._connections[command.connection_id].send(header + name + self.payload)
        peer.close_connection(command.connection_id)


LONG_TEXT = table_reply([column("Float", [1.5] * 1000, "f"), column("String", ["x" * (4 << 20)])])


class TestRepliesThatArriveBadly:
    """Replies read as they arrive: one that stops short must fail as the ordinary path fails,
    with memory for what arrived only."""

    @pytest.mark.parametrize("text, sent, announced", [
        (table_reply(generated_columns(2000, 6)), 30_000, None),
        (table_reply(generated_columns(2000, 6)), 30_000, (1 << 30) - 1),
        (table_reply(generated_columns(2000, 6)), 40, None),
        (LONG_TEXT, 3 << 20, (1 << 30) - 1),
    ], ids=["cut in the table", "a gigabyte announced", "cut in the envelope",
            "cut in a long text, a gigabyte announced"])
    def test_cut_reply_fails_as_the_ordinary_path_fails(self, peer, text, sent, announced):
        peer.set_default("GetData", CutReply(text, sent, announced))
        fast = outcome(lambda: _native.get_data(raduviroda.connect(peer.address, peer.port),
                                                "", False))
        ordinary = outcome(lambda: raduviroda.get_data(
            raduviroda.connect(peer.address, peer.port), "", False))
        assert isinstance(ordinary, raduviroda.ConnectionFailed), ordinary
        assert_same(fast, ordinary)

    def test_large_reply_declined_midway_is_asked_again(self, peer, handle):
        # Past what is kept of a reply's text: the 1DCurve column is declined after most of it
        # was read, so the reply is asked for again and read the ordinary way.
        curve = [[[0.5, 1.5, 2.5], [1.0, 2.0, 3.0]]] * 40_000
        text = table_reply([column("Float", [0.25] * 40_000, "f"), column("1DCurve", curve)])
        assert len(text) > 1 << 20
        before = len(peer.commands)
        compare_get_data(peer, handle, text, "python")
        get_data = [c for c in peer.commands[before:] if c.command_name() == "GetData"]
        # Twice for each of the two reads through _native (the first read is given up), once
        # for the module function's.
        assert len(get_data) == 5


class PausedReply(Action):
    """The first time: sends the first ``first`` bytes of ``text``'s reply frame, then waits for
    ``go`` before the rest, as a peer does whose large reply is slow to come. Later: the small
    ``after`` whole."""

    def __init__(self, text: str, first: int, after: str) -> None:
        self.payload = text.encode()
        self.first = first
        self.after = after
        self.started = threading.Event()
        self.go = threading.Event()

    def run(self, peer, command) -> None:
        if self.started.is_set():
            peer._reply(command, None, self.after)
            return
        name = (REPLY_PREFIX + str(command.message_id)).encode()
        frame = HEADER.pack(MAGIC, VERSION, KIND_MESSAGE, len(name), len(self.payload))
        frame += name + self.payload
        connection = peer._connections[command.connection_id]
        connection.send(frame[:self.first])
        self.started.set()
        self.go.wait(30)
        connection.send(frame[self.first:])


def test_ctrl_c_during_a_large_reply_ends_the_wait_and_keeps_the_handle(peer):
    # Ctrl-C while a large table arrives and its peer pauses: the call ends at once (not when
    # the rest comes, nor at the 30 s stall limit), and the same connection carries the next
    # call once the rest of the abandoned reply has come and been dropped.
    action = PausedReply(table_reply([column("Float", [0.25] * 400_000, "f")]), 1 << 20,
                         table_reply([column("Float", [1.5, 2.5, 3.5], "f")]))
    peer.set_default("GetData", action)
    code = CTRL_C_PRELUDE + textwrap.dedent(f"""
        from raduviroda.OrvPy import OrvPy
        arm_ctrl_c()
        orv = OrvPy.connect("127.0.0.1", {peer.port})
        try:
            orv.get_data()
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print("rows", len(orv.get_data()), flush=True)
    """)
    process = subprocess.Popen(python_command(code), env=child_env(), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines: queue.Queue = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in process.stdout],
                     daemon=True).start()

    def next_line(timeout):  # of ours: the banner that connecting prints is passed over
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return f"nothing within {timeout} s"
            if line.startswith(("interrupted", "finished", "rows")):
                return line

    try:
        assert action.started.wait(20)
        time.sleep(0.5)  # the first megabyte is taken in meanwhile
        press_ctrl_c(process)
        first = next_line(10)
        action.go.set()
        assert first == "interrupted\n"
        assert next_line(20) == "rows 3\n"
        process.wait(timeout=20)
    finally:
        action.go.set()
        process.kill()
        process.wait()
    assert process.returncode == 0, process.stderr.read()
    assert len({c.connection_id for c in peer.commands}) == 1, "the connection was kept"


class TestViewDataAndClassification:
    @pytest.mark.parametrize("param, data, expected_route", [
        ({"Success": True}, {"ViewName": "v", "Columns": generated_columns(200, 5)}, "arrays"),
        ({"Success": True}, {"ViewName": "v", "Columns": []}, "arrays"),
        ({"Success": True}, {"ViewName": "v", "Columns": [column("1DCurve", [None])]}, "python"),
        ({"Success": True}, {"ViewName": "v"}, "python"),
        ({"Success": False, "ErrorMessage": "no such view"}, {}, "python"),
        ({"Success": False}, {"Columns": []}, "python"),
        ({}, {"Columns": []}, "python"),
    ])
    def test_view_data(self, peer, handle, param, data, expected_route):
        peer.set_default("GetViewData", Raw(envelope(data, param)))
        assert route(lambda: _native.get_view_data(handle, "v")) == expected_route
        assert_same(outcome(lambda: handle.get_view_data("v")),
                    outcome(lambda: view_data_to_frame(raduviroda.get_view_data(handle, "v"))))

    @pytest.mark.parametrize("param, data, expected_route", [
        ({"Success": True, "Name": "site"}, {"site": ["north", None, "süd", "north"]}, "arrays"),
        ({"Success": True, "Name": "site"}, {"other": [1], "site": []}, "arrays"),
        ({"Success": True, "Name": "site"}, {"site": ["north", 3]}, "python"),
        ({"Success": True}, {"site": ["north"]}, "python"),
        ({"Success": False, "ErrorMessage": "not a classification", "Name": "x"}, {}, "python"),
    ])
    def test_classification(self, peer, handle, param, data, expected_route):
        peer.set_default("GetClassification", Raw(envelope(data, param)))
        assert route(lambda: _native.get_classification(handle, "site")) == expected_route
        assert_same(outcome(lambda: handle.get_classification("site")),
                    outcome(lambda: classification_to_frame(
                        "site", raduviroda.get_classification(handle, "site"))))


def expected_values(reply_column):
    """The values a null-aware table should hold for a reply column."""
    if reply_column["type"] == "Date":
        return [None if value is None else datetime.datetime.strptime(value, DATE_FORMAT)
                for value in reply_column["data"]]
    return list(reply_column["data"])


class TestBackends:
    COLUMNS = generated_columns(300, 6)

    def test_pyarrow(self, peer, handle):
        pa = pytest.importorskip("pyarrow")
        peer.set_default("GetData", Raw(table_reply(self.COLUMNS)))
        table = handle.get_data(backend="pyarrow")
        assert isinstance(table, pa.Table)
        assert table.column_names == [c["name"] for c in self.COLUMNS]
        assert [str(t) for t in table.schema.types] == [
            "double", "string", "bool", "timestamp[ns]", "double"]
        for position, reply_column in enumerate(self.COLUMNS):
            assert table.column(position).to_pylist() == expected_values(reply_column)

    def test_polars(self, peer, handle):
        pl = pytest.importorskip("polars")
        peer.set_default("GetData", Raw(table_reply(self.COLUMNS)))
        frame = handle.get_data(backend="polars")
        assert isinstance(frame, pl.DataFrame)
        assert frame.dtypes == [pl.Float64, pl.String, pl.Boolean, pl.Datetime("ns"),
                                pl.Float64]
        for reply_column in self.COLUMNS:
            assert frame[reply_column["name"]].to_list() == expected_values(reply_column)

    def test_duplicate_names(self, peer, handle):
        pytest.importorskip("polars")
        pa = pytest.importorskip("pyarrow")
        peer.set_default("GetData", Raw(DECODED["duplicate names"]))
        assert handle.get_data(backend="pyarrow").equals(pa.table(
            [pa.array([1.0]), pa.array(["a"]), pa.array([2.0])], names=["c", "c", "c"]))
        with pytest.raises(ValueError, match="more than one column named 'c'"):
            handle.get_data(backend="polars")

    @pytest.mark.parametrize("backend", ["pyarrow", "polars"])
    def test_declined_reply_goes_through_pandas(self, peer, handle, backend):
        pytest.importorskip(backend)
        peer.set_default("GetData", Raw(DECLINED["text in a Float column"]))
        result = handle.get_data(backend=backend)
        values = result.to_pydict() if backend == "pyarrow" else result.to_dict(as_series=False)
        assert values == {"c": [1.0, 2.5]}

    @pytest.mark.parametrize("backend, error, message", [
        ("arrow", ValueError, "unknown backend 'arrow'"),
        ("pyarrow", ImportError, "needs the package 'pyarrow'"),
        ("polars", ImportError, "needs the package 'polars'"),
    ])
    def test_unusable_backend_fails_before_sending(self, peer, handle, monkeypatch, backend,
                                                  error, message):
        monkeypatch.setitem(sys.modules, "pyarrow", None)  # an import of it fails
        monkeypatch.setitem(sys.modules, "polars", None)
        sent = len(peer.commands)
        with pytest.raises(error, match=message):
            handle.get_data(backend=backend)
        assert len(peer.commands) == sent


@pytest.mark.skipif(EMULATOR is None, reason="orvalith-emulator is not installed")
class TestAgainstTheEmulator:
    TABLE = pd.DataFrame({
        "power": [1.5, np.nan, -0.0, 1e-310, 4.0],
        "site": ["north", None, "süd", "日本", ""],
        "ok": [True, False, None, True, True],
        "time": pd.to_datetime(["2024-02-29 12:00:00", None, "1970-01-01 00:00:00",
                                "2262-04-11 23:47:16", "1677-09-21 00:12:44"]),
        "far": pd.array([np.datetime64("9999-12-31T23:59:59"), None,
                         np.datetime64("0001-01-01T00:00:00"), None, None],
                        dtype="datetime64[us]"),
    })

    def test_round_trip_and_focus(self, orv):
        orv.send_data(self.TABLE)
        for arguments in [("", False), ("", True)]:
            if arguments[1]:
                orv.set_selection([True, False, True, False, True])
            assert _native.get_data(orv, *arguments)[0] == "arrays"
            fast = orv.get_data(*arguments)
            assert_same(fast, columns_to_frame(raduviroda.get_data(orv, *arguments)))
        assert len(fast) == 3
        whole = orv.get_data()
        assert list(whole.dtypes.astype(str)) == ["float64", "object", "boolean",
                                                  "datetime64[ns]", "datetime64[us]"]
        assert whole["far"][0] == pd.Timestamp("9999-12-31 23:59:59")

    def test_refused_selection_keeps_its_error(self, orv):
        orv.send_data(self.TABLE)
        assert_same(outcome(lambda: orv.get_data(selectionName="Nowhere")),
                    outcome(lambda: columns_to_frame(
                        raduviroda.get_data(orv, "Nowhere", False))))

    def test_backends(self, orv):
        pa = pytest.importorskip("pyarrow")
        orv.send_data(self.TABLE)
        table = orv.get_data(backend="pyarrow")
        assert table.num_rows == 5
        assert table.column("power").null_count == 1
        assert table.column("far").type == pa.timestamp("us")
