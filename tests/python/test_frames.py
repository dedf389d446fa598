import json
import sys

import numpy as np
import pandas as pd
import pytest

from raduviroda._frames import (
    VIEW_PROPERTY_COLUMNS,
    classification_to_frame,
    columns_to_frame,
    view_data_to_frame,
    view_properties_to_frame,
)

NAN = float("nan")
NS = np.dtype("datetime64[ns]")


def column(name, kind, data, **extra):
    entry = {"name": name, "data": data, **extra}
    if kind is not None:
        entry["type"] = kind
    return entry


def ts(text):
    return pd.Timestamp(text)


class TestColumnTypes:
    @pytest.mark.parametrize(
        ("kind", "data", "expected"),
        [
            ("Float", [1.5, None, -3], pd.Series([1.5, NAN, -3.0])),
            ("Float", [1, 2, 3], pd.Series([1.0, 2.0, 3.0])),
            ("Float", [None, None], pd.Series([NAN, NAN])),
            ("String", ["a", None, ""], pd.Series(["a", None, ""], dtype=object)),
            ("String", [None, None], pd.Series([None, None], dtype=object)),
            ("Bool", [True, False, True], pd.Series([True, False, True], dtype=bool)),
            ("Bool", [True, None, False], pd.Series([True, None, False], dtype="boolean")),
            ("Bool", [None, None], pd.Series([None, None], dtype="boolean")),
            (
                "Date",
                ["2024-02-29 23:59:58", None, "1970-01-01 00:00:00"],
                pd.Series([ts("2024-02-29 23:59:58"), pd.NaT, ts("1970-01-01")], dtype=NS),
            ),
            ("Date", [None], pd.Series([pd.NaT], dtype=NS)),
            # Unknown and missing types keep the values as they came, lists as single cells.
            ("Matrix", [[1, 2], "x", None], pd.Series([[1, 2], "x", None], dtype=object)),
            (None, [[1, 2], [3, 4]], pd.Series([[1, 2], [3, 4]], dtype=object)),
            (7, [1, None], pd.Series([1, None], dtype=object)),
        ],
    )
    def test_values_and_dtype(self, kind, data, expected):
        frame = columns_to_frame([column("x", kind, data)])
        result = frame["x"]
        pd.testing.assert_series_equal(result, expected.rename("x"))
        if result.dtype == object:
            # assert_series_equal lets NaN stand in for None; a missing cell must be None.
            assert [v is None for v in result] == [v is None for v in data]

    def test_a_table_keeps_column_order_duplicates_and_ignores_extra_keys(self):
        frame = columns_to_frame(
            [
                column("v", "Float", [1.0, 2.0], unitOfColumn="kW"),
                column("v", "String", ["p", "q"]),
                column("flag", "Bool", [False, True]),
            ]
        )
        assert list(frame.columns) == ["v", "v", "flag"]
        assert list(frame.dtypes) == [np.float64, object, bool]
        assert frame.iloc[:, 0].tolist() == [1.0, 2.0]
        assert frame.iloc[:, 1].tolist() == ["p", "q"]
        assert isinstance(frame.index, pd.RangeIndex) and list(frame.index) == [0, 1]

    def test_a_reply_as_parsed_from_json(self):
        reply = json.loads(
            '{"GetDataResponse": ['
            '{"name": "Power", "type": "Float", "unitOfColumn": "kW", "data": [1.5, null]},'
            '{"name": "Site", "type": "String", "data": ["North", null]},'
            '{"name": "Ok", "type": "Bool", "data": [true, false]},'
            '{"name": "Time", "type": "Date", "data": ["2023-06-15 12:00:00", null]},'
            '{"name": "Spectrum", "type": "1DCurve", "data": [[[0, 1], [5, 6]], null]}'
            "]}"
        )
        frame = columns_to_frame(reply["GetDataResponse"])
        assert frame.shape == (2, 5)
        assert frame["Power"].isna().tolist() == [False, True]
        assert frame["Site"].tolist() == ["North", None]
        assert frame["Ok"].tolist() == [True, False]
        assert frame["Time"].tolist()[0] == ts("2023-06-15 12:00")
        assert frame["Time"].isna().tolist() == [False, True]
        assert frame["Spectrum"][1] is None


