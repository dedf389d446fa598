"""Turn a pandas DataFrame into the column list that ``send_data`` uploads.

The native upload takes a list of column dicts, ``{"name": str, "data": values, "type": str}``,
and places each ``data`` object into its ``AddColumn`` command as it is; the JSON encoder writes
it when the command is serialised. So the shape chosen here decides both what the application
receives and how fast it gets there:

==========================================  =========  ==========================================
pandas column                               type       data
==========================================  =========  ==========================================
float16/32/64/128, nullable Float*          "Float"    float64 array, missing as NaN
int8..int64, uint8..uint32                  "Float"    int64 array
uint64                                      "Float"    int64 array, float64 when a value exceeds
                                                       the int64 range
nullable Int*/UInt*                         "Float"    int64 array when nothing is missing (as
                                                       above for UInt64), else float64 with NaN
bool                                        "Bool"     bool array
nullable boolean                            "Bool"     list of Python bools and None
datetime64 (any unit)                       "Date"     datetime64 array, missing as NaT
datetime64 with a time zone                 "Date"     converted to UTC, then made naive
string, str, object holding text            "String"   list of str and None; text kept by Arrow
                                                       (pandas' pyarrow storage) as that array
category                                    "String"   list of the labels as text and None
object holding datetime.date / datetime     "Date"     datetime64[us] array; aware values are
                                                       converted to UTC first
object holding (axis, values) pairs         "1DCurve"  list of ``[axis, values]`` (two lists of
                                                       floats of equal length) and None
object holding only numbers                 "Float"    float64 array, missing as NaN
object holding only bools                   "Bool"     as nullable boolean
Arrow-backed (``pd.ArrowDtype``): numbers,  as above   as the numpy or nullable dtype of the kind
booleans, strings (also large, view)
Arrow timestamp (any unit, with or without  "Date"     datetime64 array in UTC, missing as NaT
a zone), date32, date64
Arrow decimal                               "Float"    float64 array, missing as NaN
Arrow dictionary                            "String"   list of its labels as text and None
Arrow null                                  "String"   list of None
==========================================  =========  ==========================================

Missing values (None, NaN, NaT, ``pd.NA``) never reach the application as text: numeric and
date columns keep NaN/NaT, which the encoder writes as ``null``, and the other columns carry
None. Every column gets an explicit ``"type"``; the native guess is value by value and would
take numpy booleans and datetime64 values for numbers.

Everything else (timedelta, complex, period, interval, bytes, objects of mixed kinds) raises
:class:`raduviroda.InvalidValue` (a ``ValueError``) naming the column and its dtype, rather than
sending something the user did not mean. So does text that is not valid Unicode (a lone
surrogate, as ``surrogateescape`` leaves for undecodable bytes): the error names the column and
the row, and nothing is sent.

Conversions that lose something warn, with a :class:`RuntimeWarning` naming the column (one per
column): infinities (sent as missing values), fractions of a second (dates are sent to the
second), integers beyond 2**53 and decimals with more digits than a float64 holds (the
application keeps numbers as float64).

Numeric, boolean, text, category and date columns are converted as whole arrays; only curve
columns are walked value by value, since each curve is a Python object of its own.
"""

from __future__ import annotations

import collections.abc
import decimal
import warnings
from typing import Any, Union

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype, is_string_dtype

from raduviroda._errors import InvalidValue
from raduviroda._warnings import warn_column

__all__ = ["frame_to_columns"]

_INT64_MAX = np.iinfo(np.int64).max
# Integers beyond this magnitude do not all have a float64 of their own.
_EXACT_INTEGER_LIMIT = 2**53

# infer_dtype's verdicts (missing values skipped) for object columns, by the type they become.
_OBJECT_TEXT = frozenset({"string", "empty"})
_OBJECT_NUMBER = frozenset({"integer", "floating", "mixed-integer-float", "decimal"})
_OBJECT_BOOL = frozenset({"boolean"})
_OBJECT_DATE = frozenset({"date", "datetime", "datetime64"})
# Curves are lists, tuples or arrays, which infer_dtype files under "mixed".
_OBJECT_CURVE = frozenset({"mixed"})

_Values = Union[pd.Series, pd.Index]


