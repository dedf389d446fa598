"""DataFrame -> upload column list: the type and the data shape chosen for every dtype, the
index and naming rules, the refusals, and what the encoder and the native upload make of the
result."""

import datetime
import decimal
import json
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import raduviroda
from raduviroda import CustomJsonEncoder as encoder_module
from raduviroda._columns import frame_to_columns

NAN = float("nan")
UTC_PLUS_2 = datetime.timezone(datetime.timedelta(hours=2))

BACKENDS = [
    "json",
    pytest.param(
        "orjson",
        marks=pytest.mark.skipif(encoder_module._orjson is None, reason="orjson is not installed"),
    ),
]


@pytest.fixture(params=BACKENDS)
def backend(request):
    previous = encoder_module._backend
    encoder_module.set_backend(request.param)
    yield request.param
    encoder_module.set_backend(previous)


def plain(data):
    """Column data as (container, values): arrays by dtype name with NaN as None, datetime64
    arrays (any unit) as text to the second with NaT as None, lists as they are. Text that
    pandas keeps in Arrow (its default storage when pyarrow is installed) comes as that array,
    which counts as a list here."""
    if hasattr(data, "__arrow_c_array__"):
        return "list", data.to_pylist()
    if isinstance(data, np.ndarray):
        if data.dtype.kind == "M":
            text = np.datetime_as_string(data.astype("datetime64[s]"), unit="s").tolist()
            return "datetime64", [None if t == "NaT" else t.replace("T", " ") for t in text]
        return data.dtype.name, [None if v != v else v for v in data.tolist()]
    return type(data).__name__, data


def nan_to_none(value):
    if isinstance(value, list):
        return [nan_to_none(v) for v in value]
    return None if value != value else value


# Python types a value of a list column may have, besides None.
LIST_VALUE_TYPES = {"Bool": (bool,), "String": (str,), "1DCurve": (list,)}


def assert_python_values(column):
    """List columns hold plain Python objects, never numpy scalars (np.True_ == True would
    hide them from ==) nor NaN standing in for a missing value."""
    data = column["data"]
    if not isinstance(data, list):
        return
    allowed = LIST_VALUE_TYPES[column["type"]]
    for value in data:
        assert value is None or type(value) in allowed, (column["name"], value)
        if column["type"] == "1DCurve" and value is not None:
            assert len(value) == 2
            assert all(type(v) is float for part in value for v in part), value


def one_column(values, **series_kwargs):
    (column,) = frame_to_columns(pd.DataFrame({"c": pd.Series(values, **series_kwargs)}))
    assert column["name"] == "c"
    return column


def _has_str_dtype():
    # The default text dtype of pandas 3 (a StringDtype with NaN as its missing value).
    try:
        return isinstance(pd.api.types.pandas_dtype("str"), pd.StringDtype)
    except TypeError:
        return False


needs_str_dtype = pytest.mark.skipif(not _has_str_dtype(), reason="pandas without the str dtype")

DT = datetime.datetime
D = datetime.date
# Cases whose conversion warns (tested on their own below).
LOSSY = pytest.mark.filterwarnings("ignore::RuntimeWarning")

