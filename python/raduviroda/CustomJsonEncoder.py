"""JSON encoder for the commands that raduviroda sends to Orvalith.

The native module serialises every command envelope with
``json.dumps(obj=envelope, cls=CustomJsonEncoder)``.  Envelopes carry the
column values exactly as the caller handed them over: Python lists, numpy
arrays, pandas Series, dates, numpy scalars and missing-value markers.

Two backends produce the text:

* ``"orjson"``: used when the optional package orjson is installed.  It is
  much faster for large numeric columns.  Output is compact and not
  ASCII-escaped, but the JSON values are the same as those of the standard
  backend.
* ``"json"``: the standard library's encoder, always available; it is also
  the fallback whenever orjson cannot write a value (for example an integer
  beyond 64 bits, or a string holding a lone surrogate).

[`set_backend`][raduviroda.CustomJsonEncoder.set_backend] selects the backend for the whole
process (``"auto"``, the default, picks orjson when it can be imported).
"""

from __future__ import annotations

import datetime
import enum
import json
import re
import sys
import uuid
from typing import Any, Iterator

import numpy as np

try:
    import orjson as _orjson
except ImportError:  # optional speed-up
    _orjson = None  # type: ignore[assignment]

# Fragments (orjson 3.9 on) embed the text of a whole numpy array.
_orjson_fragment: Any = getattr(_orjson, "Fragment", None)

__all__ = ["CustomJsonEncoder", "DATE_FORMAT", "get_backend", "set_backend"]

#: Text format of every date and date-time the encoder writes (strftime notation).
DATE_FORMAT = "%Y-%m-%d %H:%M:%S"

_BACKENDS = ("auto", "orjson", "json")
_backend = "auto"

# String literals of encoded JSON text, escapes included.  Splitting on them
# (with the capturing group) leaves the text outside literals at even indices.
_STRING_LITERAL = re.compile(r'("[^"\\]*(?:\\.[^"\\]*)*")')

# Replacement for numpy's string module on numpy 1.x.
_np_strings = getattr(np, "strings", np.char)

if _orjson is not None:
    # Dates go to our default() so that DATE_FORMAT applies; dataclasses too,
    # so that both backends reject them alike.  numpy arrays are not handed to
    # orjson directly: it would write datetime64 values as RFC 3339 text.
    # default() serialises numeric arrays with OPT_SERIALIZE_NUMPY instead and
    # embeds the result as a Fragment.
    _ORJSON_OPTIONS = (
        _orjson.OPT_NON_STR_KEYS
        | _orjson.OPT_PASSTHROUGH_DATETIME
        | _orjson.OPT_PASSTHROUGH_DATACLASS
    )


def set_backend(name: str) -> None:
    """Select the encoding backend: ``"auto"``, ``"orjson"`` or ``"json"``.

    ``"orjson"`` raises `ImportError` when orjson is not installed.
    """
    global _backend
    if name not in _BACKENDS:
        raise ValueError(f"Unknown JSON backend {name!r}; known backends: {', '.join(_BACKENDS)}")
    if name == "orjson" and _orjson is None:
        raise ImportError("The JSON backend 'orjson' needs the package orjson; it is not installed")
    _backend = name


def get_backend() -> str:
    """Return the backend in effect: ``"orjson"`` or ``"json"``."""
    if _backend == "auto":
        return "json" if _orjson is None else "orjson"
    return _backend


def _loads_fast(data: Any) -> tuple | None:
    """Parse reply text with orjson when it is the backend in effect.

    Returns a 1-tuple holding the parsed object, or None when orjson is not the backend or
    refuses the text (NaN literals, integers beyond 64 bits, lone surrogates, bad UTF-8):
    the standard ``json.loads`` then decides, so that both backends give the same objects.
    """
    if _orjson is None or get_backend() != "orjson":
        return None
    try:
        return (_orjson.loads(data),)
    except _orjson.JSONDecodeError:
        return None


def _unsupported(o: Any, detail: str = "") -> TypeError:
    return TypeError(
        f"Object of type {type(o).__name__}{detail} "
        "is not JSON serializable by raduviroda's encoder"
    )


