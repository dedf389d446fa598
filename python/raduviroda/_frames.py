"""Turn the application's table replies into pandas DataFrames.

The native functions hand back the JSON of a reply as plain Python data; the handle class
presents it to users as DataFrames. A reply column has the shape of an upload column::

    {"name": "Price", "type": "Float", "data": [1.5, null, 3.0]}

and is converted by its ``type``:

=========  ===========================================================================
"Float"    float64; null becomes NaN
"String"   object dtype; null stays None
"Bool"     numpy bool when nothing is missing, else pandas' nullable "boolean" (<NA>)
"Date"     datetime64[ns]; the text is "%Y-%m-%d %H:%M:%S", null becomes NaT
"1DCurve"  object dtype; each value an ``(axis, values)`` pair of float64 arrays, or None
other      object dtype, values as received (also when "type" is missing)
=========  ===========================================================================

Date text in other ISO 8601 forms ("T" separator, fractions of a second, date only) is read
as well; a zone offset is folded into UTC. A date that datetime64[ns] cannot hold (before 1677
or after 2262) raises rather than turning into NaT.

Text columns stay object dtype on every pandas version. pandas 3 would otherwise infer its
``str`` dtype, which shows missing text as NaN; a column read back here should compare equal
to the list it came from, None included, whatever pandas is installed.

A reply that does not have this shape raises ValueError naming the column at fault: a frame
with a misread column is worse than no frame.
"""

from __future__ import annotations

import warnings
from typing import Any, Callable, Sequence

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

__all__ = [
    "VIEW_PROPERTY_COLUMNS",
    "arrays_to_frame",
    "classification_to_frame",
    "columns_to_frame",
    "view_data_to_frame",
    "view_properties_to_frame",
]

DATE_FORMAT = "%Y-%m-%d %H:%M:%S"

# Reply key -> frame column of a view description, in frame order.
_VIEW_KEYS = (
    ("DisplayedName", "Displayed Name", str),
    ("Identifier", "Identifier", str),
    ("SupportsDataExport", "Supports Data Export", bool),
    ("SupportsImageExport", "Supports Image Export", bool),
)
VIEW_PROPERTY_COLUMNS = tuple(column for _, column, _ in _VIEW_KEYS)

# infer_dtype's verdicts (missing values skipped) that a column of the type may have.
_TEXT_KINDS = frozenset({"string", "empty"})
_BOOL_KINDS = frozenset({"boolean", "empty"})


def columns_to_frame(columns: Sequence[dict]) -> pd.DataFrame:
    """Build a DataFrame from a list of reply columns (the ``GetDataResponse`` list).

    Each column is a dict with ``name`` (str), ``data`` (a list, one value per record) and
    optionally ``type``; other keys are ignored. Columns keep their order, duplicate names
    included, and the frame has a default RangeIndex. An empty list gives an empty frame.

    Raises ValueError when ``columns`` is not a list of such dicts, when the columns differ
    in length, or when a column's values do not fit its type.
    """
    if not isinstance(columns, (list, tuple)):
        raise ValueError(
            f"reply table must be a list of columns, got {type(columns).__name__}"
        )
    names: list[Any] = []
    arrays: list[Any] = []
    rows = None
    first = ""
    for position, column in enumerate(columns):
        label = _describe(position, column)
        if not isinstance(column, dict):
            raise ValueError(f"{label} is not a dict but {type(column).__name__}")
        for key in ("name", "data"):
            if key not in column:
                raise ValueError(f"{label} has no '{key}'")
        name, data = column["name"], column["data"]
        if not isinstance(name, str):
            raise ValueError(f"{label} has a name of type {type(name).__name__}, not str")
        if not isinstance(data, (list, tuple)):
            raise ValueError(f"{label}: 'data' must be a list, got {type(data).__name__}")
        if rows is None:
            rows, first = len(data), label
        elif len(data) != rows:
            raise ValueError(
                f"{label} has {len(data)} values but {first} has {rows}; "
                "all columns of a table must have the same length"
            )
        names.append(name)
        arrays.append(_convert(label, column.get("type"), data))
    return _assemble(names, arrays, rows or 0)