# (values, Series keyword arguments) -> (type, container, plain values)
CASES = [
    # numbers
    pytest.param([1.5, NAN, 3.0], {}, ("Float", "float64", [1.5, None, 3.0]), id="float64"),
    pytest.param([1.5, NAN], {"dtype": "float32"}, ("Float", "float64", [1.5, None]),
                 id="float32"),
    pytest.param([1, -2, 3], {}, ("Float", "int64", [1, -2, 3]), id="int64"),
    pytest.param([1, -2], {"dtype": "int8"}, ("Float", "int64", [1, -2]), id="int8"),
    pytest.param([1, 65535], {"dtype": "uint16"}, ("Float", "int64", [1, 65535]), id="uint16"),
    pytest.param([1, 2], {"dtype": "uint64"}, ("Float", "int64", [1, 2]), id="uint64 small"),
    pytest.param([1, 2**64 - 1], {"dtype": "uint64"}, ("Float", "float64", [1.0, 2.0**64]),
                 id="uint64 beyond int64", marks=LOSSY),
    pytest.param([1, None, 3], {"dtype": "Int64"}, ("Float", "float64", [1.0, None, 3.0]),
                 id="Int64 with NA"),
    pytest.param([1, 2**62], {"dtype": "Int64"}, ("Float", "int64", [1, 2**62]),
                 id="Int64 without NA stays exact", marks=LOSSY),
    pytest.param([7, None], {"dtype": "UInt8"}, ("Float", "float64", [7.0, None]),
                 id="UInt8 with NA"),
    pytest.param([0.5, None], {"dtype": "Float64"}, ("Float", "float64", [0.5, None]),
                 id="Float64 with NA"),
    pytest.param([1, None, 2.5], {"dtype": object}, ("Float", "float64", [1.0, None, 2.5]),
                 id="object numbers"),
    # truth values
    pytest.param([True, False], {}, ("Bool", "bool", [True, False]), id="bool"),
    pytest.param([True, None, False], {"dtype": "boolean"}, ("Bool", "list", [True, None, False]),
                 id="boolean with NA"),
    pytest.param([True, False], {"dtype": "boolean"}, ("Bool", "list", [True, False]),
                 id="boolean without NA"),
    pytest.param([np.True_, None, False, NAN], {"dtype": object},
                 ("Bool", "list", [True, None, False, None]), id="object bools"),
    # text
    pytest.param(["a", None, NAN, pd.NA, "NaN"], {"dtype": object},
                 ("String", "list", ["a", None, None, None, "NaN"]), id="object text"),
    pytest.param(["a", None, "b"], {"dtype": "string"}, ("String", "list", ["a", None, "b"]),
                 id="string dtype"),
    pytest.param(["a", None, "b"], {"dtype": "str"}, ("String", "list", ["a", None, "b"]),
                 id="str dtype", marks=needs_str_dtype),
    pytest.param([None, NAN], {"dtype": object}, ("String", "list", [None, None]),
                 id="object, all missing"),
    pytest.param(["x", None, "y", "x"], {"dtype": "category"},
                 ("String", "list", ["x", None, "y", "x"]), id="category"),
    pytest.param([1.5, None, 2], {"dtype": "category"}, ("String", "list", ["1.5", None, "2.0"]),
                 id="category of numbers"),
    # dates
    pytest.param(["2020-01-01", None, "2020-01-03 04:05:06.7"], {"dtype": "datetime64[ns]"},
                 ("Date", "datetime64", ["2020-01-01 00:00:00", None, "2020-01-03 04:05:06"]),
                 id="datetime64[ns]", marks=LOSSY),
    pytest.param(np.array(["2020-01-01", "NaT"], dtype="datetime64[s]"), {},
                 ("Date", "datetime64", ["2020-01-01 00:00:00", None]), id="datetime64[s]"),
    pytest.param(pd.DatetimeIndex(["2020-06-01 12:00", None], tz="Europe/Berlin"), {},
                 ("Date", "datetime64", ["2020-06-01 10:00:00", None]), id="aware to UTC"),
    pytest.param([D(2020, 1, 1), None, NAN, D(9999, 12, 31), D(1, 1, 1)], {"dtype": object},
                 ("Date", "datetime64", ["2020-01-01 00:00:00", None, None,
                                         "9999-12-31 00:00:00", "0001-01-01 00:00:00"]),
                 id="object dates beyond nanosecond range"),
    pytest.param([DT(2021, 2, 3, 4, 5, 6), pd.Timestamp("2022-01-01 10:00"), D(2020, 1, 1),
                  pd.NaT], {"dtype": object},
                 ("Date", "datetime64", ["2021-02-03 04:05:06", "2022-01-01 10:00:00",
                                         "2020-01-01 00:00:00", None]),
                 id="object datetimes, dates and Timestamps"),
    pytest.param([DT(2021, 2, 3, 4, 5, 6, tzinfo=UTC_PLUS_2), DT(2021, 2, 3, 4, 5, 6)],
                 {"dtype": object},
                 ("Date", "datetime64", ["2021-02-03 02:05:06", "2021-02-03 04:05:06"]),
                 id="object aware datetimes to UTC"),
    # curves
    pytest.param([[[0, 1, 2], [100, -10, 30]], None, ([5], [NAN]), NAN,
                  (np.array([0.5, 1.5]), np.array([1, 2], dtype=np.int32))], {"dtype": object},
                 ("1DCurve", "list", [[[0.0, 1.0, 2.0], [100.0, -10.0, 30.0]], None,
                                      [[5.0], [NAN]], None, [[0.5, 1.5], [1.0, 2.0]]]),
                 id="curves"),
    pytest.param([np.array([[0, 1], [2, 3]]), [[], []]], {"dtype": object},
                 ("1DCurve", "list", [[[0.0, 1.0], [2.0, 3.0]], [[], []]]),
                 id="curves as 2-row array and empty pair"),
]