class TestDates:
    @pytest.mark.parametrize(
        ("data", "expected"),
        [
            (["2023-06-15T08:30:00"], [ts("2023-06-15 08:30")]),
            (["2023-06-15"], [ts("2023-06-15")]),
            # Forms may differ from record to record.
            (["2023-06-15", "2023-06-16T01:02:03", None], [ts("2023-06-15"),
                                                           ts("2023-06-16 01:02:03"), pd.NaT]),
            (["2023-06-15 08:30:00.250"], [ts("2023-06-15 08:30:00.250")]),
            # An offset is folded into UTC; the column stays naive like every other Date column.
            (["2023-06-15T08:30:00+02:00"], [ts("2023-06-15 06:30")]),
        ],
    )
    def test_other_forms_of_date_text_are_read(self, data, expected):
        result = columns_to_frame([column("t", "Date", data)])["t"]
        assert result.dtype == NS
        pd.testing.assert_series_equal(result, pd.Series(expected, dtype=NS, name="t"))

    @pytest.mark.parametrize(
        ("data", "match"),
        [
            (["2023-06-15 08:30:00", None, "tomorrow"], "not a date: 'tomorrow'"),
            ([1686817800], "date text"),
            (["2023-06-15 08:30:00", True], "date text"),
        ],
    )
    def test_values_that_are_not_dates_raise(self, data, match):
        with pytest.raises(ValueError, match=match) as caught:
            columns_to_frame([column("when", "Date", data)])
        assert "'when'" in str(caught.value)

    @pytest.mark.parametrize("data", [
        ["2300-01-01 00:00:00", None, "1500-03-01 12:30:05"],
        ["9999-12-31T23:59:59", "1677-09-21"],
    ])
    def test_dates_beyond_nanoseconds_come_back_in_microseconds(self, data):
        result = columns_to_frame([column("t", "Date", data)])["t"]
        assert result.dtype == np.dtype("datetime64[us]")
        assert [None if pd.isna(v) else v for v in result] == [
            None if v is None else pd.Timestamp(v) for v in data]


class TestCurves:
    def test_curves_become_pairs_of_float_arrays(self):
        data = [[[0, 1, 2], [100, -10, 30]], None, [[0.5], [None]], [[], []]]
        result = columns_to_frame([column("c", "1DCurve", data)])["c"]
        assert result.dtype == object and len(result) == 4
        axis, values = result[0]
        assert axis.dtype == values.dtype == np.float64
        assert axis.tolist() == [0.0, 1.0, 2.0] and values.tolist() == [100.0, -10.0, 30.0]
        assert result[1] is None
        assert np.isnan(result[2][1][0])
        assert [len(part) for part in result[3]] == [0, 0]

    @pytest.mark.parametrize(
        "curve",
        [
            [[0, 1, 2]],
            [[0, 1], [2, 3], [4, 5]],
            [[0, 1, 2], [1, 2]],
            [[[0, 1]], [[2, 3]]],
            [["a"], [1]],
            [0, 1],
            "0,1",
            {"axis": [0], "values": [1]},
        ],
    )
    def test_malformed_curves_raise_naming_column_and_row(self, curve):
        with pytest.raises(ValueError, match=r"'spectrum' \(position 1\).*row 1"):
            columns_to_frame(
                [
                    column("id", "Float", [1, 2]),
                    column("spectrum", "1DCurve", [[[0], [1]], curve]),
                ]
            )