def arrays_to_frame(rows: int, columns: Sequence[tuple]) -> pd.DataFrame:
    """Build a DataFrame from a table that ``raduviroda._native`` read into arrays.

    ``columns`` holds ``(name, type, values, missing, unit)`` per column, as the native
    readers return them: float64, uint8 flag or int64 date buffers (``unit`` "ns" or "us")
    with an optional uint8 buffer marking nulls, or a list of str and None for "String". The
    frame is the one :func:`columns_to_frame` builds from the same reply, dtypes included; the
    numeric buffers become the columns' arrays without a copy.

    Raises _OrdinaryPathNeeded when this pandas cannot hold a column as the ordinary path
    would (microsecond dates before pandas 2).
    """
    names = [column[0] for column in columns]
    arrays = [_array_of(column) for column in columns]
    return _assemble(names, arrays, rows)


class _OrdinaryPathNeeded(Exception):
    """The decoded table needs the ordinary conversion (and its error) after all."""


def _array_of(column: tuple) -> Any:
    _name, kind, values, missing, unit = column
    if kind == "Float":
        return np.frombuffer(values, dtype=np.float64)
    if kind == "Bool":
        flags = np.frombuffer(values, dtype=np.bool_)
        if missing is None:
            return flags
        return pd.arrays.BooleanArray(flags, np.frombuffer(missing, dtype=np.bool_))
    if kind == "Date":
        if unit != "ns" and int(pd.__version__.split(".")[0]) < 2:
            raise _OrdinaryPathNeeded(unit)
        return np.frombuffer(values, dtype=np.int64).view(f"datetime64[{unit}]")
    if kind == "String":
        return _text(values)
    raise ValueError(f"decoded column {_name!r} has the unknown type {kind!r}")


def _assemble(names: list[Any], arrays: list[Any], rows: int) -> pd.DataFrame:
    # Integer keys keep duplicate names apart; the real labels are put on afterwards. The
    # dtype is passed on so that pandas 3 does not turn object text columns into str. The
    # columns' arrays are the frame's own (copy=False also leaves them unconsolidated): joining
    # them into one block would copy the whole table once more.
    frame = pd.DataFrame(
        {i: pd.Series(array, dtype=array.dtype, copy=False) for i, array in enumerate(arrays)},
        index=pd.RangeIndex(rows),
        copy=False,
    )
    frame.columns = pd.Index(names)
    return frame


def view_data_to_frame(data: dict) -> pd.DataFrame:
    """Build a DataFrame from the Data section of a ``GetViewData`` reply.

    ``data`` is ``{"ViewName": str, "Columns": [reply columns]}``; the columns are converted
    as by :func:`columns_to_frame`. The view's name is not part of the frame.

    Raises ValueError when ``data`` is not a dict with a ``Columns`` list, or as
    :func:`columns_to_frame` does.
    """
    if not isinstance(data, dict):
        raise ValueError(f"view data must be a dict, got {type(data).__name__}")
    if "Columns" not in data:
        raise ValueError(f"view data of {data.get('ViewName')!r} has no 'Columns'")
    return columns_to_frame(data["Columns"])


def classification_to_frame(name: str, values: Sequence[Any]) -> pd.DataFrame:
    """Build a one-column DataFrame from a ``GetClassification`` reply.

    ``values`` holds one category label (str, or None for a record without one) per record
    of the table. The column is named ``name`` and has dtype "category"; its categories are
    the labels that occur, sorted, and a missing label is NaN.

    Raises ValueError when ``values`` is not a list of str and None.
    """
    label = f"classification {name!r}"
    if not isinstance(values, (list, tuple)):
        raise ValueError(f"{label} must be a list of labels, got {type(values).__name__}")
    _require(label, values, _TEXT_KINDS, _is_text, "text labels or null")
    frame = pd.DataFrame({0: pd.Categorical(values)})
    frame.columns = pd.Index([name])
    return frame