@pytest.mark.parametrize("values, series_kwargs, expected", CASES)
def test_dtype_becomes_type_and_data(values, series_kwargs, expected):
    column = one_column(values, **series_kwargs)
    type_name, container, data = expected
    got = plain(column["data"])
    if type_name == "1DCurve":  # NaN != NaN inside the curves
        got, data = (got[0], nan_to_none(got[1])), nan_to_none(data)
    assert (column["type"], got) == (type_name, (container, data))
    assert_python_values(column)


UNSUPPORTED = [
    pytest.param(pd.to_timedelta([1, 2], unit="s"), "timedelta64", id="timedelta"),
    pytest.param(np.array([1 + 2j, 3j]), "complex128", id="complex"),
    pytest.param(pd.period_range("2020-01", periods=2, freq="M"), "period", id="period"),
    pytest.param(pd.interval_range(0, 2), "interval", id="interval"),
    pytest.param(pd.Series(["a", 1], dtype=object), "object", id="text and numbers"),
    pytest.param(pd.Series([b"a", b"b"], dtype=object), "object", id="bytes"),
    pytest.param(pd.Series([[1, 2, 3], [4, 5, 6]], dtype=object), "object",
                 id="flat lists are not curves"),
    pytest.param(pd.Series([[[0, 1], [2, 3]], "a"], dtype=object), "object",
                 id="curve and text"),
    pytest.param(pd.Series([[["a"], ["b"]]], dtype=object), "object",
                 id="curve of text"),
    pytest.param(pd.Series([{"a": 1}, None], dtype=object), "object", id="dicts"),
]


@pytest.mark.parametrize("values, dtype_text", UNSUPPORTED)
def test_unsupported_column_raises_naming_column_and_dtype(values, dtype_text):
    frame = pd.DataFrame({"ok": np.arange(len(values)), "Strange Column": values})
    with pytest.raises(raduviroda.InvalidValue, match="'Strange Column'") as raised:
        frame_to_columns(frame)
    assert dtype_text in str(raised.value)


def test_curves_of_unequal_length_are_refused():
    frame = pd.DataFrame({"curve": pd.Series([[[0, 1], [1, 2]], [[0, 1, 2], [1, 2]]])})
    with pytest.raises(raduviroda.InvalidValue, match=r"'curve'.* row 1 has 3 axis values but 2"):
        frame_to_columns(frame)



def arrow_series(values, arrow_type):
    pa = pytest.importorskip("pyarrow")
    return pd.Series(pd.array(values, dtype=pd.ArrowDtype(arrow_type(pa))))