_pandas_cache: tuple | None = None


def _pandas() -> tuple | None:
    """Return (NA, NaT, container types, DatetimeTZDtype) once pandas is imported.

    A pandas object can only exist after pandas was imported, so the encoder
    never imports pandas itself.
    """
    global _pandas_cache
    if _pandas_cache is None:
        pd = sys.modules.get("pandas")
        if pd is None:
            return None
        try:
            _pandas_cache = (
                pd.NA,
                pd.NaT,
                (pd.Series, pd.Index, pd.api.extensions.ExtensionArray),
                pd.DatetimeTZDtype,
            )
        except AttributeError:  # pandas is still being imported
            return None
    return _pandas_cache


def _format_datetime(d: datetime.datetime) -> str:
    # Same text as strftime(DATE_FORMAT), but faster and with a four-digit
    # year on every platform.  The base class method also serves subclasses
    # such as pandas Timestamp.  Fractions of a second are dropped; [:19] cuts
    # the offset of an aware value, leaving its wall-clock time.
    return datetime.datetime.isoformat(d, " ", "seconds")[:19]


def _date_text_matrix(seconds: np.ndarray) -> np.ndarray | None:
    """The text "YYYY-MM-DD HH:MM:SS" of datetime64[s] values as an (n, 19) byte matrix, made
    with integer arithmetic on whole arrays; None when a year has no four-digit form."""
    sec = seconds.astype(np.int64)
    days = sec // 86400
    rem = sec - days * 86400
    # Days to civil dates (proleptic Gregorian), as in Howard Hinnant's days_from_civil inverse.
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = np.where(mp < 10, mp + 3, mp - 9)
    year = yoe + era * 400 + (month <= 2)
    if year.size and (year.min() < 0 or year.max() > 9999):
        return None
    # Each two-digit field is one lookup in a table of the texts "00" to "99", stored as a
    # 16-bit unit at its place in the 19-byte row (the year is two such fields).
    row = np.empty(sec.size, _DATE_ROW)
    hours = rem // 3600
    row["century"] = _TWO_DIGITS[year // 100]
    row["year"] = _TWO_DIGITS[year % 100]
    row["month"] = _TWO_DIGITS[month]
    row["day"] = _TWO_DIGITS[day]
    row["hour"] = _TWO_DIGITS[hours]
    row["minute"] = _TWO_DIGITS[rem // 60 - hours * 60]
    row["second"] = _TWO_DIGITS[rem % 60]
    for name, char in (("dash1", "-"), ("dash2", "-"), ("blank", " "), ("colon1", ":"),
                       ("colon2", ":")):
        row[name] = ord(char)
    return row.view(np.uint8).reshape(sec.size, 19)


_TWO_DIGITS = np.frombuffer("".join(f"{i:02d}" for i in range(100)).encode(), "<u2")
# "YYYY-MM-DD HH:MM:SS" as a record of 19 bytes.
_DATE_ROW = np.dtype({
    "names": ["century", "year", "month", "day", "hour", "minute", "second",
              "dash1", "dash2", "blank", "colon1", "colon2"],
    "formats": ["<u2"] * 7 + ["u1"] * 5,
    "offsets": [0, 2, 5, 8, 11, 14, 17, 4, 7, 10, 13, 16],
    "itemsize": 19,
})


def _datetime64_values(a: np.ndarray) -> Any:
    """datetime64 array (any unit, any shape) -> nested lists of text, NaT -> None."""
    # Casting to seconds floors like the fields of datetime.datetime do.
    seconds = a.astype("datetime64[s]")
    missing = np.isnat(a)
    flat = seconds.ravel()
    matrix = _date_text_matrix(np.where(missing.ravel(), np.datetime64(0, "s"), flat))
    if matrix is not None:
        text = matrix.view("S19").ravel().astype("U19").astype(object).reshape(a.shape)
    else:
        text = np.datetime_as_string(seconds, unit="s")
        text = _np_strings.replace(text, "T", " ", 1).astype(object)
    if missing.any():
        text[missing] = None
    return text.tolist()


def _datetime64_fragment(a: np.ndarray) -> Any:
    """A 1-D datetime64 array as one orjson Fragment of JSON text (NaT -> null), or None when
    a date has no four-digit year."""
    missing = np.isnat(a)
    seconds = np.where(missing, np.datetime64(0, "s"), a.astype("datetime64[s]"))
    matrix = _date_text_matrix(seconds)
    if matrix is None:
        return None
    # Each value as '"YYYY-MM-DD HH:MM:SS",'; a missing one as 'null' padded with blanks,
    # which JSON allows between tokens.
    items = np.empty((a.size, 22), np.uint8)
    items[:, 0] = items[:, 20] = ord('"')
    items[:, 1:20] = matrix
    items[:, 21] = ord(",")
    if missing.any():
        items[missing, :21] = np.frombuffer(b"null" + b" " * 17, np.uint8)
    return _orjson_fragment(b"[" + items.tobytes()[:-1] + b"]")


def _array_value(a: np.ndarray, fast: bool) -> Any:
    kind = a.dtype.kind
    if kind == "M":
        if fast and _orjson_fragment is not None and a.ndim == 1 and a.size:
            fragment = _datetime64_fragment(a)
            if fragment is not None:
                return fragment
        return _datetime64_values(a)
    if kind == "m":
        raise _unsupported(a, f" with dtype {a.dtype}")
    fits_orjson = kind in "biuf" and a.dtype.itemsize <= 8 and a.ndim > 0
    if fast and fits_orjson and _orjson_fragment is not None:
        if kind == "f" and a.dtype.itemsize < 8:
            # The standard backend writes float32/float16 values through
            # Python floats; orjson would write their shortest float32 text.
            a = a.astype(np.float64)
        else:
            # orjson wants C-contiguous arrays in native byte order.
            a = np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("="))
        try:
            return _orjson_fragment(_orjson.dumps(a, option=_orjson.OPT_SERIALIZE_NUMPY))
        except _orjson.JSONEncodeError:
            pass
    if kind == "f" and a.dtype.itemsize <= 8:
        # Missing values become None here, as a whole array, so that the text needs no
        # rewriting of NaN tokens afterwards (which would have to scan all of it).
        finite = np.isfinite(a)
        if not finite.all():
            values = a.astype(object)
            values[~finite] = None
            return values.tolist()
    # Object, string, complex and long double arrays: element by element,
    # through default() where needed.
    return a.tolist()


def _pandas_values(o: Any, tz_dtype: type) -> np.ndarray:
    """Series, Index or ExtensionArray -> numpy array fit for _array_value()."""
    dtype = o.dtype
    if isinstance(dtype, np.dtype):
        return o.to_numpy()
    if isinstance(dtype, tz_dtype):
        # Wall-clock time in the column's own zone, as for single Timestamps.
        naive = o.dt.tz_localize(None) if hasattr(o, "dt") else o.tz_localize(None)
        return naive.to_numpy()
    if dtype.kind in "biu":
        # Nullable integers and booleans: keep ints as ints, NA -> None.
        return o.to_numpy(dtype=object, na_value=None)
    return o.to_numpy()


def _json_value(o: Any, fast: bool) -> Any:
    """Replacement value for an object the JSON backends cannot write themselves."""
    if isinstance(o, np.ndarray):
        return _array_value(o, fast)
    if isinstance(o, datetime.date):
        if isinstance(o, datetime.datetime):
            pandas = _pandas()
            if pandas is not None and o is pandas[1]:  # pd.NaT is a datetime too
                return None
            return _format_datetime(o)
        return f"{o.year:04d}-{o.month:02d}-{o.day:02d} 00:00:00"
    if isinstance(o, np.generic):
        if isinstance(o, np.bool_):
            return bool(o)
        if isinstance(o, np.timedelta64):  # numpy counts it among the integers
            raise _unsupported(o)
        if isinstance(o, np.integer):
            return o.item()
        if isinstance(o, np.floating):
            # float(), not item(): item() of a long double stays a long double.
            return float(o)
        if isinstance(o, np.datetime64):
            return _datetime64_values(np.asarray(o))
        raise _unsupported(o)
    pandas = _pandas()
    if pandas is not None:
        if o is pandas[0]:
            return None
        if isinstance(o, pandas[2]):
            return _array_value(_pandas_values(o, pandas[3]), fast)
    if hasattr(o, "__arrow_c_array__") and hasattr(o, "to_pylist"):
        # A pyarrow Array (text columns kept by Arrow): its values as Python objects.
        return o.to_pylist()
    # orjson writes these natively; the standard backend follows suit.
    if isinstance(o, enum.Enum):
        return o.value
    if isinstance(o, uuid.UUID):
        return str(o)
    raise _unsupported(o)


def _fast_default(o: Any) -> Any:
    return _json_value(o, fast=True)


def _null_for_non_finite(text: str) -> str:
    """Replace the bare tokens NaN, Infinity and -Infinity by null.

    The standard encoder writes non-finite floats as these tokens, which are
    not JSON.  Outside string literals the words can only be such tokens.
    """
    if "NaN" not in text and "Infinity" not in text:
        return text
    parts = _STRING_LITERAL.split(text)
    for i in range(0, len(parts), 2):
        part = parts[i]
        if "NaN" in part:
            part = part.replace("NaN", "null")
        if "Infinity" in part:
            part = part.replace("-Infinity", "null").replace("Infinity", "null")
        parts[i] = part
    return "".join(parts)


class CustomJsonEncoder(json.JSONEncoder):
    """JSON encoder for Orvalith command envelopes.

    Rules on top of the standard ``json`` types (dict key order is kept):

    * numpy arrays become (nested) lists; numeric arrays are converted as a
      whole, never element by element in Python.  numpy scalars become the
      equivalent Python number or bool.
    * pandas Series, Index and extension arrays are written as their values
      (nullable integers stay integers).
    * ``datetime.date``, ``datetime.datetime`` and subclasses (pandas
      Timestamp included), numpy datetime64 scalars and arrays become text in
      the format ``"%Y-%m-%d %H:%M:%S"``; a plain date gets ``00:00:00``,
      fractions of a second are dropped, and for aware values the wall-clock
      time is written without the zone.
    * Missing and non-finite values become ``null``: NaN, +/-Infinity,
      ``pd.NaT``, numpy NaT and ``pd.NA``, as scalars and inside arrays,
      lists and Series.  ``allow_nan`` is therefore ignored.
    * Enum members are written as their value and UUIDs as their text; a pyarrow Array as
      the list of its values.
    * Anything else (set, Decimal, bytes, complex, timedelta, ...) raises
      `TypeError` naming the type.

    With the orjson backend (see
    [`set_backend`][raduviroda.CustomJsonEncoder.set_backend]) and no ``indent``,
    ``sort_keys``, ``skipkeys`` or ``default`` argument, ``encode()`` goes
    through orjson: compact separators and no ASCII escaping, same values.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # Non-finite numbers are rewritten as null, so the standard encoder
        # must be allowed to write them first.
        self.allow_nan = True

    def default(self, o: Any) -> Any:
        return _json_value(o, fast=False)

    def encode(self, o: Any) -> str:
        if self._may_use_orjson():
            try:
                text = _orjson.dumps(o, default=_fast_default, option=_ORJSON_OPTIONS)
            except _orjson.JSONEncodeError:
                pass  # values orjson cannot write, or unsupported types: the standard path decides
            else:
                return text.decode("utf-8")
        return _null_for_non_finite(self._encode_standard(o))

    def iterencode(self, o: Any, _one_shot: bool = False) -> Iterator[str]:
        # json.dump() streams through here; the null rewrite needs the whole text.
        return iter((self.encode(o),))

    def _encode_standard(self, o: Any) -> str:
        return "".join(json.JSONEncoder.iterencode(self, o, _one_shot=True))

    def _may_use_orjson(self) -> bool:
        return (
            get_backend() == "orjson"
            and self.indent is None
            and not self.sort_keys
            and not self.skipkeys
            and getattr(self.default, "__func__", None) is CustomJsonEncoder.default
        )
