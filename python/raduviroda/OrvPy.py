"""The handle class: one ``OrvPy`` object stands for one running Orvalith instance."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Sequence

import raduviroda as _rv

if TYPE_CHECKING:
    import numpy as np
    import pandas as pd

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
    a large one goes to Orvalith batch by batch, never whole in memory. With `batch_by_batch`
    it goes so whatever its length (the module would gather a table of up to a slice of rows
    first)."""

    def __init__(self, reader: Any, rows: int, batch_by_batch: bool = False) -> None:
        self._reader = reader
        self.num_rows = rows
        self._raduviroda_batch_by_batch = batch_by_batch

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self._reader.__arrow_c_stream__(requested_schema)


def _spills(data: Any, mode: Any, description: Any) -> bool:
    """Whether `data` is an Arrow stream of unknown length that goes through a temporary file
    (see _spill); without pyarrow 16 or later, or with arguments the module refuses, it goes as
    before."""
    from raduviroda._spill import row_count_unknown

    def text(value: Any) -> bool:
        return isinstance(value, str) and "\0" not in value

    if not (text(mode) and (description is None or text(description))):
        return False
    if not row_count_unknown(data):
        return False
    try:
        import pyarrow
    except ImportError:
        return False
    # Older ones cannot read every stream the module can (string views), nor write it to a file.
    major = pyarrow.__version__.split(".")[0]
    return major.isdigit() and int(major) >= 16


class _NoArgument:
    """Marks an argument the caller did not give (None is a value of its own)."""

    def __repr__(self) -> str:
        return "<no argument>"


_NO_ARGUMENT = _NoArgument()


