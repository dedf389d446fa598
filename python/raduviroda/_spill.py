"""Arrow streams whose row count is not known before they are read (a duckdb result, a pyarrow
RecordBatchReader, a generator of batches behind a reader).

The begin command of an upload needs the row count, so such a stream used to be gathered whole
in memory first. A stream that ends within a few megabytes still is; a longer one is written to
a temporary Arrow IPC stream file in the user's temp folder while its rows are counted, then
sent from that file batch by batch as a stream of known length. The file is removed on every
way out, failures and Ctrl-C included.
"""

from __future__ import annotations

import contextlib
import os
import tempfile
from typing import Any, Iterator

import raduviroda as _rv
from raduviroda._errors import InvalidTable, InvalidValue

# A stream that ends within this many bytes of batches goes from memory: through a file, one
# of 1,000 rows took 1.9 times as long, one of 100,000 rows (2.3 MB) 1.5 times.
_MEMORY_BYTES = 8 * 2**20
# The batches of the file hold about this many bytes, and at most _SLICE_ROWS rows (what the
# dataset reader uses): each goes to Orvalith as one slice, whose JSON stays small. With 4 MB
# the upload of 10,000,000 x 3 columns from a file rose by about 55 MB, with 1 MB by 35 MB, in
# the same time.
_SLICE_BYTES = 2**20
_SLICE_ROWS = 131072

# What the module's send_data says when a schema passes its checks but a stream has no rows:
# an empty stream of the schema is handed to it to check the columns before anything is read.
_NO_ROWS = "nothing to send: the table has no rows"


def row_count_unknown(data: Any) -> bool:
    """Whether send_data would read `data` through its Arrow stream without knowing its row
    count first (the same tests as the module's, in the same order), or would learn it from
    a duckdb relation's len(): that runs the query once more only to count, and the stream
    read after it runs ahead of the upload (10,000,000 x 3 columns rose by 316 MB)."""
    if data is None or isinstance(data, (list, tuple, dict)):
        return False
    if not hasattr(data, "__arrow_c_stream__"):
        return False
    module = str(getattr(type(data), "__module__", ""))
    if module.startswith("pandas"):
        return False
    if module.split(".")[0] in ("duckdb", "_duckdb"):
        return True
    for attribute in ("num_rows", "height"):
        try:
            value = getattr(data, attribute)
        except Exception:
            continue
        if isinstance(value, int) and value >= 0:
            return False
    try:
        len(data)
    except Exception:
        return True
    return False


def send_stream(handle: Any, data: Any, arguments: tuple[Any, ...]) -> None:
    """send_data(handle, data, *arguments) for a stream of unknown length, in bounded memory."""
    import pyarrow as pa

    from raduviroda.OrvPy import _CountedStream

    reader = _open(pa, data)
    try:
        _check_columns(pa, handle, reader.schema, arguments)
        pending: list[Any] = []
        size = 0
        rows = 0
        while size <= _MEMORY_BYTES:
            batch = _next_batch(reader)
            if batch is None:
                small = pa.RecordBatchReader.from_batches(reader.schema, pending)
                del pending
                _rv.send_data(handle, _CountedStream(small, rows), *arguments)
                return
            pending.append(batch)
            size += _size(pa, batch)
            rows += batch.num_rows
        with _spilled(pa, reader, pending) as (path, rows):
            _send_file(pa, handle, path, rows, arguments)
    finally:
        reader.close()


def _open(pa: Any, data: Any) -> Any:
    """A pyarrow reader of `data`'s stream; the module's messages for what it refuses."""
    capsule = data.__arrow_c_stream__()
    try:
        return pa.RecordBatchReader._import_from_c_capsule(capsule)
    except pa.ArrowException as error:
        # pyarrow takes nothing but a stream of record batches; a stream without a schema
        # fails the same way.
        text = str(error)
        if "struct" in text.lower():
            raise InvalidValue("an Arrow table must be a stream of record batches") from None
        raise InvalidValue(f"the Arrow stream has no schema: {text}") from error