class TestEmptyTables:
    def test_no_columns(self):
        frame = columns_to_frame([])
        assert frame.shape == (0, 0)

    def test_columns_without_rows_keep_their_dtypes(self):
        kinds = ["Float", "String", "Bool", "Date", "1DCurve", "Other"]
        frame = columns_to_frame([column(kind, kind, []) for kind in kinds])
        assert frame.shape == (0, 6)
        assert list(frame.columns) == kinds
        assert list(frame.dtypes) == [np.float64, object, bool, NS, object, object]


class TestMalformedTables:
    @pytest.mark.parametrize(
        ("columns", "match"),
        [
            (None, "list of columns"),
            ({"name": "a", "data": [1]}, "list of columns"),
            ("abc", "list of columns"),
            ([["a", [1]]], "position 0 is not a dict"),
            ([column("a", "Float", [1]), {"data": [1]}], "position 1 has no 'name'"),
            ([column("a", "Float", [1]), {"name": "b"}], r"'b' \(position 1\) has no 'data'"),
            ([{"name": 3, "data": [1]}], "name of type int"),
            ([{"name": "a", "data": "xy"}], r"'a'.*must be a list"),
            ([{"name": "a", "data": None}], r"'a'.*must be a list"),
            (
                [column("a", "Float", [1, 2]), column("b", "String", ["x", "y", "z"])],
                r"'b' \(position 1\) has 3 values but column 'a' \(position 0\) has 2",
            ),
            (
                [column("a", "Float", []), column("b", "Float", [1])],
                r"'b' \(position 1\) has 1 values",
            ),
            ([column("a", "Float", [1, "x"])], r"'a'.*not a number"),
            ([column("a", "Float", [[1, 2], [3, 4]])], r"'a'.*lists instead of numbers"),
            ([column("a", "Float", [{"v": 1}])], r"'a'.*not a number"),
            ([column("a", "String", ["x", 1])], r"'a'.*text or null; found 1"),
            ([column("a", "String", [["x"]])], r"'a'.*text or null"),
            ([column("a", "Bool", [True, 1])], r"'a'.*true, false or null; found 1"),
            ([column("a", "Bool", ["true"])], r"'a'.*true, false or null; found 'true'"),
        ],
    )
    def test_raises_value_error_naming_the_fault(self, columns, match):
        with pytest.raises(ValueError, match=match):
            columns_to_frame(columns)


