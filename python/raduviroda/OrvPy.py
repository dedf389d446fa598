"""The handle class: one ``OrvPy`` object stands for one running Orvalith instance."""

from __future__ import annotations

from typing import Any, Callable, Sequence

import raduviroda as _rv

# Names beginning with two underscores would be mangled inside the class body, so the staged
# upload functions are looked up by name here.
_STAGED = "__vov_"


def _staged(name: str) -> Callable[..., Any]:
    return getattr(_rv, _STAGED + name)


def _as_columns(data: Any) -> Any:
    """A DataFrame or Series as the column list the module sends; a pyarrow Dataset as a stream
    that tells its row count; other data as given."""
    import pandas as pd

    if isinstance(data, (pd.DataFrame, pd.Series)):
        from raduviroda._columns import frame_to_columns

        return frame_to_columns(data)
    if type(data).__module__.startswith("pyarrow") and hasattr(data, "count_rows") and hasattr(
        data, "scanner"
    ):
        return _CountedStream(_dataset_reader(data), data.count_rows())
    return data


def _dataset_reader(data: Any) -> Any:
    """A reader of a pyarrow Dataset's batches that holds little of it in memory at once: the
    batches go out as they come."""
    import pyarrow as pa
    import pyarrow.dataset as ds

    if not isinstance(getattr(data, "format", None), ds.ParquetFileFormat):
        return data.scanner(batch_readahead=1, fragment_readahead=1).to_reader()
    fragments = list(data.get_fragments())
    plain = all(
        f.partition_expression.equals(ds.scalar(True)) and f.physical_schema.equals(data.schema)
        for f in fragments
    )
    if not plain:
        # Partition columns or schemas that differ by file: the scanner puts them together.
        # Parquet's pre-buffering (whole files) and the default read-ahead are left out.
        options = ds.ParquetFragmentScanOptions(pre_buffer=False)
        scanner = data.scanner(batch_readahead=1, fragment_readahead=1,
                               fragment_scan_options=options)
        return scanner.to_reader()

    def batches() -> Any:
        import pyarrow.parquet as pq

        for fragment in fragments:
            with fragment.filesystem.open_input_file(fragment.path) as source:
                # Row group by row group: a scanner holds several of them.
                file = pq.ParquetFile(source, pre_buffer=False)
                yield from file.iter_batches(batch_size=131072, use_threads=False)

    return pa.RecordBatchReader.from_batches(data.schema, batches())


class _CountedStream:
    """An Arrow stream whose row count is known before it is read (a pyarrow Dataset), so that
    a large one goes to Orvalith batch by batch, never whole in memory."""

    def __init__(self, reader: Any, rows: int) -> None:
        self._reader = reader
        self.num_rows = rows

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self._reader.__arrow_c_stream__(requested_schema)


class _NoArgument:
    """Marks an argument the caller did not give (None is a value of its own)."""

    def __repr__(self) -> str:
        return "<no argument>"


_NO_ARGUMENT = _NoArgument()