def _check_columns(pa: Any, handle: Any, schema: Any, arguments: tuple[Any, ...]) -> None:
    """Refuses the columns the module would refuse (a type Orvalith has not, repeated names),
    with its own messages, before anything is read or sent: the module checks an empty stream
    of the same schema, which it then refuses for having no rows."""
    from raduviroda.OrvPy import _CountedStream

    empty = _CountedStream(pa.RecordBatchReader.from_batches(schema, []), 0)
    try:
        _rv.send_data(handle, empty, *arguments)
    except InvalidValue as error:
        if str(error) != _NO_ROWS:
            raise


def _next_batch(reader: Any) -> Any:
    """The next batch, or None at the end; a failing producer as the module reports it."""
    try:
        return reader.read_next_batch()
    except StopIteration:
        return None
    except (KeyboardInterrupt, MemoryError, RecursionError):
        raise
    except Exception as error:
        raise InvalidValue(f"reading the Arrow stream failed: {error}") from error


@contextlib.contextmanager
def _spilled(pa: Any, reader: Any, pending: list[Any]) -> Iterator[tuple[str, int]]:
    """Writes `pending` and the rest of `reader` to a temporary file; yields its path and the
    row count, and removes it afterwards."""
    folder = "the temp folder"
    try:
        # gettempdir() fails too when no candidate folder takes a file.
        folder = tempfile.gettempdir()
        descriptor, path = tempfile.mkstemp(prefix="raduviroda-", suffix=".arrows")
    except OSError as error:
        raise _cannot_keep(folder, error) from error
    try:
        os.close(descriptor)
        rows = 0
        try:
            cut = _can_cut(pa, reader.schema)
            with pa.OSFile(path, "wb") as sink, pa.ipc.new_stream(sink, reader.schema) as writer:
                while pending:
                    rows += _write(pa, writer, pending.pop(0), cut)
                while (batch := _next_batch(reader)) is not None:
                    rows += _write(pa, writer, batch, cut)
                    del batch
        except OSError as error:
            raise _cannot_keep(folder, error) from error
        # The producer's resources (a duckdb result) go before the upload starts.
        reader.close()
        yield path, rows
    finally:
        with contextlib.suppress(OSError):
            os.remove(path)


def _can_cut(pa: Any, schema: Any) -> bool:
    """Whether batches of `schema` can be written in slices: a slice of a view column is
    written with every data buffer of its batch, so those batches are written whole."""
    def views(kind: Any) -> bool:
        if pa.types.is_string_view(kind) or pa.types.is_binary_view(kind):
            return True
        if pa.types.is_dictionary(kind):
            return views(kind.value_type)
        return any(views(kind.field(i).type) for i in range(kind.num_fields))

    return not any(views(field.type) for field in schema)


def _write(pa: Any, writer: Any, batch: Any, cut: bool) -> int:
    """Writes `batch`, in slices of about _SLICE_BYTES when `cut`; its row count."""
    rows = batch.num_rows
    if not cut:
        writer.write_batch(batch)
        return rows
    width = max(1, _size(pa, batch) // max(1, rows))
    step = max(1, min(_SLICE_ROWS, _SLICE_BYTES // width))
    for start in range(0, rows, step):
        writer.write_batch(batch.slice(start, step))
    return rows


def _size(pa: Any, batch: Any) -> int:
    """The bytes `batch` holds. Older pyarrow (22, say) cannot count string views by
    range; then the sizes of its buffers, which for a slice count the whole buffers."""
    try:
        return int(batch.nbytes)
    except pa.ArrowException:
        return int(batch.get_total_buffer_size())


def _cannot_keep(folder: str, error: OSError) -> InvalidTable:
    return InvalidTable(
        f"an Arrow stream of unknown length is kept in a temporary file until its rows are "
        f"counted, and writing it to {folder} failed: {error}; nothing was sent")


def _send_file(pa: Any, handle: Any, path: str, rows: int, arguments: tuple[Any, ...]) -> None:
    """Sends the spilled batches as a stream of `rows` rows, read with plain file reads (a
    memory map would count the file in the resident set and, on Windows, keep it from being
    removed); every handle on the file is closed before it returns."""
    from raduviroda.OrvPy import _CountedStream

    with pa.OSFile(path, "rb") as source:
        reader = pa.ipc.open_stream(source)
        try:
            # Batch by batch even when it is short enough to be gathered: gathered again, a
            # million rows of three columns rose by 84 MB.
            _rv.send_data(handle, _CountedStream(reader, rows, batch_by_batch=True), *arguments)
        finally:
            reader.close()