def view_properties_to_frame(data: dict) -> pd.DataFrame:
    """Build a DataFrame from the Data section of a ``GetViewProperties`` reply.

    ``data`` is ``{"Views": [{"DisplayedName": str, "Identifier": str,
    "SupportsDataExport": bool, "SupportsImageExport": bool}, ...]}``. The frame has one row
    per view, in order, and exactly the columns "Displayed Name", "Identifier" (object
    dtype), "Supports Data Export" and "Supports Image Export" (bool). A missing or empty
    ``Views`` gives an empty frame with those columns.

    Raises ValueError when ``data`` is not a dict, ``Views`` is not a list, or a view lacks
    one of the four keys or has a value of the wrong type.
    """
    if not isinstance(data, dict):
        raise ValueError(f"view properties must be a dict, got {type(data).__name__}")
    views = data.get("Views")
    if views is None:
        views = []
    if not isinstance(views, (list, tuple)):
        raise ValueError(f"'Views' must be a list, got {type(views).__name__}")
    cells: dict[str, list[Any]] = {column: [] for column in VIEW_PROPERTY_COLUMNS}
    for position, view in enumerate(views):
        if not isinstance(view, dict):
            raise ValueError(f"view {position} is not a dict but {type(view).__name__}")
        for key, column, kind in _VIEW_KEYS:
            if key not in view:
                raise ValueError(f"view {position} has no '{key}'")
            value = view[key]
            if not isinstance(value, kind):
                raise ValueError(
                    f"view {position}: '{key}' must be {kind.__name__}, "
                    f"got {type(value).__name__}"
                )
            cells[column].append(value)
    return pd.DataFrame(
        {
            column: pd.Series(values, dtype=kind if kind is bool else object)
            for (_, column, kind), values in zip(_VIEW_KEYS, cells.values())
        },
        index=pd.RangeIndex(len(views)),
    )


# Columns -----------------------------------------------------------------------------------


def _describe(position: int, column: Any) -> str:
    """How error messages name a column: by name when it has one, always by position."""
    if isinstance(column, dict) and isinstance(column.get("name"), str):
        return f"column {column['name']!r} (position {position})"
    return f"column at position {position}"


def _convert(label: str, kind: Any, data: Sequence[Any]) -> Any:
    """Values of one column as the array its type calls for."""
    if kind == "Float":
        return _floats(label, data)
    if kind == "String":
        _require(label, data, _TEXT_KINDS, _is_text, "text or null")
        return _text(data)
    if kind == "Bool":
        return _bools(label, data)
    if kind == "Date":
        return _dates(label, data)
    if kind == "1DCurve":
        return _curves(label, data)
    return _objects(data)