# Arrow-backed columns (values, pyarrow type) -> (type, container, plain values)
ARROW_CASES = [
    pytest.param([DT(2020, 6, 1, 12), None], lambda pa: pa.timestamp("us", tz="Europe/Berlin"),
                 ("Date", "datetime64", ["2020-06-01 10:00:00", None]), id="timestamp with zone"),
    pytest.param([DT(1500, 1, 1, 1, 2, 3), None], lambda pa: pa.timestamp("s"),
                 ("Date", "datetime64", ["1500-01-01 01:02:03", None]), id="timestamp[s]"),
    pytest.param([DT(2262, 4, 11), None], lambda pa: pa.timestamp("ns"),
                 ("Date", "datetime64", ["2262-04-11 00:00:00", None]), id="timestamp[ns]"),
    pytest.param([D(9999, 12, 31), None, D(1, 1, 1)], lambda pa: pa.date32(),
                 ("Date", "datetime64", ["9999-12-31 00:00:00", None, "0001-01-01 00:00:00"]),
                 id="date32 of any year"),
    pytest.param([D(1969, 12, 31), None], lambda pa: pa.date64(),
                 ("Date", "datetime64", ["1969-12-31 00:00:00", None]), id="date64"),
    pytest.param([decimal.Decimal("1.25"), None], lambda pa: pa.decimal128(10, 2),
                 ("Float", "float64", [1.25, None]), id="decimal128"),
    pytest.param(["b", None, "a", "b"], lambda pa: pa.dictionary(pa.int8(), pa.string()),
                 ("String", "list", ["b", None, "a", "b"]), id="dictionary of text"),
    pytest.param([2, None], lambda pa: pa.dictionary(pa.int8(), pa.int64()),
                 ("String", "list", ["2", None]), id="dictionary of numbers"),
    pytest.param(["ü", None], lambda pa: pa.large_string(),
                 ("String", "list", ["ü", None]), id="large string"),
    pytest.param(["x", None], lambda pa: pa.string_view(),
                 ("String", "list", ["x", None]), id="string view"),
    pytest.param([None, None], lambda pa: pa.null(), ("String", "list", [None, None]),
                 id="null"),
    pytest.param([1, None], lambda pa: pa.int32(), ("Float", "float64", [1.0, None]),
                 id="int32 with null"),
    pytest.param([True, None], lambda pa: pa.bool_(), ("Bool", "list", [True, None]),
                 id="bool with null"),
]


@pytest.mark.parametrize("values, arrow_type, expected", ARROW_CASES)
def test_arrow_backed_column(values, arrow_type, expected):
    column = one_column(arrow_series(values, arrow_type))
    assert (column["type"], plain(column["data"])) == (expected[0], expected[1:])
    assert_python_values(column)


@pytest.mark.parametrize("arrow_type", [lambda pa: pa.binary(), lambda pa: pa.duration("s"),
                                        lambda pa: pa.list_(pa.int64())])
def test_arrow_backed_column_without_a_counterpart_is_refused(arrow_type):
    series = arrow_series([None, None], arrow_type)
    with pytest.raises(raduviroda.InvalidValue, match="'c' has dtype"):
        one_column(series)


SURROGATE_TEXT = b"caf\xe9".decode("utf-8", "surrogateescape")


class TestInvalidText:
    """Text no UTF-8 can carry is refused before anything is sent, naming column and row."""

    @pytest.mark.parametrize("values", [
        pd.Series(["ok", None, SURROGATE_TEXT], dtype=object),
        pd.Series(["ok", None, "\ud800 high"], dtype=object),
    ], ids=["lone low surrogate", "lone high surrogate"])
    def test_text_column(self, values):
        with pytest.raises(raduviroda.InvalidValue,
                           match=r"column 'c', row 2: .*not valid Unicode"):
            one_column(values)

    def test_category_label(self):
        labels = pd.Categorical.from_codes(
            [0, 1, 1], categories=pd.Index(["ok", SURROGATE_TEXT], dtype=object))
        with pytest.raises(ValueError, match=r"column 'c', row 1: .*U\+DCE9"):
            one_column(labels)

    def test_column_name(self):
        frame = pd.DataFrame([[1, 2]], columns=pd.Index(["fine", SURROGATE_TEXT], dtype=object))
        with pytest.raises(ValueError, match="column at position 1 .* not valid Unicode"):
            frame_to_columns(frame)


