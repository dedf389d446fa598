import datetime
import decimal
import enum
import importlib
import io
import json
import uuid

import numpy as np
import pandas as pd
import pytest

from raduviroda.CustomJsonEncoder import CustomJsonEncoder

# By module name: the package may export the class under the module's name.
encoder_module = importlib.import_module("raduviroda.CustomJsonEncoder")

NAN = float("nan")
INF = float("inf")

BACKENDS = [
    "json",
    pytest.param(
        "orjson",
        marks=pytest.mark.skipif(encoder_module._orjson is None, reason="orjson is not installed"),
    ),
]


@pytest.fixture(params=BACKENDS)
def backend(request):
    encoder_module.set_backend(request.param)
    yield request.param
    encoder_module.set_backend("auto")


@pytest.fixture
def standard_calls(monkeypatch):
    """Counts the encodings that went through the standard-library path."""
    calls = []
    original = CustomJsonEncoder._encode_standard

    def spy(self, o):
        calls.append(o)
        return original(self, o)

    monkeypatch.setattr(CustomJsonEncoder, "_encode_standard", spy)
    return calls


def dumps(value, **kwargs):
    return json.dumps(value, cls=CustomJsonEncoder, **kwargs)


def reject_constant(token):
    raise AssertionError(f"bare {token} in the output")


def assert_json(text, expected):
    # Re-dumping the parsed value exposes key order and int/float/bool
    # differences that == would let pass.
    assert json.dumps(json.loads(text, parse_constant=reject_constant)) == json.dumps(expected)


def f32(x):
    return float(np.float32(x))


class Colour(enum.Enum):
    RED = "red"


DT_NS = np.array(
    ["2024-02-29T13:45:30.999999999", "NaT", "1969-12-31T23:59:59.5"], dtype="datetime64[ns]"
)
LOOKALIKES = ["NaN", "Infinity", "-Infinity", "[NaN, -Infinity]", 'q"NaN\\', "\\"]

