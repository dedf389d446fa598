"""Read the application's tables through the native readers, into pandas, pyarrow or polars.

``raduviroda._native`` sends the same commands as the module functions but reads a table
reply in C++, straight into one array per column (see ``raduviroda._frames.arrays_to_frame``
for the form). A reply it does not take (other column types such as "1DCurve", values that do
not fit their column, a malformed reply) comes back as the module function's own result, and
is converted the ordinary way, with the ordinary errors.

The pyarrow and polars tables are built from the same arrays. Unlike pandas, both have a null
of their own: a null of the reply is null there, in every type (a NaN the reply sent as a
number stays NaN).
"""

from __future__ import annotations

import importlib
import logging
import time
from typing import Any, Sequence

import numpy as np

import raduviroda as _rv
from raduviroda import _frames, _log

BACKENDS = ("pandas", "pyarrow", "polars")


def read_data(handle: Any, selection_name: str, limit_to_focus: bool, backend: str) -> Any:
    """The table of ``handle`` (optionally a selection's or the Focus' records) in ``backend``."""
    started = time.perf_counter()
    table = _read_data(handle, selection_name, limit_to_focus, backend)
    if _log.logger.isEnabledFor(logging.INFO):
        rows, columns = _shape(table)
        _log.event(f"read {rows} rows x {columns} columns from Orvalith at "
                   f"{_text(handle._address)}:{handle._port} into {backend} in "
                   f"{time.perf_counter() - started:.3f} s")
    return table


def _text(address: Any) -> str:
    return address.decode() if isinstance(address, bytes) else str(address)


def _shape(table: Any) -> tuple[int, int]:
    if hasattr(table, "num_rows"):  # pyarrow
        return table.num_rows, table.num_columns
    return table.shape  # pandas, polars


def _read_data(handle: Any, selection_name: str, limit_to_focus: bool, backend: str) -> Any:
    library = _backend_library(backend)
    result = _rv._native.get_data(handle, selection_name, limit_to_focus)
    if result[0] == "arrays":
        _tag, rows, columns = result
        if backend == "pyarrow":
            return _arrow_table(library, columns)
        if backend == "polars":
            return _polars_frame(library, columns)
        try:
            return _frames.arrays_to_frame(rows, columns)
        except _frames._OrdinaryPathNeeded:
            return _frames.columns_to_frame(_rv.get_data(handle, selection_name, limit_to_focus))
    frame = _frames.columns_to_frame(result[1])
    if backend == "pyarrow":
        return library.Table.from_pandas(frame, preserve_index=False)
    if backend == "polars":
        _require_unique(frame.columns)
        return library.from_pandas(frame)
    return frame


def read_view_data(handle: Any, view_id: Any) -> Any:
    """The contents of one view as a pandas DataFrame."""
    result = _rv._native.get_view_data(handle, view_id)
    if result[0] == "arrays":
        try:
            return _frames.arrays_to_frame(result[1], result[2])
        except _frames._OrdinaryPathNeeded:
            return _frames.view_data_to_frame(_rv.get_view_data(handle, view_id))
    return _frames.view_data_to_frame(result[1])


def read_classification(handle: Any, name: Any) -> Any:
    """One classification as a one-column categorical pandas DataFrame."""
    result = _rv._native.get_classification(handle, name)
    if result[0] == "arrays":
        labels = result[2][0][2]
    else:
        labels = result[1]
    return _frames.classification_to_frame(name, labels)


# Backends ----------------------------------------------------------------------------------


def _backend_library(backend: str) -> Any:
    """The module of ``backend`` (None for pandas, which the frames module imports)."""
    if backend not in BACKENDS:
        raise ValueError(
            f"unknown backend {backend!r}; choose one of {', '.join(map(repr, BACKENDS))}"
        )
    if backend == "pandas":
        return None
    try:
        return importlib.import_module(backend)
    except ImportError as error:
        raise ImportError(
            f"backend={backend!r} needs the package '{backend}', which is not installed; "
            f"install it with 'pip install {backend}'"
        ) from error


def _mask(missing: Any) -> Any:
    return None if missing is None else np.frombuffer(missing, dtype=np.bool_)


def _numpy_values(kind: str, values: Any, unit: Any) -> np.ndarray:
    if kind == "Float":
        return np.frombuffer(values, dtype=np.float64)
    if kind == "Bool":
        return np.frombuffer(values, dtype=np.bool_)
    if kind == "Date":
        return np.frombuffer(values, dtype=np.int64).view(f"datetime64[{unit}]")
    raise ValueError(f"no numeric array for a column of type {kind!r}")


def _arrow_table(pa: Any, columns: Sequence[tuple]) -> Any:
    names, arrays = [], []
    for name, kind, values, missing, unit in columns:
        names.append(name)
        if kind == "String":
            arrays.append(pa.array(values, type=pa.string()))
        else:
            arrays.append(pa.array(_numpy_values(kind, values, unit), mask=_mask(missing)))
    # from_arrays keeps duplicate names, as the reply has them.
    return pa.Table.from_arrays(arrays, names=names)


def _polars_frame(pl: Any, columns: Sequence[tuple]) -> Any:
    _require_unique([column[0] for column in columns])
    series = []
    for name, kind, values, missing, unit in columns:
        if kind == "String":
            series.append(pl.Series(name, values, dtype=pl.String))
            continue
        array = _numpy_values(kind, values, unit)
        mask = _mask(missing)
        series.append(pl.Series(name, array if mask is None else np.ma.masked_array(array, mask)))
    return pl.DataFrame(series)


def _require_unique(names: Sequence[Any]) -> None:
    seen: set[Any] = set()
    for name in names:
        if name in seen:
            raise ValueError(
                f"the table has more than one column named {name!r}, which a polars DataFrame "
                "cannot hold; use backend='pandas' or backend='pyarrow'"
            )
        seen.add(name)