# A column that loses something on the way -> the warning's words (one warning per column).
LOSSES = [
    pytest.param(pd.Series([np.inf, 1.0, -np.inf]), "infinite values", id="float infinities"),
    pytest.param(pd.Series([np.inf, None], dtype="Float64"), "infinite values",
                 id="nullable float infinity"),
    pytest.param(pd.Series([2**53 + 1, 0]), "beyond 2\\*\\*53", id="int64 beyond 2**53"),
    pytest.param(pd.Series([-(2**60), None], dtype="Int64"), "beyond 2\\*\\*53",
                 id="Int64 with NA beyond 2**53"),
    pytest.param(pd.Series([2**64 - 1], dtype="uint64"), "beyond 2\\*\\*53", id="uint64"),
    pytest.param(pd.Series([2**60, 1.5], dtype=object), "beyond 2\\*\\*53",
                 id="object numbers"),
    pytest.param(pd.Series([decimal.Decimal("0.1000000000000000000001")], dtype=object),
                 "decimals with more digits", id="object decimal"),
    pytest.param(pd.to_datetime(["2020-01-01 00:00:00.5", None]).to_series(),
                 "fractions of a second", id="datetime64[ns]"),
    pytest.param(pd.Series([DT(2020, 1, 1, 0, 0, 0, 1)], dtype=object),
                 "fractions of a second", id="object datetime"),
]


@pytest.mark.parametrize("values, words", LOSSES)
def test_lossy_conversion_warns_once_naming_the_column(values, words):
    with pytest.warns(RuntimeWarning) as caught:
        one_column(values.reset_index(drop=True))
    assert len(caught) == 1
    assert str(caught[0].message).startswith("column 'c': ")
    assert re.search(words, str(caught[0].message))
    assert caught[0].filename == __file__  # attributed to the caller, not the package


@pytest.mark.parametrize("arrow_type, values", [
    (lambda pa: pa.decimal128(38, 20), [decimal.Decimal("0.12345678901234567890")]),
    (lambda pa: pa.timestamp("ms"), [DT(2020, 1, 1, 0, 0, 0, 1000)]),
])
def test_lossy_arrow_column_warns(arrow_type, values):
    series = arrow_series(values, arrow_type)
    with pytest.warns(RuntimeWarning, match="column 'c': "):
        one_column(series)


def test_nothing_lost_nothing_said():
    frame = pd.DataFrame({
        "f": [1.5, NAN], "i": [2**53, -(2**53)], "d": pd.to_datetime(["2020-01-01", None]),
        "o": pd.Series([decimal.Decimal("0.5"), None], dtype=object),
    })
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        frame_to_columns(frame)

def names(columns):
    return [column["name"] for column in columns]