CASES = [
    # plain Python values, non-finite floats, key order
    ({"z": 1, "a": [1.5, "x", None, True], "m": {"y": 2, "b": 3}},
     {"z": 1, "a": [1.5, "x", None, True], "m": {"y": 2, "b": 3}}),
    ([1.0, NAN, INF, -INF, (2, NAN)], [1.0, None, None, None, [2, None]]),
    (NAN, None),
    ({1: "int", 2.5: "float", None: "none", False: "bool"},
     {"1": "int", "2.5": "float", "null": "none", "false": "bool"}),
    # text that looks like the non-finite tokens stays text
    ({"NaN": NAN, "s": LOOKALIKES, "v": -INF}, {"NaN": None, "s": LOOKALIKES, "v": None}),
    ("NaN", "NaN"),
    (["caf\u00e9 \u2603", "\U0001f600"], ["caf\u00e9 \u2603", "\U0001f600"]),
    # numpy scalars
    ([np.int64(7), np.int8(-3), np.uint64(2**64 - 1), np.bool_(True), np.bool_(False)],
     [7, -3, 2**64 - 1, True, False]),
    ([np.float64(2.5), np.float32(1.1), np.float16(0.1), np.longdouble(0.5)],
     [2.5, f32(1.1), float(np.float16(0.1)), 0.5]),
    ([np.float64(NAN), np.float32(INF), np.float16(-INF)], [None, None, None]),
    # numpy arrays
    (np.array([1, 2, 3], dtype=np.int64), [1, 2, 3]),
    (np.array([255, 0], dtype=np.uint8), [255, 0]),
    (np.array([True, False]), [True, False]),
    (np.array([0.5, NAN, INF, -INF]), [0.5, None, None, None]),
    (np.array([1.1, NAN], dtype=np.float32), [f32(1.1), None]),
    (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
    (np.array([[0.5, NAN], [INF, 2.0]]), [[0.5, None], [None, 2.0]]),
    (np.arange(6.0)[::2], [0.0, 2.0, 4.0]),
    (np.arange(6.0).reshape(2, 3).T, [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]),
    (np.array([1.5, NAN], dtype=">f8"), [1.5, None]),
    (np.array(2.5), 2.5),
    (np.array([], dtype=float), []),
    (np.array([0.5], dtype=np.longdouble), [0.5]),
    (np.array(["a", "NaN"]), ["a", "NaN"]),
    (np.array([1, "a", None, NAN, pd.Timestamp("2024-01-02"), pd.NA, np.int64(4)], dtype=object),
     [1, "a", None, None, "2024-01-02 00:00:00", None, 4]),
    # dates and times
    (datetime.date(2024, 1, 5), "2024-01-05 00:00:00"),
    (datetime.datetime(2024, 1, 5, 6, 7, 8, 999999), "2024-01-05 06:07:08"),
    (datetime.datetime(999, 12, 31, 23, 59, 59), "0999-12-31 23:59:59"),
    (datetime.datetime(2024, 1, 5, 6, 7, 8, tzinfo=datetime.timezone(datetime.timedelta(hours=5))),
     "2024-01-05 06:07:08"),
    (pd.Timestamp("2024-03-01 12:00:00.999999999"), "2024-03-01 12:00:00"),
    (pd.Timestamp("2024-03-01 12:00:00", tz="Europe/Berlin"), "2024-03-01 12:00:00"),
    ([pd.NaT, pd.NA, np.datetime64("NaT"), np.datetime64("NaT", "ns")], [None, None, None, None]),
    (np.datetime64("2024-02-29T13:45:30.5"), "2024-02-29 13:45:30"),
    (np.datetime64("2024-02-29"), "2024-02-29 00:00:00"),
    (DT_NS, ["2024-02-29 13:45:30", None, "1969-12-31 23:59:59"]),
    (np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[D]"),
     ["2024-01-01 00:00:00", "2024-01-02 00:00:00"]),
    (DT_NS.reshape(3, 1), [["2024-02-29 13:45:30"], [None], ["1969-12-31 23:59:59"]]),
    # The whole-array date formatting, at the ends of the four-digit years and beyond them.
    (np.array(["0001-01-01", "1600-02-29T23:59:59", "9999-12-31T23:59:59", "NaT"],
              dtype="datetime64[s]"),
     ["0001-01-01 00:00:00", "1600-02-29 23:59:59", "9999-12-31 23:59:59", None]),
    (np.array(["10000-01-01", "1999-12-31"], dtype="datetime64[D]"),
     ["10000-01-01 00:00:00", "1999-12-31 00:00:00"]),
    (np.array(["NaT", "NaT"], dtype="datetime64[ns]"), [None, None]),
    # pandas
    (pd.Series([1.5, NAN, 3.0]), [1.5, None, 3.0]),
    (pd.Series([1, None, 2**62], dtype="Int64"), [1, None, 2**62]),
    (pd.Series([0.5, None], dtype="Float64"), [0.5, None]),
    (pd.Series([True, None], dtype="boolean"), [True, None]),
    (pd.Series(DT_NS), ["2024-02-29 13:45:30", None, "1969-12-31 23:59:59"]),
    (pd.Series(pd.to_datetime(["2024-07-01 09:30", None]).tz_localize("America/New_York")),
     ["2024-07-01 09:30:00", None]),
    (pd.Series(["a", None, "NaN"]), ["a", None, "NaN"]),
    (pd.Series(["a", None], dtype=object), ["a", None]),
    (pd.Series(["b", None, "a"], dtype="category"), ["b", None, "a"]),
    (pd.DatetimeIndex(["2024-01-01 01:02:03", None]), ["2024-01-01 01:02:03", None]),
    (pd.array([3, None], dtype="Int64"), [3, None]),
    # others the backends write alike
    ([Colour.RED, uuid.UUID(int=5)], ["red", "00000000-0000-0000-0000-000000000005"]),
    # a command envelope as the native module builds it
    ({"JsonCommand": [
        {"Name": "AddColumn"},
        {"Param": {"MessageID": "1718000000000", "NameOfColumn": "NaN", "TypeOfColumn": "Float"}},
        {"Data": {
            "NaN": np.array([1.5, NAN]), "when": pd.Series(DT_NS[:2]), "n": [np.int64(1), None],
        }},
    ]},
     {"JsonCommand": [
         {"Name": "AddColumn"},
         {"Param": {"MessageID": "1718000000000", "NameOfColumn": "NaN", "TypeOfColumn": "Float"}},
         {"Data": {"NaN": [1.5, None], "when": ["2024-02-29 13:45:30", None], "n": [1, None]}},
     ]}),
]

# Values orjson cannot write; the standard path has to take over.
FALLBACK_CASES = [
    (2**70, 2**70),
    ({"n": [-(2**64), NAN]}, {"n": [-(2**64), None]}),
    ("\ud800", "\ud800"),
    ({"k": [1.5, "\udfff"]}, {"k": [1.5, "\udfff"]}),
]


@pytest.mark.parametrize(("value", "expected"), CASES + FALLBACK_CASES)
def test_values(backend, value, expected):
    assert_json(dumps(value), expected)


@pytest.mark.skipif(encoder_module._orjson is None, reason="orjson is not installed")
def test_orjson_backend_leaves_orjson_only_for_values_it_cannot_write(standard_calls):
    encoder_module.set_backend("orjson")
    try:
        text = dumps([value for value, _ in CASES])
        assert standard_calls == []
        assert text.startswith('[{"z":1,')  # orjson's compact layout
        for value, _ in FALLBACK_CASES:
            standard_calls.clear()
            dumps(value)
            assert len(standard_calls) == 1
    finally:
        encoder_module.set_backend("auto")


@pytest.mark.parametrize(
    ("value", "type_name"),
    [
        ({1, 2}, "set"),
        (decimal.Decimal("1.5"), "Decimal"),
        (b"ab", "bytes"),
        (object(), "object"),
        (1 + 2j, "complex"),
        (np.complex128(1j), "complex128"),
        (np.array([1j]), "complex"),
        (np.timedelta64(1, "s"), "timedelta64"),
        (np.array([1, 2], dtype="timedelta64[s]"), "ndarray with dtype timedelta64"),
        (datetime.timedelta(seconds=1), "timedelta"),
        (datetime.time(1, 2), "time"),
        (pd.DataFrame({"a": [1]}), "DataFrame"),
        ({"ok": [1, 2], "bad": [frozenset()]}, "frozenset"),
    ],
)
def test_unsupported_types_raise_type_error_naming_the_type(backend, value, type_name):
    message = f"Object of type {type_name}.* is not JSON serializable by raduviroda's encoder"
    with pytest.raises(TypeError, match=message):
        dumps(value)


def test_non_finite_become_null_with_indent_and_json_dump(backend):
    value = {"x": [NAN, "NaN", -INF], "t": datetime.date(2024, 1, 1)}
    expected = {"x": [None, "NaN", None], "t": "2024-01-01 00:00:00"}
    text = dumps(value, indent=2)
    assert "\n  " in text
    assert_json(text, expected)
    stream = io.StringIO()
    json.dump(value, stream, cls=CustomJsonEncoder)
    assert_json(stream.getvalue(), expected)


def test_standard_backend_keeps_the_default_json_layout():
    encoder_module.set_backend("json")
    try:
        envelope = {"JsonCommand": [{"Name": "Close"}, {"Param": {}}, {"Data": {}}], "u": "\u00e9"}
        text = dumps(envelope)
    finally:
        encoder_module.set_backend("auto")
    assert text == (
        '{"JsonCommand": [{"Name": "Close"}, {"Param": {}}, {"Data": {}}], "u": "\\u00e9"}'
    )


def test_backend_selection(monkeypatch):
    with pytest.raises(ValueError, match="auto, orjson, json"):
        encoder_module.set_backend("ujson")
    monkeypatch.setattr(encoder_module, "_orjson", None)
    assert encoder_module.get_backend() == "json"
    with pytest.raises(ImportError, match="orjson"):
        encoder_module.set_backend("orjson")
    assert dumps([NAN, np.array([1.5])]) == "[null, [1.5]]"