def _floats(label: str, data: Sequence[Any]) -> np.ndarray:
    # One call, no Python loop over the values: numpy reads None as NaN for a float dtype.
    try:
        values = np.array(data, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(
            f"{label} of type Float holds a value that is not a number: {error}"
        ) from None
    if values.ndim != 1:
        # Lists of equal length would otherwise pass as a second dimension.
        raise ValueError(f"{label} of type Float holds lists instead of numbers")
    return values


def _bools(label: str, data: Sequence[Any]) -> Any:
    _require(label, data, _BOOL_KINDS, _is_bool, "true, false or null")
    values = pd.array(data, dtype="boolean")
    if values.isna().any():
        return values
    return values.to_numpy(dtype=bool)


def _dates(label: str, data: Sequence[Any]) -> pd.DatetimeIndex:
    # Only text is parsed: pandas would read numbers as epoch offsets, silently.
    _require(label, data, _TEXT_KINDS, _is_text, "date text or null")
    parsed = None
    # The exact format first (what the read commands ask for); then ISO 8601 in any of its
    # forms ("T" separator, date only; pandas 2 and later); then pandas' own guess, which on
    # pandas 1.x is the one that copes with those forms.
    for date_format in (DATE_FORMAT, "ISO8601", None):
        try:
            with warnings.catch_warnings():
                # The guessing pass warns when it falls back to parsing value by value.
                warnings.simplefilter("ignore", UserWarning)
                parsed = pd.to_datetime(data, format=date_format)
            break
        except pd.errors.OutOfBoundsDatetime as error:
            return _wide_dates(label, data, error)
        except (TypeError, ValueError):
            continue
    if parsed is None:
        bad = next((v for v in data if v is not None and not _is_date_text(v)), None)
        raise ValueError(
            f"{label} of type Date holds text that is not a date: {bad!r:.80}; "
            f"expected the format {DATE_FORMAT!r}"
        )
    if parsed.tz is not None:
        parsed = parsed.tz_convert("UTC").tz_localize(None)
    try:
        # pandas 3 picks the unit from the text (seconds or microseconds); older pandas
        # always gives nanoseconds. One unit on every version, where the dates allow it.
        return parsed.astype("datetime64[ns]")
    except pd.errors.OutOfBoundsDatetime as error:
        return _wide_dates(label, data, error)


def _wide_dates(label: str, data: Sequence[Any], error: Exception) -> pd.DatetimeIndex:
    """Dates that nanoseconds cannot hold (before 1677-09-21 or after 2262-04-11, such as the
    end-of-time 9999-12-31) in microseconds, which hold the years 1 to 9999: what was sent
    comes back. pandas 1 knows nanoseconds only."""
    if int(pd.__version__.split(".")[0]) < 2:
        raise _out_of_range(label, error) from None
    try:
        # numpy reads the application's "%Y-%m-%d %H:%M:%S" (and ISO 8601) text, None as NaT.
        values = np.array(data, dtype="datetime64[us]")
    except (TypeError, ValueError):
        raise _out_of_range(label, error) from None
    return pd.DatetimeIndex(values)


def _is_date_text(text: str) -> bool:
    # Only used to name the culprit once the column as a whole has failed.
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            pd.to_datetime(text)
    except (TypeError, ValueError):
        return False
    return True


def _out_of_range(label: str, error: Exception) -> ValueError:
    # pandas appends hints about format= to some of its messages; only the first line says
    # which value it was.
    detail = str(error).splitlines()[0] if str(error) else type(error).__name__
    return ValueError(
        f"{label} of type Date holds a date outside the range of datetime64[ns] "
        f"({pd.Timestamp.min} to {pd.Timestamp.max}): {detail}"
    )


def _curves(label: str, data: Sequence[Any]) -> np.ndarray:
    out = np.empty(len(data), dtype=object)
    for row, value in enumerate(data):
        if value is None:
            continue
        if not isinstance(value, (list, tuple)) or len(value) != 2:
            raise ValueError(
                f"{label} of type 1DCurve, row {row}: a curve must be [axis, values], "
                f"got {value!r:.80}"
            )
        try:
            axis = np.array(value[0], dtype=np.float64)
            points = np.array(value[1], dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError(f"{label} of type 1DCurve, row {row}: {error}") from None
        if axis.ndim != 1 or points.ndim != 1 or len(axis) != len(points):
            raise ValueError(
                f"{label} of type 1DCurve, row {row}: axis and values must be two flat lists "
                f"of equal length, got shapes {axis.shape} and {points.shape}"
            )
        out[row] = (axis, points)
    return out


def _objects(data: Sequence[Any]) -> np.ndarray:
    # Cell by cell, so that list values stay single cells instead of becoming a second
    # dimension of the array.
    out = np.empty(len(data), dtype=object)
    for row, value in enumerate(data):
        out[row] = value
    return out


def _text(data: Sequence[Any]) -> np.ndarray:
    # Checked to be str or None, so numpy cannot mistake a value for a nested sequence.
    return np.array(data, dtype=object)


def _is_text(value: Any) -> bool:
    return value is None or isinstance(value, str)


def _is_bool(value: Any) -> bool:
    return value is None or isinstance(value, (bool, np.bool_))


def _require(label: str, data: Sequence[Any], kinds: frozenset[str], fits: Callable[[Any], bool],
             wanted: str) -> None:
    """Raise ValueError unless every value of ``data`` is missing or of one of ``kinds``."""
    kind = infer_dtype(data, skipna=True)
    if kind not in kinds:
        bad = next((v for v in data if not fits(v)), None)
        raise ValueError(f"{label} must hold {wanted}; found {bad!r:.80} ({type(bad).__name__})")