class OrvPy:
    """A handle to one Orvalith instance.

    Handles are made by [`start_orvalith`][raduviroda.start_orvalith],
    [`connect`][raduviroda.connect] and [`connect_local`][raduviroda.connect_local] (or the
    static methods of the same names here); do not create them yourself. Every method sends
    one command to the instance (or a few, for uploads) and waits for its reply; each is the
    module function of the same name with the handle as first argument, and raises what that
    function raises (see its entry).

    The module keeps the connection's state in attributes of the handle: `_address` (bytes)
    and `_port` (int) of the instance, `_supportsGetVersionInfo` and, when it does,
    `_productName`, `_versionName` and `_versionNumber`. After the connection was lost,
    `_port` is -1 and `_address` empty, and every command raises
    [`ConnectionFailed`][raduviroda.ConnectionFailed].

    Examples:
        >>> orv = raduviroda.start_orvalith()
        >>> orv
        <OrvPy 127.0.0.1:50123 Orvalith Emulator 0.1.0>
        >>> orv.send_data(raduviroda.load_demo_data())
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
    def start_orvalith(local_orvalith: bool = True, path: str = "", cockpit: str | None = None,
                       data: Any = None, arguments: str = "") -> OrvPy:
        """Start a new Orvalith instance and return its handle.

        As [`raduviroda.start_orvalith`][raduviroda.start_orvalith], which describes the
        arguments and what it raises.

        Examples:
            >>> orv = OrvPy.start_orvalith(data=raduviroda.load_demo_data())
        """
        extra: dict[str, Any] = {}
        if cockpit is not None:
            extra["cockpit"] = cockpit
        if data is not None:
            extra["data"] = data
        return _rv.start_orvalith(local_orvalith=local_orvalith, path=path or "",
                                  arguments=arguments, **extra)

    @staticmethod
    def connect(ip: str, port: int) -> OrvPy:
        """Attach to a running instance at `ip`:`port`.

        As [`raduviroda.connect`][raduviroda.connect], which describes what it raises.

        Examples:
            >>> orv = OrvPy.connect("127.0.0.1", 50123)
        """
        return _rv.connect(ip, port)

    @staticmethod
    def connect_local(port: int | None = None) -> OrvPy:
        """Attach to a local instance; without a port, to the last one started.

        As [`raduviroda.connect_local`][raduviroda.connect_local], which describes what it
        raises.

        Examples:
            >>> orv = OrvPy.connect_local()
        """
        return _rv.connect_local() if port is None else _rv.connect_local(port)

    def close(self) -> None:
        """Close the Orvalith instance of this handle.

        No reply is awaited; once the instance has gone, further commands on this handle
        raise [`ConnectionFailed`][raduviroda.ConnectionFailed].

        Raises:
            ConnectionFailed: The command could not be sent.

        Examples:
            >>> orv.close()
        """
        return _rv.close(self)

    # Demo data ---------------------------------------------------------------------------

    @staticmethod
    def load_demo_data(dataset: str = "openpv_sampled") -> pd.DataFrame:
        """Return a demo table as a pandas DataFrame.

        Args:
            dataset: `"openpv_sampled"` (the default, 5,256 rows) or `"openpv"` (105,120
                rows); see [`raduviroda.demo_data`][raduviroda.demo_data].

        Returns:
            A fresh copy of the table.

        Raises:
            ValueError: Another name.

        Examples:
            >>> OrvPy.load_demo_data().columns[:3].tolist()
            ['timestamp', 'site', 'weather']
        """
        return _rv.load_demo_data(dataset)

    @staticmethod
    def _vov_load_demo_data(dataset: str) -> pd.DataFrame:
        from raduviroda.demo_data import load_demo_data

        return load_demo_data(dataset)

    # Tables ------------------------------------------------------------------------------

    def send_data(self, data: Any, mode: str = "auto", showConfirmationDialogFlag: bool = False,
                  tableDescription: str | None = None) -> None:
        """Send a table to Orvalith, replacing or extending its table.

        DataFrame columns go by their dtype: numbers as Float, text and categories as String,
        booleans as Bool, dates and time stamps as Date (aware ones in UTC); a data-carrying
        index goes as a column of its own. Arrow types map alike: numbers and decimals as
        Float, text and dictionaries as String, dates and timestamps in UTC as Date. A table
        of more than a million rows goes in slices, so that its JSON never exists whole; a
        pyarrow Dataset, or a table that tells its row count, is then read batch by batch. A
        stream that does not tell it (a duckdb result, a RecordBatchReader) and is longer than
        a few megabytes is counted into a temporary file of the temp folder first and sent from
        there; the file is removed afterwards. Progress is printed.

        Args:
            data: A pandas DataFrame or Series; any table with the Arrow PyCapsule interface
                (`__arrow_c_stream__`: a pyarrow Table, RecordBatchReader or Dataset, a
                polars DataFrame, a duckdb result...); or the column-list form
                `[{"name": ..., "data": [...], "type": ...}, ...]`.
            mode: `"auto"` (the default), `"replace"`, `"merge"` or `"append"`.
            showConfirmationDialogFlag: True makes Orvalith show its confirmation dialog.
            tableDescription: Text Orvalith shows for the table; `"Python"` when not given.

        Raises:
            InvalidValue: A column or value cannot be sent; the message names the column
                (and the row).
            InvalidTable: Columns of different lengths, a value the JSON encoder cannot
                write (its own exception is the `__cause__`), or a stream that could not be
                written to the temporary file (the `OSError` is the `__cause__`).
            ConnectionLost: The connection ended during the upload.
            ConnectionFailed: A command could not be sent, or no reply came in time.
            CommandRefused: Orvalith refused the table.

        Examples:
            >>> orv.send_data(raduviroda.load_demo_data(), mode="replace")
            >>> orv.send_data(pyarrow.table({"x": [1.0, 2.0]}), mode="append")
        """
        columns = _as_columns(data)
        if columns is data and _spills(data, mode, tableDescription):
            from raduviroda._spill import send_stream

            arguments: tuple[Any, ...] = (mode, showConfirmationDialogFlag) + (
                () if tableDescription is None else (tableDescription,))
            return send_stream(self, data, arguments)
        if tableDescription is None:
            return _rv.send_data(self, columns, mode, showConfirmationDialogFlag)
        return _rv.send_data(self, columns, mode, showConfirmationDialogFlag, tableDescription)

    def get_data(self, selectionName: str = "", limitToFocus: bool = False,
                 backend: str = "pandas") -> Any:
        """Return Orvalith's data table as a pandas DataFrame (or a pyarrow Table or a polars
        DataFrame).

        Dates come back as `datetime64[ns]` columns (`datetime64[us]` for a column holding a
        date before 1677-09-21 or after 2262-04-11, which nanoseconds cannot hold), missing
        numbers as NaN, missing text as None. The pyarrow and polars results are built from
        the same column arrays as the DataFrame, with nulls where the table has missing
        values.

        Args:
            selectionName: Name of a selection to limit the table to; `""` (the default) for
                the whole table.
            limitToFocus: True returns only the records in the Focus.
            backend: `"pandas"` (the default), `"pyarrow"` for a `pyarrow.Table` or
                `"polars"` for a `polars.DataFrame`.

        Returns:
            The table, one column per Orvalith column, one row per record.

        Raises:
            ValueError: Another backend, or the polars backend for a table with two columns
                of one name (polars does not allow that).
            ImportError: The backend's package (pyarrow or polars) is not installed.
            ConnectionFailed: The command could not be sent, or no reply came in time.
            InvalidReply: The reply holds no table.

        Examples:
            >>> table = orv.get_data()
            >>> focus = orv.get_data(limitToFocus=True)
            >>> arrow = orv.get_data(backend="pyarrow")
        """
        from raduviroda._tables import read_data

        return read_data(self, selectionName, limitToFocus, backend)

    def get_view_data(self, view_id: str) -> pd.DataFrame:
        """Return the contents of one view as a pandas DataFrame.

        Its columns are converted as by [`get_data`][raduviroda.OrvPy.OrvPy.get_data]. Only
        visible views that support data export deliver data.

        Args:
            view_id: The view's identifier, as
                [`get_view_properties`][raduviroda.OrvPy.OrvPy.get_view_properties] lists it.

        Returns:
            The view's contents.

        Raises:
            CommandRefused: The view cannot deliver its data (Orvalith's message; a
                `RuntimeWarning`).
            ConnectionFailed: The command could not be sent, or no reply came in time.

        Examples:
            >>> views = orv.get_view_properties()
            >>> contents = orv.get_view_data(views["Identifier"][0])
        """
        from raduviroda._tables import read_view_data

        return read_view_data(self, view_id)

    def get_classification(self, name: str) -> pd.DataFrame:
        """Return one classification (categorical column) as a one-column DataFrame.

        Args:
            name: Name of a classification that exists in Orvalith.

        Returns:
            A categorical column named `name`, one label per record.

        Raises:
            CommandRefused: There is no such classification.
            InvalidReply: No reply arrived, or it cannot be read.

        Examples:
            >>> orv.get_classification("Cluster")["Cluster"].value_counts()
        """
        from raduviroda._tables import read_classification

        return read_classification(self, name)

    # Selections and filter ---------------------------------------------------------------

    def get_condition(self, name: str) -> list[bool]:
        """For each record, whether it belongs to the named condition.

        Args:
            name: Name of a condition (named selection).

        Returns:
            One bool per record, in table order.

        Raises:
            CommandRefused: There is no condition of that name.

        Examples:
            >>> high = orv.get_condition("High")
        """
        return _rv.get_condition(self, name)

    def get_selection(self, name: str | None = None) -> list[bool]:
        """For each record, whether it is in the named selection, or in the Focus (no name).

        Args:
            name: Name of a selection; None (the default) for the Focus.

        Returns:
            One bool per record, in table order.

        Raises:
            CommandRefused: There is no selection of that name.

        Examples:
            >>> focus = orv.get_selection()
            >>> in_focus = orv.get_data()[focus]
        """
        return _rv.get_selection(self, name)

    def get_filter(self) -> list[bool]:
        """For each record, whether it passes the current filter.

        Returns:
            One bool per record, in table order.

        Raises:
            InvalidReply: The reply holds no such list.

        Examples:
            >>> passed = orv.get_filter()
        """
        return _rv.get_filter(self)

    def set_selection(self, sequence: Sequence[bool], description: str = "",
                      name: str = "") -> None:
        """Set the Focus to the records marked True in `sequence`.

        Args:
            sequence: One bool per record: a list, tuple, numpy array or pandas Series.
            description: Text describing the selection; when empty,
                `"<address>:<port> Python selection"`.
            name: When given, the records are also kept as a condition of that name.

        Raises:
            SyntaxError: `sequence` is not a sequence.
            CommandFailed: Orvalith reported a failure.

        Examples:
            >>> table = orv.get_data()
            >>> orv.set_selection(table["ac_power_kw"] > 100, name="High")
        """
        return _rv.set_selection(self, sequence, description, name)

    # Columns and views -------------------------------------------------------------------

    def get_columns(self, selectedOnly: bool = False, fullNames: bool = False) -> list[str]:
        """Names of the table's columns (optionally only the selected ones, or full names).

        Args:
            selectedOnly: True lists only the selected columns.
            fullNames: True gives each column's full path in the attribute hierarchy.

        Returns:
            The column names, in table order.

        Raises:
            InvalidReply: The reply holds no list of names.

        Examples:
            >>> orv.get_columns()
            ['timestamp', 'site', 'weather', ...]
        """
        return _rv.get_columns(self, selectedOnly, fullNames)

    def get_selected_columns(self, fullNames: bool = False) -> list[str]:
        """Names of the selected columns.

        Args:
            fullNames: True gives each column's full path in the attribute hierarchy.

        Returns:
            The names, in the form that
                [`set_selected_columns`][raduviroda.OrvPy.OrvPy.set_selected_columns] takes.

        Raises:
            InvalidReply: The reply holds no list of names.

        Examples:
            >>> orv.get_selected_columns()
            ['ac_power_kw']
        """
        return _rv.get_selected_columns(self, True, fullNames)

    def set_selected_columns(self, column_names: Sequence[str]) -> None:
        """Select the named columns.

        Args:
            column_names: Exact names of the columns; a single string is refused.

        Raises:
            SyntaxError: `column_names` is not a sequence.
            CommandFailed: Orvalith reported a failure (an unknown column, say).

        Examples:
            >>> orv.set_selected_columns(["ac_power_kw", "irradiance_w_m2"])
        """
        return _rv.set_selected_columns(self, column_names)

    def get_view_properties(self, visibleOnly: bool = False) -> pd.DataFrame:
        """Describe the views of the current cockpit as a pandas DataFrame.

        Args:
            visibleOnly: True lists only the visible views.

        Returns:
            One row per view, with the columns "Displayed Name", "Identifier" (the view ID
                the other methods take), "Supports Data Export" and "Supports Image Export".

        Raises:
            InvalidReply: The reply holds no data.

        Examples:
            >>> views = orv.get_view_properties()
            >>> views[views["Supports Image Export"]]["Identifier"].tolist()
        """
        from raduviroda._frames import view_properties_to_frame

        return view_properties_to_frame(_rv.get_view_properties(self, visibleOnly))

    # Sessions and cockpits ---------------------------------------------------------------

    def load_session(self, filename: str, restoreData: str = "auto") -> None:
        """Load a session file.

        Args:
            filename: Full path of the session file.
            restoreData: How its data is restored: `"auto"` (the default), `"askUser"`,
                `"fromEmbedded"`, `"fromLink"`, `"fromLinkWithDialog"` or `"no"`.

        Raises:
            CommandFailed: The session cannot be loaded (Orvalith's message).

        Examples:
            >>> orv.load_session(r"C:\\Users\\me\\analysis.orvalith")
        """
        return _rv.load_session(self, filename, restoreData)

    def save_session(self, filename: str, mode: Any) -> None:
        """Save the current session to `filename` (experimental).

        As [`raduviroda.experimental.save_session`][raduviroda.experimental.save_session].

        Args:
            filename: Path of the session file to write.
            mode: The export mode, passed on as it is (the emulator takes `"Embedded"` and
                `"Linked"`).

        Raises:
            CommandFailed: The session cannot be saved (Orvalith's message).

        Examples:
            >>> orv.save_session(r"C:\\Users\\me\\analysis.orvalith", "Embedded")
        """
        return _rv.experimental.save_session(self, filename, mode)

    def start_cockpit(self, cockpit: str, skipRolesDialog: bool = False) -> None:
        """Start the named cockpit.

        The call returns when the cockpit is up, which includes the time the user spends in
        the role assignment dialog.

        Args:
            cockpit: Name of the cockpit.
            skipRolesDialog: True lets Orvalith assign the roles itself where it can.

        Raises:
            CommandRefused: The cockpit cannot be started (Orvalith's message).

        Examples:
            >>> orv.start_cockpit("Overview", skipRolesDialog=True)
        """
        return _rv.start_cockpit(self, cockpit, skipRolesDialog)

    def start_dashboard(self, dashboard: str, skipRolesDialog: bool = False) -> None:
        """Deprecated name of [`start_cockpit`][raduviroda.OrvPy.OrvPy.start_cockpit].

        Args:
            dashboard: Name of the cockpit.
            skipRolesDialog: As for `start_cockpit`.

        Raises:
            CommandRefused: The cockpit cannot be started.
        """
        return _rv.start_dashboard(self, dashboard, skipRolesDialog)

    def vov_set_default_save_session_path(self, path: str) -> None:
        """Set the folder Orvalith proposes when the user saves a session.

        Also reachable under its older name `__vov_set_default_save_session_path`.

        Args:
            path: The folder.

        Raises:
            CommandFailed: Orvalith refused the path.

        Examples:
            >>> orv.vov_set_default_save_session_path(r"C:\\Users\\me\\sessions")
        """
        return _staged("set_default_save_session_path")(self, path)

    # Images ------------------------------------------------------------------------------

    def save_image(self, viewID: str, filepath: str,
                   parameters: dict[str, Any] | None = None) -> None:
        """Export a view as a PNG file.

        Args:
            viewID: The view's identifier, as
                [`get_view_properties`][raduviroda.OrvPy.OrvPy.get_view_properties] lists it.
            filepath: Full path of the file, extension included.
            parameters: Export parameters (see [`raduviroda.save_image`][raduviroda.save_image]):
                `width`, `height`, `title`, `font`...

        Raises:
            InvalidArgument: `viewID` or `filepath` is empty, or `parameters` is not a dict.
            CommandFailed: Orvalith reported a failure: no file was written.

        Examples:
            >>> orv.save_image("Histogram", r"C:\\Users\\me\\histogram.png", {"width": 800})
        """
        return _rv.save_image(self, viewID, filepath, {} if parameters is None else parameters)

    def get_image(self, viewID: str,
                  parameters: dict[str, Any] | None = None) -> np.ndarray[Any, Any]:
        """Return a view's image as a `uint8` numpy array of shape (height, width, channels).

        Args:
            viewID: The view's identifier.
            parameters: The export parameters of
                [`save_image`][raduviroda.OrvPy.OrvPy.save_image] (`width`, `height`,
                `title`, ...).

        Returns:
            The pixels; the channels of the emulator's images are red, green, blue and alpha.

        Raises:
            InvalidArgument: `viewID` is empty, or `parameters` is not a dict.
            CommandFailed: The export failed (Orvalith's message).

        Examples:
            >>> picture = orv.get_image("Histogram", {"width": 640, "height": 480})
            >>> picture.shape
            (480, 640, 4)
        """
        from raduviroda._images import pixels_to_array

        height, width, channels, pixels = _rv.get_image(
            self, viewID, {} if parameters is None else parameters)
        return pixels_to_array(height, width, channels, pixels)

    def export_view_image(self, viewId: str, filePath: str, customName: str = "",
                          style: str = "", height: int = 0, width: int = 0) -> None:
        """Export a view image to a file (experimental).

        As [`raduviroda.experimental.export_view_image`][raduviroda.experimental.export_view_image].

        Args:
            viewId: The view's identifier.
            filePath: Where Orvalith writes the image.
            customName: A custom name for the saved image.
            style: Path of a style file for this export.
            height: Image height in pixels; 0 leaves it to the view.
            width: Image width in pixels; 0 leaves it to the view.

        Raises:
            InvalidArgument: `viewId` or `filePath` is empty.
            CommandFailed: Orvalith reported a failure.

        Examples:
            >>> orv.export_view_image("Histogram", r"C:\\Users\\me\\h.png", width=800)
        """
        return _rv.experimental.export_view_image(self, viewId, filePath, customName, style,
                                                  height, width)

    # Scripting ---------------------------------------------------------------------------

    def send_command(self, command: str, /, *args: Any, **kwargs: Any) -> Any:
        """Run a command of Orvalith's scripting interface and return its result.

        As [`raduviroda.experimental.send_command`][raduviroda.experimental.send_command]:
        the arguments travel as JSON, the result comes back as Python data.

        Args:
            command: Name of the command.
            *args: Positional arguments of the command.
            **kwargs: Keyword arguments of the command.

        Returns:
            The command's result; an empty dict when it returns nothing.

        Raises:
            InvalidArgument: `command` is not a string.
            InvalidReply: The reply carries no result.

        Examples:
            >>> orv.send_command("PageUrl")             # a command of the emulator
        """
        return _rv.experimental.send_command(self, command, *args, **kwargs)

    def add_toolbar_button(self, callback: Callable[..., Any], callback_arg: Any = _NO_ARGUMENT,
                           label: str = "", icon: str = "", tooltip: str = "") -> None:
        """Add a toolbar button that calls `callback` on each click.

        The callback runs on a background thread; what it raises is printed, not raised.

        Args:
            callback: Called on every click.
            callback_arg: A tuple is the argument list, any other value the single argument;
                without one the callback is called with no arguments.
            label: Text of the button.
            icon: A GTK stock id, such as `"gtk-execute"`.
            tooltip: Tooltip of the button.

        Raises:
            InvalidArgument: `callback` is not callable.

        Examples:
            >>> orv.add_toolbar_button(lambda: print(sum(orv.get_selection())),
            ...                        label="Count the Focus")
        """
        extra = {} if callback_arg is _NO_ARGUMENT else {"callback_arg": callback_arg}
        return _rv.experimental.add_toolbar_button(self, callback, label=label, icon=icon,
                                                   tooltip=tooltip, **extra)

    # Staged upload -----------------------------------------------------------------------

    def vov_send_data_begin_modify(self, numEntries: int, mode: str = "auto",
                                   bShowConfirmationDialog: bool = False,
                                   tableDescription: str | None = None) -> None:
        """Open a modify transaction for a table of `numEntries` rows.

        For uploads built step by step; [`send_data`][raduviroda.OrvPy.OrvPy.send_data] does
        all steps in one call. Add columns next and end with
        [`vov_send_data_end_modify`][raduviroda.OrvPy.OrvPy.vov_send_data_end_modify].

        Args:
            numEntries: Number of rows; not 0.
            mode: `"auto"` (the default), `"replace"`, `"merge"` or `"append"`.
            bShowConfirmationDialog: True makes Orvalith show its confirmation dialog.
            tableDescription: Text Orvalith shows for the table; `"Python"` when not given.

        Raises:
            InvalidValue: `numEntries` is 0.
            CommandRefused: Orvalith refused the transaction.

        Examples:
            >>> orv.vov_send_data_begin_modify(len(table), "replace")
            >>> orv.vov_send_data_add_column(table)
            >>> orv.vov_send_data_end_modify(len(table), False)
        """
        begin = _staged("send_data_begin_modify")
        if tableDescription is None:
            return begin(self, numEntries, mode, bShowConfirmationDialog)
        return begin(self, numEntries, mode, bShowConfirmationDialog, tableDescription)

    def vov_send_data_add_column(self, data: Any) -> None:
        """Add whole columns to the open transaction.

        Args:
            data: A DataFrame, a table with the Arrow PyCapsule interface, a list of column
                dicts, or one.

        Raises:
            InvalidValue: A column or value cannot be sent.
            InvalidTable: The columns have different lengths.
            CommandRefused: Orvalith refused a column.
        """
        return _staged("send_data_add_column")(self, _as_columns(data))

    def vov_send_data_add_empty_columns(self, data: Any) -> None:
        """Add empty columns to the open transaction, to be filled by
        [`vov_send_data_write_values_to_column`][raduviroda.OrvPy.OrvPy.vov_send_data_write_values_to_column].

        Args:
            data: A list of column dicts with `"name"` and `"data"`; the values give the row
                count and the type, and are not sent.

        Raises:
            InvalidTable: The columns have different lengths.
            CommandRefused: Orvalith refused a column.
        """
        return _staged("send_data_add_empty_columns")(self, data)

    def vov_send_data_write_values_to_column(self, dataSlice: Sequence[Any], columnName: str,
                                             startIndex: int,
                                             columnType: str | None = None) -> None:
        """Write a slice of values into an empty column from `startIndex` on.

        Args:
            dataSlice: The values.
            columnName: Name of the column.
            startIndex: First row to write, 0 or more.
            columnType: `"Float"`, `"String"`, `"Bool"` or `"Date"`; found from the values
                when not given.

        Raises:
            InvalidValue: The slice is not a sequence, the name is empty or the index
                negative.
            CommandRefused: Orvalith refused the values.

        Examples:
            >>> orv.vov_send_data_write_values_to_column([1.0, 2.0], "x", 0)
        """
        write = _staged("send_data_write_values_to_column")
        if columnType is None:
            return write(self, dataSlice, columnName, startIndex)
        return write(self, dataSlice, columnName, startIndex, columnType)

    def vov_send_data_end_modify(self, numEntries: int, anyFailure: bool) -> None:
        """Commit the transaction, or discard it when `anyFailure` is True.

        Args:
            numEntries: The row count given when it began.
            anyFailure: True discards the transaction, False commits it.

        Raises:
            ConnectionLost: The connection was lost.
            CommandRefused: Orvalith refused the transaction.
        """
        return _staged("send_data_end_modify")(self, numEntries, anyFailure)


# The documented name of the default-save-path method has two leading underscores, which a class
# body would mangle; give the class that name from outside.
setattr(OrvPy, "__vov_set_default_save_session_path", OrvPy.vov_set_default_save_session_path)