class TestIndex:
    """An index that is not the default one travels as leading column(s)."""

    @pytest.mark.parametrize(
        "index, expected",
        [
            pytest.param(pd.RangeIndex(3), [], id="default"),
            pytest.param(pd.RangeIndex(1, 4), [("index", [1, 2, 3])], id="range from 1"),
            pytest.param(pd.RangeIndex(0, 6, 2), [("index", [0, 2, 4])], id="range step 2"),
            pytest.param(pd.RangeIndex(3, name="row"), [("row", [0, 1, 2])], id="named range"),
            pytest.param(pd.Index([0, 1, 2]), [("index", [0, 1, 2])],
                         id="integer index equal to the default"),
            pytest.param(pd.Index(["a", "b", "c"], name=7), [("7", ["a", "b", "c"])],
                         id="text index with a number as name"),
            pytest.param(pd.MultiIndex.from_arrays([["a", "a", "b"], [1, 2, 1]],
                                                   names=["k", None]),
                         [("k", ["a", "a", "b"]), ("level_1", [1, 2, 1])], id="MultiIndex"),
        ],
    )
    def test_index_columns(self, index, expected):
        frame = pd.DataFrame({"v": [1.5, 2.5, 3.5]}, index=index)
        columns = frame_to_columns(frame)
        assert names(columns) == [name for name, _ in expected] + ["v"]
        for column, (_, values) in zip(columns, expected):
            assert plain(column["data"])[1] == values

    def test_date_index_is_a_date_column(self):
        index = pd.DatetimeIndex(["2020-01-01 06:00", "2020-01-02"], tz="Asia/Tokyo", name="t")
        first = frame_to_columns(pd.DataFrame({"v": [1, 2]}, index=index))[0]
        assert first["name"] == "t" and first["type"] == "Date"
        assert plain(first["data"])[1] == ["2019-12-31 21:00:00", "2020-01-01 15:00:00"]

    def test_unnamed_index_steps_aside_for_a_column_called_index(self):
        frame = pd.DataFrame({"index": [1, 2]}, index=[5, 6])
        assert names(frame_to_columns(frame)) == ["level_0", "index"]

    def test_category_index(self):
        frame = pd.DataFrame({"v": [1, 2]}, index=pd.CategoricalIndex(["x", "y"], name="c"))
        first = frame_to_columns(frame)[0]
        assert (first["name"], first["type"], first["data"]) == ("c", "String", ["x", "y"])

    def test_named_index_clashing_with_a_column_is_refused(self):
        frame = pd.DataFrame({"a": [1, 2]}, index=pd.Index([3, 4], name="a"))
        with pytest.raises(raduviroda.InvalidValue, match="unique.*'a'"):
            frame_to_columns(frame)


class TestTable:
    def test_columns_keep_order_and_labels_become_text(self):
        frame = pd.DataFrame([[1, "x", True]], columns=[0, ("a", "b"), 2.5])
        assert names(frame_to_columns(frame)) == ["0", "('a', 'b')", "2.5"]

    @pytest.mark.parametrize(
        "series, expected",
        [
            pytest.param(pd.Series([1.0, 2.0], name="power"), ["power"], id="named"),
            pytest.param(pd.Series([1.0, 2.0]), ["0"], id="unnamed"),
            pytest.param(pd.Series([1.0, 2.0], index=["a", "b"], name="p"), ["index", "p"],
                         id="with an index"),
        ],
    )
    def test_series_is_a_one_column_table(self, series, expected):
        columns = frame_to_columns(series)
        assert names(columns) == expected
        assert plain(columns[-1]["data"]) == ("float64", [1.0, 2.0])

    @pytest.mark.parametrize(
        "frame",
        [
            pytest.param(pd.DataFrame({1: [1], "1": [2]}), id="int and text label"),
            pytest.param(pd.DataFrame([[1, 2]], columns=["a", "a"]), id="repeated label"),
        ],
    )
    def test_duplicate_names_are_refused(self, frame):
        with pytest.raises(ValueError, match="unique.*'1'|unique.*'a'"):
            frame_to_columns(frame)

    @pytest.mark.parametrize(
        "frame",
        [
            pytest.param(pd.DataFrame(), id="nothing"),
            pytest.param(pd.DataFrame({"a": [], "b": []}), id="columns without rows"),
            pytest.param(pd.DataFrame({"a": []}, index=pd.Index([], name="k")),
                         id="named index without rows"),
            pytest.param(pd.DataFrame(index=pd.RangeIndex(3)), id="rows without columns"),
            pytest.param(pd.Series([], dtype=float), id="empty series"),
        ],
    )
    def test_empty_table_is_refused(self, frame):
        with pytest.raises(ValueError, match="nothing to send"):
            frame_to_columns(frame)

    def test_rows_without_columns_send_a_meaningful_index(self):
        frame = pd.DataFrame(index=pd.Index(["a", "b"], name="key"))
        (column,) = frame_to_columns(frame)
        assert (column["name"], column["type"], plain(column["data"])) == (
            "key", "String", ("list", ["a", "b"]))

    @pytest.mark.parametrize("data", [[{"name": "a", "data": [1]}], {"a": [1]}, None])
    def test_other_objects_are_refused(self, data):
        with pytest.raises(TypeError, match="DataFrame or Series"):
            frame_to_columns(data)

    def test_numbers_are_not_copied(self):
        values = np.arange(5.0)
        frame = pd.DataFrame({"v": values}, copy=False)
        assert np.shares_memory(frame_to_columns(frame)[0]["data"], frame["v"].to_numpy())