class OrvPy:
    """A handle to one Orvalith instance.

    Handles are made by ``raduviroda.start_orvalith``, ``raduviroda.connect`` and
    ``raduviroda.connect_local``; do not create them yourself. Every method sends one command
    to the instance (or a few, for uploads) and waits for its reply.

    Attributes set by the module: ``_address`` (bytes) and ``_port`` (int) of the instance,
    ``_supportsGetVersionInfo`` and, when it does, ``_productName``, ``_versionName`` and
    ``_versionNumber``. After the connection was lost, ``_port`` is -1 and ``_address`` empty.
    """

    #: Default reply time-out in milliseconds for every command that has no time-out of its
    #: own. Read once per process, at the first start through the launcher service.
    MAX_TIMEOUT: int = 30000

    def __init__(self) -> None:
        self._address: bytes = b""
        self._port: int = -1
        self._supportsGetVersionInfo: bool = False
        self._productName: Any = None
        self._versionName: Any = None
        self._versionNumber: Any = None

    def __repr__(self) -> str:
        address = self._address.decode("utf-8", "replace") if self._address else "?"
        state = f"{address}:{self._port}" if self._port >= 0 else "connection lost"
        product = f" {self._productName} {self._versionName}" if self._productName else ""
        return f"<OrvPy {state}{product}>"

    # Starting and connecting -------------------------------------------------------------

    @staticmethod
    def start_orvalith(local_orvalith: Any = True, path: str = "", cockpit: Any = None,
                       data: Any = None, arguments: str = "") -> OrvPy:
        """Start a new Orvalith instance and return its handle (see raduviroda.start_orvalith)."""
        extra: dict[str, Any] = {}
        if cockpit is not None:
            extra["cockpit"] = cockpit
        if data is not None:
            extra["data"] = data
        return _rv.start_orvalith(local_orvalith=local_orvalith, path=path or "",
                                  arguments=arguments, **extra)

    @staticmethod
    def connect(ip: str, port: int) -> OrvPy:
        """Attach to a running instance at ``ip``:``port`` (see raduviroda.connect)."""
        return _rv.connect(ip, port)

    @staticmethod
    def connect_local(port: int | None = None) -> OrvPy:
        """Attach to a local instance; without a port, to the last one started."""
        return _rv.connect_local() if port is None else _rv.connect_local(port)

    def close(self) -> None:
        """Close the Orvalith instance of this handle."""
        return _rv.close(self)

    # Demo data ---------------------------------------------------------------------------

    @staticmethod
    def load_demo_data(dataset: str = "openpv_sampled"):
        """Return a demo table as a pandas DataFrame ("openpv_sampled" or "openpv")."""
        return _rv.load_demo_data(dataset)

    @staticmethod
    def _vov_load_demo_data(dataset: str):
        from raduviroda.demo_data import load_demo_data

        return load_demo_data(dataset)

    # Tables ------------------------------------------------------------------------------

    def send_data(self, data: Any, mode: str = "auto", showConfirmationDialogFlag: bool = False,
                  tableDescription: str | None = None) -> None:
        """Send a table to Orvalith, replacing or extending its table (see raduviroda.send_data).

        ``data`` is a pandas DataFrame (or Series), any table with the Arrow PyCapsule
        interface (``__arrow_c_stream__``: a pyarrow Table, RecordBatchReader or Dataset, a
        polars DataFrame, a duckdb result...), or the column-list form
        ``[{"name": ..., "data": [...], "type": ...}, ...]``. How DataFrame columns and a
        data-carrying index are sent is described in ``raduviroda._columns.frame_to_columns``;
        Arrow types in ``raduviroda._columns`` too (numbers and decimals as Float, text and
        dictionaries as String, dates and timestamps in UTC as Date). A table of more than
        a million rows goes in slices, so that its JSON never exists whole; a Dataset or a
        table that tells its row count is then read batch by batch.
        ``mode`` is "auto", "replace", "merge" or "append".
        """
        columns = _as_columns(data)
        if tableDescription is None:
            return _rv.send_data(self, columns, mode, showConfirmationDialogFlag)
        return _rv.send_data(self, columns, mode, showConfirmationDialogFlag, tableDescription)

    def get_data(self, selectionName: str = "", limitToFocus: bool = False,
                 backend: str = "pandas"):
        """Return Orvalith's data table as a pandas DataFrame (or a pyarrow Table or a polars
        DataFrame).

        ``selectionName`` limits it to the records of that selection; ``limitToFocus`` to the
        records in the Focus. Dates come back as datetime64[ns] columns (datetime64[us] for a
        column holding a date before 1677-09-21 or after 2262-04-11, which nanoseconds cannot
        hold), missing numbers as NaN, missing text as None.

        ``backend`` chooses the result: "pandas" (the default), "pyarrow" for a
        ``pyarrow.Table`` or "polars" for a ``polars.DataFrame``. Both are built from the same
        column arrays as the DataFrame, with nulls where the table has missing values; the two
        packages are optional, and ImportError names the one that is missing. polars does not
        allow two columns of one name: such a table raises ValueError there. Another backend
        raises ValueError.
        """
        from raduviroda._tables import read_data

        return read_data(self, selectionName, limitToFocus, backend)

    def get_view_data(self, view_id: str):
        """Return the contents of one view as a pandas DataFrame (its columns converted as by
        get_data)."""
        from raduviroda._tables import read_view_data

        return read_view_data(self, view_id)

    def get_classification(self, name: str):
        """Return one classification (categorical column) as a one-column DataFrame."""
        from raduviroda._tables import read_classification

        return read_classification(self, name)

    # Selections and filter ---------------------------------------------------------------

    def get_condition(self, name: str) -> list[bool]:
        """For each record, whether it belongs to the named condition."""
        return _rv.get_condition(self, name)

    def get_selection(self, name: str | None = None) -> list[bool]:
        """For each record, whether it is in the named selection, or in the Focus (no name)."""
        return _rv.get_selection(self, name)

    def get_filter(self) -> list[bool]:
        """For each record, whether it passes the current filter."""
        return _rv.get_filter(self)

    def set_selection(self, sequence: Sequence[bool], description: str = "",
                      name: str = "") -> None:
        """Set the Focus to the records marked True in ``sequence``."""
        return _rv.set_selection(self, sequence, description, name)

    # Columns and views -------------------------------------------------------------------

    def get_columns(self, selectedOnly: bool = False, fullNames: bool = False) -> list[str]:
        """Names of the table's columns (optionally only the selected ones, or full names)."""
        return _rv.get_columns(self, selectedOnly, fullNames)

    def get_selected_columns(self, fullNames: bool = False) -> list[str]:
        """Names of the selected columns."""
        return _rv.get_selected_columns(self, True, fullNames)

    def set_selected_columns(self, column_names: Sequence[str]) -> None:
        """Select the named columns."""
        return _rv.set_selected_columns(self, column_names)

    def get_view_properties(self, visibleOnly: bool = False):
        """Describe the views of the current cockpit as a pandas DataFrame.

        Columns: "Displayed Name", "Identifier" (the view ID other methods take),
        "Supports Data Export" and "Supports Image Export".
        """
        from raduviroda._frames import view_properties_to_frame

        return view_properties_to_frame(_rv.get_view_properties(self, visibleOnly))

    # Sessions and cockpits ---------------------------------------------------------------

    def load_session(self, filename: str, restoreData: str = "auto") -> None:
        """Load a session file (full path); ``restoreData`` says how its data is restored."""
        return _rv.load_session(self, filename, restoreData)

    def save_session(self, filename: str, mode: Any) -> None:
        """Save the current session to ``filename`` (experimental)."""
        return _rv.experimental.save_session(self, filename, mode)

    def start_cockpit(self, cockpit: str, skipRolesDialog: bool = False) -> None:
        """Start the named cockpit."""
        return _rv.start_cockpit(self, cockpit, skipRolesDialog)

    def start_dashboard(self, dashboard: str, skipRolesDialog: bool = False) -> None:
        """Deprecated name of start_cockpit."""
        return _rv.start_dashboard(self, dashboard, skipRolesDialog)

    def vov_set_default_save_session_path(self, path: str) -> None:
        """Set the folder Orvalith proposes when the user saves a session."""
        return _staged("set_default_save_session_path")(self, path)

    # Images ------------------------------------------------------------------------------

    def save_image(self, viewID: str, filepath: str, parameters: dict | None = None) -> None:
        """Export a view as a PNG file."""
        return _rv.save_image(self, viewID, filepath, {} if parameters is None else parameters)

    def get_image(self, viewID: str, parameters: dict | None = None):
        """Return a view's image as a ``uint8`` numpy array of shape (height, width, channels).

        ``parameters`` are the export parameters of :meth:`save_image` (width, height, title,
        ...). The channels of the emulator's images are red, green, blue and alpha.
        """
        from raduviroda._images import pixels_to_array

        height, width, channels, pixels = _rv.get_image(
            self, viewID, {} if parameters is None else parameters)
        return pixels_to_array(height, width, channels, pixels)

    def export_view_image(self, viewId: str, filePath: str, customName: str = "",
                          style: str = "", height: int = 0, width: int = 0) -> None:
        """Export a view image to a file (experimental)."""
        return _rv.experimental.export_view_image(self, viewId, filePath, customName, style,
                                                  height, width)

    # Scripting ---------------------------------------------------------------------------

    def send_command(self, command: str, /, *args: Any, **kwargs: Any) -> Any:
        """Run a command of Orvalith's scripting interface and return its result."""
        return _rv.experimental.send_command(self, command, *args, **kwargs)

    def add_toolbar_button(self, callback: Callable[..., Any], callback_arg: Any = _NO_ARGUMENT,
                           label: str = "", icon: str = "", tooltip: str = "") -> None:
        """Add a toolbar button that calls ``callback`` on each click.

        A tuple ``callback_arg`` is the argument list, any other value the single argument;
        without one the callback is called with no arguments.
        """
        extra = {} if callback_arg is _NO_ARGUMENT else {"callback_arg": callback_arg}
        return _rv.experimental.add_toolbar_button(self, callback, label=label, icon=icon,
                                                   tooltip=tooltip, **extra)

    # Staged upload -----------------------------------------------------------------------

    def vov_send_data_begin_modify(self, numEntries: int, mode: str = "auto",
                                   bShowConfirmationDialog: bool = False,
                                   tableDescription: str | None = None) -> None:
        """Open a modify transaction for a table of ``numEntries`` rows."""
        begin = _staged("send_data_begin_modify")
        if tableDescription is None:
            return begin(self, numEntries, mode, bShowConfirmationDialog)
        return begin(self, numEntries, mode, bShowConfirmationDialog, tableDescription)

    def vov_send_data_add_column(self, data: Any) -> None:
        """Add columns (a DataFrame, a table with the Arrow PyCapsule interface, a list of
        column dictionaries, or one) to the open transaction."""
        return _staged("send_data_add_column")(self, _as_columns(data))

    def vov_send_data_add_empty_columns(self, data: Any) -> None:
        """Add empty columns to be filled by vov_send_data_write_values_to_column."""
        return _staged("send_data_add_empty_columns")(self, data)

    def vov_send_data_write_values_to_column(self, dataSlice: Sequence[Any], columnName: str,
                                             startIndex: int, columnType: str | None = None):
        """Write a slice of values into an empty column from ``startIndex`` on."""
        write = _staged("send_data_write_values_to_column")
        if columnType is None:
            return write(self, dataSlice, columnName, startIndex)
        return write(self, dataSlice, columnName, startIndex, columnType)

    def vov_send_data_end_modify(self, numEntries: int, anyFailure: bool) -> None:
        """Commit the transaction, or abort it when ``anyFailure`` is True."""
        return _staged("send_data_end_modify")(self, numEntries, anyFailure)


# The documented name of the default-save-path method has two leading underscores, which a class
# body would mangle; give the class that name from outside.
setattr(OrvPy, "__vov_set_default_save_session_path", OrvPy.vov_set_default_save_session_path)