def test_a_million_floats_convert_in_one_call():
    rows = 1_000_000
    data = [float(i) for i in range(rows)]
    data[::1000] = [None] * (rows // 1000)
    # Count the Python lines run while converting: a loop over the values, in this package or
    # in a library it calls, runs at least one per value, numpy's conversion none.
    lines = [0]

    def tracer(frame, event, arg):
        if event == "line":
            lines[0] += 1
        return tracer

    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        frame = columns_to_frame([column("big", "Float", data)])
    finally:
        sys.settrace(previous)
    assert lines[0] < rows // 10
    result = frame["big"].to_numpy()
    assert result.dtype == np.float64 and result.shape == (rows,)
    missing = np.isnan(result)
    assert missing.sum() == rows // 1000 and missing[::1000].all()
    expected = np.arange(rows, dtype=np.float64)
    np.testing.assert_array_equal(result[~missing], expected[~missing])


class TestViewData:
    def test_columns_are_converted_like_a_table(self):
        data = {
            "ViewName": "Histogram 1",
            "Columns": [column("bin", "Float", [0, 1]), column("count", "Float", [4, None])],
        }
        frame = view_data_to_frame(data)
        pd.testing.assert_frame_equal(
            frame, pd.DataFrame({"bin": [0.0, 1.0], "count": [4.0, NAN]})
        )

    def test_a_view_without_data_gives_an_empty_frame(self):
        assert view_data_to_frame({"ViewName": "Map", "Columns": []}).shape == (0, 0)

    @pytest.mark.parametrize(
        ("data", "match"),
        [
            ([column("a", "Float", [1])], "must be a dict"),
            ({"ViewName": "Map"}, "'Map' has no 'Columns'"),
            ({"ViewName": "Map", "Columns": {"a": [1]}}, "list of columns"),
            ({"Columns": [column("a", "Float", [1]), column("b", "Float", [])]}, "'b'"),
        ],
    )
    def test_malformed_view_data_raises(self, data, match):
        with pytest.raises(ValueError, match=match):
            view_data_to_frame(data)


class TestClassification:
    def test_one_category_column_named_after_the_classification(self):
        frame = classification_to_frame("Weather", ["sunny", None, "rain", "sunny"])
        assert list(frame.columns) == ["Weather"]
        result = frame["Weather"]
        assert isinstance(result.dtype, pd.CategoricalDtype)
        assert list(result.cat.categories) == ["rain", "sunny"]
        assert result.isna().tolist() == [False, True, False, False]
        assert result.astype(object).where(result.notna(), None).tolist() == [
            "sunny", None, "rain", "sunny",
        ]

    @pytest.mark.parametrize("values", [[], [None, None]])
    def test_without_labels(self, values):
        result = classification_to_frame("C", values)["C"]
        assert isinstance(result.dtype, pd.CategoricalDtype)
        assert len(result) == len(values) and len(result.cat.categories) == 0

    @pytest.mark.parametrize(
        ("values", "match"),
        [
            ("sunny", "must be a list"),
            ({"a": 1}, "must be a list"),
            (["sunny", 3], r"'Weather'.*found 3"),
            ([["sunny"]], "'Weather'"),
        ],
    )
    def test_malformed_labels_raise(self, values, match):
        with pytest.raises(ValueError, match=match):
            classification_to_frame("Weather", values)


class TestViewProperties:
    def test_one_row_per_view_in_order(self):
        data = {
            "Views": [
                {"DisplayedName": "Scatter", "Identifier": "View 1",
                 "SupportsDataExport": True, "SupportsImageExport": True},
                {"DisplayedName": "Map", "Identifier": "View 2",
                 "SupportsDataExport": False, "SupportsImageExport": True, "Extra": 1},
            ]
        }
        frame = view_properties_to_frame(data)
        expected = pd.DataFrame(
            {
                "Displayed Name": pd.Series(["Scatter", "Map"], dtype=object),
                "Identifier": pd.Series(["View 1", "View 2"], dtype=object),
                "Supports Data Export": [True, False],
                "Supports Image Export": [True, True],
            }
        )
        pd.testing.assert_frame_equal(frame, expected)

    @pytest.mark.parametrize("data", [{}, {"Views": []}, {"Views": None}])
    def test_no_views_gives_an_empty_frame_with_the_columns(self, data):
        frame = view_properties_to_frame(data)
        assert frame.shape == (0, 4)
        assert tuple(frame.columns) == VIEW_PROPERTY_COLUMNS == (
            "Displayed Name", "Identifier", "Supports Data Export", "Supports Image Export",
        )
        assert list(frame.dtypes) == [object, object, bool, bool]

    @pytest.mark.parametrize(
        ("data", "match"),
        [
            ([], "must be a dict"),
            ({"Views": {"DisplayedName": "A"}}, "'Views' must be a list"),
            ({"Views": ["A"]}, "view 0 is not a dict"),
            (
                {"Views": [{"DisplayedName": "A", "Identifier": "a", "SupportsDataExport": True}]},
                "view 0 has no 'SupportsImageExport'",
            ),
            (
                {"Views": [{"DisplayedName": "A", "Identifier": "a",
                            "SupportsDataExport": "true", "SupportsImageExport": False}]},
                "'SupportsDataExport' must be bool, got str",
            ),
            (
                {"Views": [{"DisplayedName": "A", "Identifier": 1,
                            "SupportsDataExport": True, "SupportsImageExport": False}]},
                "'Identifier' must be str, got int",
            ),
        ],
    )
    def test_malformed_descriptions_raise(self, data, match):
        with pytest.raises(ValueError, match=match):
            view_properties_to_frame(data)