def frame_to_columns(frame: pd.DataFrame | pd.Series) -> list[dict[str, Any]]:
    """Return the column list for uploading ``frame`` (see the module docstring for the types).

    A Series is taken as a table of one column, named after the Series (``"0"`` when it has
    no name, as ``Series.to_frame()`` would call it).

    Index: an index that carries data is sent as the leading column(s), as
    ``DataFrame.reset_index()`` would place them. An index carries data unless it is an
    unnamed RangeIndex that starts at 0 with step 1 (the default index). So a named index, a
    MultiIndex (one column per level), a DatetimeIndex, and also an integer index left behind
    by filtering or sorting are all sent. An unnamed index column is called ``"index"`` (or
    ``"level_0"`` when a column already has that name), an unnamed MultiIndex level
    ``"level_<i>"``.

    Column names are ``str(label)``; a tuple label of MultiIndex columns becomes the text of
    the tuple.

    Raises:
        TypeError: ``frame`` is neither a DataFrame nor a Series.
        InvalidValue: the table has no rows or no columns ("nothing to send"), two columns
            (index columns included) have the same name after conversion to text, or a
            column's dtype or values cannot be sent.
    """
    if isinstance(frame, pd.DataFrame):
        labels = list(frame.columns)
    elif isinstance(frame, pd.Series):
        labels = [0 if frame.name is None else frame.name]
    else:
        raise TypeError(f"expected a pandas DataFrame or Series, got {type(frame).__name__}")
    if len(frame) == 0:
        raise InvalidValue("nothing to send: the table has no rows")

    names = [str(label) for label in labels]
    index_names, index_values = _index_columns(frame.index, names)
    all_names = index_names + names
    if not all_names:
        raise InvalidValue("nothing to send: the table has no columns")
    _check_unique(all_names)
    for position, name in enumerate(all_names):
        if not _is_unicode(name):
            raise InvalidValue(
                f"the name of the column at position {position} ({name!r}) is not valid Unicode "
                f"({_describe_invalid(name)}); rename the column before sending"
            )

    columns = [_column(name, values) for name, values in zip(index_names, index_values)]
    for position, name in enumerate(names):
        values = frame if isinstance(frame, pd.Series) else frame.iloc[:, position]
        columns.append(_column(name, values))
    return columns


def _index_columns(index: pd.Index, column_names: list[str]) -> tuple[list[str], list[pd.Index]]:
    """Names and values of the index columns to send (none for the default index)."""
    if isinstance(index, pd.MultiIndex):
        names = [
            f"level_{level}" if name is None else str(name)
            for level, name in enumerate(index.names)
        ]
        return names, [index.get_level_values(level) for level in range(index.nlevels)]
    if index.name is None:
        if isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1:
            return [], []
        return ["level_0" if "index" in column_names else "index"], [index]
    return [str(index.name)], [index]


def _check_unique(names: list[str]) -> None:
    seen: set[str] = set()
    repeated = []
    for name in names:
        if name in seen and name not in repeated:
            repeated.append(name)
        seen.add(name)
    if repeated:
        raise InvalidValue(
            "column names must be unique once converted to text; repeated: "
            + ", ".join(repr(name) for name in repeated)
        )


def _unsupported(name: str, dtype: Any, detail: str = "") -> InvalidValue:
    return InvalidValue(
        f"column {name!r} has dtype {dtype}{detail}, which cannot be sent to Orvalith; "
        "convert it to numbers, text, booleans or dates first"
    )


def _entry(name: str, type_name: str, data: Any) -> dict[str, Any]:
    return {"name": name, "type": type_name, "data": data}


def _column(name: str, values: _Values) -> dict[str, Any]:
    """One column dict for a Series or an Index."""
    dtype = values.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return _entry(name, "String", _category_labels(name, values))
    if isinstance(dtype, pd.DatetimeTZDtype):
        # The application has no time zones: send the instants, in UTC.
        return _entry(name, "Date", _dates(name, values.array.tz_convert(None).to_numpy()))
    if isinstance(dtype, np.dtype):
        return _numpy_column(name, values, dtype)
    if type(dtype).__name__ == "ArrowDtype":
        column = _arrow_column(name, values, dtype.pyarrow_dtype)
        if column is not None:
            return column
    return _extension_column(name, values, dtype)


def _numpy_column(name: str, values: _Values, dtype: np.dtype) -> dict[str, Any]:
    kind = dtype.kind
    if kind in "fiu":
        return _entry(name, "Float", _numbers(name, values.to_numpy()))
    if kind == "b":
        return _entry(name, "Bool", values.to_numpy())
    if kind == "M":
        return _entry(name, "Date", _dates(name, values.to_numpy()))
    if kind == "O":
        return _object_column(name, values)
    raise _unsupported(name, dtype)