# Every supported kind with a missing value, and the JSON each column must become.
MIXED = pd.DataFrame(
    {
        "float": [1.5, NAN, np.inf],
        "int": pd.array([1, None, 3], dtype="Int64"),
        "bool": pd.array([True, None, False], dtype="boolean"),
        "text": np.array(["a", None, "NaN"], dtype=object),
        "label": pd.Categorical(["x", None, "y"]),
        "time": pd.to_datetime(["2020-01-01 10:11:12", None, "1969-07-20 20:17:40"]),
        "aware": pd.DatetimeIndex(["2020-06-01 12:00", "2020-12-01 12:00", None],
                                  tz="Europe/Berlin"),
        "day": [D(2020, 2, 29), None, NAN],
        "curve": [[[0, 1], [2, NAN]], None, ([3], [4])],
    },
    index=pd.Index([10, 20, 30], name="id"),
)
MIXED_JSON = [
    {"name": "id", "type": "Float", "data": [10, 20, 30]},
    {"name": "float", "type": "Float", "data": [1.5, None, None]},
    {"name": "int", "type": "Float", "data": [1.0, None, 3.0]},
    {"name": "bool", "type": "Bool", "data": [True, None, False]},
    {"name": "text", "type": "String", "data": ["a", None, "NaN"]},
    {"name": "label", "type": "String", "data": ["x", None, "y"]},
    {"name": "time", "type": "Date", "data": ["2020-01-01 10:11:12", None, "1969-07-20 20:17:40"]},
    {"name": "aware", "type": "Date", "data": ["2020-06-01 10:00:00", "2020-12-01 11:00:00", None]},
    {"name": "day", "type": "Date", "data": ["2020-02-29 00:00:00", None, None]},
    {"name": "curve", "type": "1DCurve", "data": [[[0.0, 1.0], [2.0, None]], None, [[3.0], [4.0]]]},
]


def reject_constant(token):
    raise AssertionError(f"bare {token} in the JSON text")


def test_encoder_writes_null_for_missing_and_dates_as_text(backend):
    with pytest.warns(RuntimeWarning, match="'float': infinite"):
        columns = frame_to_columns(MIXED)
    text = json.dumps(columns, cls=encoder_module.CustomJsonEncoder)
    assert json.loads(text, parse_constant=reject_constant) == MIXED_JSON
    # == lets 1 == 1.0 == True pass; the re-dumped text does not.
    assert json.dumps(json.loads(text)) == json.dumps(MIXED_JSON)


def test_native_upload_accepts_every_kind(peer, backend):
    handle = raduviroda.connect(peer.address, peer.port)
    try:
        with pytest.warns(RuntimeWarning, match="'float': infinite"):
            columns = frame_to_columns(MIXED)
        raduviroda.send_data(handle, columns)
    finally:
        raduviroda.close(handle)
    # The handshake, then the modify transaction.
    upload = peer.wait_for_commands(len(MIXED_JSON) + 3)[1 : len(MIXED_JSON) + 3]
    assert [c.name for c in upload] == (
        ["BeginModifyTable"] + ["AddColumn"] * len(MIXED_JSON) + ["EndModifyTable"]
    )
    added = upload[1:-1]
    sent = [
        {"name": c.param["NameOfColumn"], "type": c.param["TypeOfColumn"],
         "data": c.data[c.param["NameOfColumn"]]}
        for c in added
    ]
    assert json.dumps(sent) == json.dumps(MIXED_JSON)