def _numbers(name: str, array: np.ndarray) -> np.ndarray:
    """A numeric numpy array as float64 or int64, the two the encoder writes fastest."""
    kind = array.dtype.kind
    if kind == "f":
        return _floats(name, array.astype(np.float64, copy=False))
    _check_integer_range(name, array)
    if kind == "u" and array.dtype.itemsize == 8 and array.max() > _INT64_MAX:
        return array.astype(np.float64)
    return array.astype(np.int64, copy=False)


def _check_integer_range(name: str, array: np.ndarray) -> None:
    """Warns when integers (as integers or floats) go beyond 2**53."""
    if array.size and (array.max() > _EXACT_INTEGER_LIMIT or array.min() < -_EXACT_INTEGER_LIMIT):
        _warn(name, "integers beyond 2**53 lose digits, since the application keeps every "
                    "number as a float64")


def _floats(name: str, array: np.ndarray) -> np.ndarray:
    """float64 values, with a warning when some are infinite."""
    if array.size and np.isinf(array).any():
        _warn(name, "infinite values are sent as missing values (null); the application has "
                    "no infinity")
    return array


def _dates(name: str, array: np.ndarray) -> np.ndarray:
    """datetime64 values, with a warning when some have fractions of a second."""
    unit, count = np.datetime_data(array.dtype)
    per_second = _TICKS_PER_SECOND.get(unit)
    if per_second is not None and array.size:
        ticks = array.view(np.int64)
        if ((ticks % (per_second // count) != 0) & ~np.isnat(array)).any():
            _warn(name, "fractions of a second are dropped; dates are sent to the second")
    return array


_TICKS_PER_SECOND = {"ms": 10**3, "us": 10**6, "ns": 10**9, "ps": 10**12, "fs": 10**15,
                     "as": 10**18}


def _extension_column(name: str, values: _Values, dtype: Any) -> dict[str, Any]:
    kind = getattr(dtype, "kind", "O")
    if kind in "iuf":
        # Nullable numbers (and sparse ones): NaN is the encoder's null. Integers without a
        # gap stay integers, so that large ones stay exact.
        if kind in "iu" and not values.isna().any():
            numpy_dtype = getattr(dtype, "numpy_dtype", np.int64)
            return _entry(name, "Float", _numbers(name, values.to_numpy(dtype=numpy_dtype)))
        floats = values.to_numpy(dtype=np.float64, na_value=np.nan)
        if kind in "iu":
            _check_integer_range(name, floats[~np.isnan(floats)])
            return _entry(name, "Float", floats)
        return _entry(name, "Float", _floats(name, floats))
    if kind == "b":
        return _entry(name, "Bool", _bools_or_none(values))
    if isinstance(dtype, pd.StringDtype) and str(dtype.storage).startswith("pyarrow"):
        # Text kept by Arrow already: the native encoder reads its buffers.
        return _entry(name, "String", _arrow_array(values))
    if isinstance(dtype, pd.StringDtype) or is_string_dtype(dtype):
        return _entry(name, "String", _text(name, values.to_numpy(dtype=object, na_value=None)))
    raise _unsupported(name, dtype)


def _arrow_array(values: _Values) -> Any:
    """The pyarrow Array behind an Arrow-backed Series or Index, in one chunk."""
    import pyarrow as pa

    array = pa.array(values.array)
    return array.combine_chunks() if isinstance(array, pa.ChunkedArray) else array


# Arrow-backed columns ---------------------------------------------------------------------


def _arrow_column(name: str, values: _Values, arrow_type: Any) -> dict[str, Any] | None:
    """The column dict of an Arrow-backed column whose type the pandas dtype kind does not
    tell (dates, decimals, dictionaries, nulls, text); None for the others."""
    import pyarrow as pa

    types = pa.types
    if not (types.is_timestamp(arrow_type) or types.is_date(arrow_type)
            or types.is_decimal(arrow_type) or types.is_dictionary(arrow_type)
            or types.is_null(arrow_type) or _is_arrow_text(arrow_type)):
        return None
    return arrow_array_column(name, _arrow_array(values))


def _is_arrow_text(arrow_type: Any) -> bool:
    import pyarrow as pa

    types = pa.types
    view = getattr(types, "is_string_view", lambda _: False)
    return types.is_string(arrow_type) or types.is_large_string(arrow_type) or view(arrow_type)


def arrow_array_column(name: str, array: Any) -> dict[str, Any]:
    """The column dict of one pyarrow Array of a type the application can hold."""
    import pyarrow as pa

    types = pa.types
    arrow_type = array.type
    if types.is_dictionary(arrow_type):
        labels = array.dictionary_decode()
        if not _is_arrow_text(labels.type):
            try:
                labels = labels.cast(pa.string())
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                raise _unsupported(name, arrow_type) from None
        return _entry(name, "String", _text(name, np.array(labels.to_pylist(), dtype=object)))
    if _is_arrow_text(arrow_type):
        return _entry(name, "String", array)  # Arrow text is UTF-8 already
    if types.is_null(arrow_type):
        return _entry(name, "String", [None] * len(array))
    if types.is_timestamp(arrow_type) or types.is_date(arrow_type):
        return _entry(name, "Date", _dates(name, _arrow_datetimes(array)))
    if types.is_decimal(arrow_type):
        return _entry(name, "Float", _arrow_decimals(name, array))
    raise _unsupported(name, arrow_type)


def _arrow_datetimes(array: Any) -> np.ndarray:
    """Timestamps (stored as UTC instants whatever their zone) and dates as datetime64."""
    import pyarrow as pa

    arrow_type = array.type
    if pa.types.is_timestamp(arrow_type):
        unit, storage = arrow_type.unit, pa.int64()
    elif pa.types.is_date32(arrow_type):
        unit, storage = "D", pa.int32()
    else:
        unit, storage = "ms", pa.int64()
    ticks = array.view(storage).fill_null(0).to_numpy(zero_copy_only=False)
    result = ticks.astype(np.int64).view(f"datetime64[{unit}]")
    if array.null_count:
        result = result.copy() if not result.flags.writeable else result
        result[array.is_null().to_numpy(zero_copy_only=False)] = np.datetime64("NaT")
    return result


def _arrow_decimals(name: str, array: Any) -> np.ndarray:
    import pyarrow as pa

    floats = array.cast(pa.float64())
    exact = True
    try:
        back = floats.cast(array.type, safe=False)
        exact = bool(pa.compute.all(pa.compute.equal(back, array)).as_py() in (True, None))
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        exact = all(d is None or decimal.Decimal(f) == d
                    for f, d in zip(floats.to_pylist(), array.to_pylist()))
    if not exact:
        _warn(name, "decimals with more digits than a float64 holds are rounded, since the "
                    "application keeps every number as a float64")
    return floats.to_numpy(zero_copy_only=False)


def _bools_or_none(values: _Values) -> list:
    """Python bools, None where missing, without visiting the values one by one in Python."""
    missing = np.asarray(values.isna(), dtype=bool)
    if not missing.any():
        return values.to_numpy(dtype=bool).tolist()
    raw = values.to_numpy(dtype=object, na_value=None)
    truth = np.zeros(len(raw), dtype=bool)
    truth[~missing] = raw[~missing].astype(bool)
    # astype(object) turns numpy booleans into the Python objects True and False.
    result = truth.astype(object)
    result[missing] = None
    return result.tolist()


def _category_labels(name: str, values: _Values) -> list:
    categorical = values.array
    categories = categorical.categories
    if infer_dtype(categories, skipna=True) in _OBJECT_TEXT:
        labels = categories.to_numpy(dtype=object)
    else:
        labels = np.asarray(categories.astype(str), dtype=object)
    codes = np.asarray(categorical.codes)
    for code, label in enumerate(labels):
        if not _is_unicode(label):
            row = int(np.flatnonzero(codes == code)[0]) if (codes == code).any() else None
            raise _invalid_text(name, row, label)
    # Code -1 marks a missing value; it picks the None appended after the labels.
    table = np.append(labels, np.array([None], dtype=object))
    return table[codes].tolist()


def _object_column(name: str, values: _Values) -> dict[str, Any]:
    inferred = infer_dtype(values, skipna=True)
    if inferred in _OBJECT_TEXT:
        return _entry(name, "String", _text(name, values.to_numpy(dtype=object, na_value=None)))
    if inferred in _OBJECT_BOOL:
        return _entry(name, "Bool", _bools_or_none(values))
    if inferred in _OBJECT_NUMBER:
        return _entry(name, "Float", _object_numbers(name, values, inferred))
    if inferred in _OBJECT_DATE:
        return _entry(name, "Date", _dates(name, _object_dates(name, values)))
    if inferred in _OBJECT_CURVE:
        return _entry(name, "1DCurve", _curves(name, values))
    raise _unsupported(name, values.dtype, f" holding {inferred} values")


def _object_numbers(name: str, values: _Values, inferred: str) -> np.ndarray:
    raw = values.to_numpy(dtype=object, na_value=np.nan)
    try:
        floats = raw.astype(np.float64)
    except (TypeError, ValueError, OverflowError) as error:
        raise _unsupported(name, values.dtype, f" ({error})") from None
    if inferred == "decimal":
        if any(d == d and decimal.Decimal(f) != d for f, d in zip(floats.tolist(), raw)):
            _warn(name, "decimals with more digits than a float64 holds are rounded, since "
                        "the application keeps every number as a float64")
        return _floats(name, floats)
    if inferred != "floating":
        _check_integer_range(name, floats[np.isfinite(floats)])
    return _floats(name, floats)


def _object_dates(name: str, values: _Values) -> np.ndarray:
    raw = values.to_numpy(dtype=object, na_value=None)
    # numpy converts date, datetime and Timestamp objects in one pass over the full
    # datetime.date range (pandas' nanoseconds stop at 2262). It converts aware values to UTC
    # and warns that it does; that is our rule too, so the warning is not for the user.
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            warnings.simplefilter("ignore", UserWarning)
            return np.array(raw, dtype="datetime64[us]")
    except (TypeError, ValueError, OverflowError):
        pass
    # A numpy that refuses aware values: let pandas bring everything to UTC.
    try:
        converted = pd.to_datetime(raw, utc=True)
    except (TypeError, ValueError, OverflowError) as error:
        detail = f" holding dates that cannot be converted ({error})"
        raise _unsupported(name, values.dtype, detail) from None
    return converted.tz_convert(None).to_numpy()


def _is_sequence(value: Any) -> bool:
    if isinstance(value, (str, bytes, bytearray)):
        return False
    return isinstance(value, (collections.abc.Sequence, np.ndarray, pd.Series, pd.Index))


def _curve_part(part: Any) -> np.ndarray | None:
    if not _is_sequence(part):
        return None
    try:
        array = np.asarray(part, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    return array if array.ndim == 1 else None


def _curves(name: str, values: _Values) -> list:
    """Curve column: each value a pair (axis, values) of equally long number sequences."""
    missing = np.asarray(values.isna(), dtype=bool)
    raw = values.to_numpy(dtype=object)
    curves: list = []
    for row, (value, absent) in enumerate(zip(raw, missing)):
        if absent:
            curves.append(None)
            continue
        axis = curve = None
        if _is_sequence(value) and len(value) == 2:
            axis, curve = _curve_part(value[0]), _curve_part(value[1])
        if axis is None or curve is None:
            raise _unsupported(
                name,
                values.dtype,
                f" holding mixed values (row {row}: {type(value).__name__} is neither text, a "
                "number, a date nor an (axis, values) pair of number sequences)",
            )
        if len(axis) != len(curve):
            raise InvalidValue(
                f"column {name!r}: the curve in row {row} has {len(axis)} axis values but "
                f"{len(curve)} curve values"
            )
        curves.append([axis.tolist(), curve.tolist()])
    return curves


# Text and warnings -------------------------------------------------------------------------


def _text(name: str, texts: np.ndarray) -> list:
    """Text values (str or None) as a list, after checking that each is valid Unicode."""
    values = texts.tolist()
    joined = "".join(filter(None, values))
    if not joined.isascii() and not _is_unicode(joined):
        row = next(row for row, text in enumerate(values) if text and not _is_unicode(text))
        raise _invalid_text(name, row, values[row])
    return values


def _is_unicode(text: str) -> bool:
    """False for text holding a surrogate code point, which no UTF-8 text can carry."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _describe_invalid(text: str) -> str:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        return f"U+{ord(text[error.start]):04X} at character {error.start} is a lone surrogate"
    return "valid"


def _invalid_text(name: str, row: int | None, text: str) -> InvalidValue:
    where = f"column {name!r}" + ("" if row is None else f", row {row}")
    return InvalidValue(
        f"{where}: the text {text!r:.60} is not valid Unicode ({_describe_invalid(text)}, as "
        "left by decoding bytes with errors='surrogateescape'); nothing was sent. Decode the "
        "bytes with their real encoding, or with errors='replace'"
    )


def _warn(name: str, text: str) -> None:
    warn_column(name, text)
