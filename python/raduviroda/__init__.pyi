# Types of the raduviroda package: the functions of the native module raduviroda, which the
# package re-exports, and the package's own attributes.
#
# The site's API reference is rendered from these docstrings. Each one's first line is the
# first line of the function's runtime docstring (help() shows that one); the rest is written
# for the reference: Args, Returns, Raises and an Example.
from typing import Any, Sequence

import pandas

from raduviroda import CustomJsonEncoder as CustomJsonEncoder
from raduviroda import OrvPy as OrvPy
from raduviroda import _native as _native
from raduviroda import experimental as experimental
from raduviroda._errors import ApplicationError as ApplicationError
from raduviroda._errors import AuthenticationFailed as AuthenticationFailed
from raduviroda._errors import CommandFailed as CommandFailed
from raduviroda._errors import CommandRefused as CommandRefused
from raduviroda._errors import ConnectionFailed as ConnectionFailed
from raduviroda._errors import ConnectionLost as ConnectionLost
from raduviroda._errors import Error as Error
from raduviroda._errors import InstanceNotFound as InstanceNotFound
from raduviroda._errors import InvalidArgument as InvalidArgument
from raduviroda._errors import InvalidHandle as InvalidHandle
from raduviroda._errors import InvalidReply as InvalidReply
from raduviroda._errors import InvalidTable as InvalidTable
from raduviroda._errors import InvalidValue as InvalidValue
from raduviroda._errors import ReplyTimeout as ReplyTimeout
from raduviroda._errors import StartFailed as StartFailed

__all__ = [
    "close",
    "connect",
    "connect_local",
    "get_classification",
    "get_columns",
    "get_condition",
    "get_data",
    "get_filter",
    "get_image",
    "get_selected_columns",
    "get_selection",
    "get_view_data",
    "get_view_properties",
    "load_demo_data",
    "load_session",
    "save_image",
    "send_data",
    "set_selected_columns",
    "set_selection",
    "start_cockpit",
    "start_dashboard",
    "start_orvalith",
    "CustomJsonEncoder",
    "OrvPy",
    "experimental",
    "Error",
    "InvalidArgument",
    "InvalidHandle",
    "InvalidValue",
    "InvalidTable",
    "ConnectionFailed",
    "AuthenticationFailed",
    "ReplyTimeout",
    "ConnectionLost",
    "InstanceNotFound",
    "StartFailed",
    "InvalidReply",
    "ApplicationError",
    "CommandRefused",
    "CommandFailed",
]
__version__: str
_VERSION_MAJOR: int
_VERSION_MINOR: int
_VERSION_BUGFIX: int
_PythonIsRunEmbedded: bool
_UPLOAD_SLICE_ROWS: int

# --- starting and connecting -----------------------------------------------------------------

def start_orvalith(
    local_orvalith: bool = True,
    path: str = "",
    cockpit: str | None = None,
    data: Any = None,
    arguments: str = "",
    dashboard: str | None = None,
) -> OrvPy.OrvPy:
    """Starts a new instance of orvalith and returns a handle to it.

    Orvalith is started from `path`, or from the local installation; with
    `local_orvalith=False`, or when no installation is found, the launcher service
    `OrvalithStarter` is asked to start it. The call returns when the new instance has
    reported that it runs, and the handle is connected. The instance outlives the script:
    close it with [`close`][raduviroda.close].

    Args:
        local_orvalith: True (the default) starts the local installation, or the program at
            `path`; False asks the launcher service `OrvalithStarter` for an instance.
        path: Full path of the Orvalith program; empty (the default) looks for the
            installation.
        cockpit: Name of a cockpit to start once the instance runs.
        data: A first table, in any form [`send_data`][raduviroda.send_data] takes.
        arguments: Further command-line arguments for Orvalith, as one string.
        dashboard: Older name of `cockpit`; it wins when both are given.

    Returns:
        A handle to the new instance.

    Raises:
        StartFailed: No installation was found and the launcher service does not run, the
            program at `path` does not exist or could not be started, or the instance did not
            report within the start time-out.
        AuthenticationFailed: The instance or the launcher service does not share this
            user's secret (`raduviroda doctor` checks it).
        InvalidArgument: An argument has the wrong type.

    Examples:
        >>> orv = raduviroda.start_orvalith(data=raduviroda.load_demo_data())
        >>> orv.get_columns()[:2]
        ['timestamp', 'site']
    """

def connect(ip: str, port: int) -> OrvPy.OrvPy:
    """Connects to an already running Orvalith instance.

    The instance may run on this machine or on another one; both must share the user's
    secret file. The handshake runs before the call returns.

    Args:
        ip: Address of the machine Orvalith runs on, such as `"127.0.0.1"`, or its host name.
            Must not be empty.
        port: TCP port on which Orvalith listens for clients. Must not be 0.

    Returns:
        A handle to the instance.

    Raises:
        InvalidArgument: `ip` is not a string or `port` not an int
            ("unable to parse arguments for connect").
        InvalidValue: `ip` is empty or `port` is 0.
        ConnectionFailed: Nothing answers at that address and port, or no reply came in time.
        AuthenticationFailed: The instance does not share this user's secret.
        InvalidReply: The instance's answer to the handshake cannot be read.

    Examples:
        >>> orv = raduviroda.connect("127.0.0.1", 50123)
        >>> orv.get_columns()
        ['timestamp', 'site', 'weather', ...]
    """

def connect_local(port: int = ...) -> OrvPy.OrvPy:
    """Connects to a local, already running Orvalith instance.

    The loopback address is tried first, then the addresses of this machine's host name.
    Without a port, the port of the last instance started on this machine is read from its
    port file `LastOrvalithPort.ini` in the shared data folder.

    Args:
        port: TCP port of the instance; when not given, that of the last instance started.

    Returns:
        A handle to the instance.

    Raises:
        InstanceNotFound: The port file is missing or unreadable (a `SystemError` then), or
            no address answered at the port (a `RuntimeWarning` then; the reason of the last
            attempt is its `__cause__`).
        AuthenticationFailed: The instance does not share this user's secret.
        InvalidArgument: `port` is not an int.

    Examples:
        >>> orv = raduviroda.connect_local()            # the last instance started
        >>> other = raduviroda.connect_local(port=50123)
    """

def close(object: OrvPy.OrvPy) -> None:
    """Closes the orvalith application for this handle.

    No reply is awaited. The handle object stays; once Orvalith has gone, further commands
    on it raise [`ConnectionFailed`][raduviroda.ConnectionFailed]
    ("Could not send command: the connection was lost").

    Args:
        object: The handle of the instance to close.

    Raises:
        InvalidHandle: `object` is not a handle.
        ConnectionFailed: The command could not be sent.

    Examples:
        >>> orv = raduviroda.connect_local()
        >>> raduviroda.close(orv)                       # or orv.close()
    """

# --- reading tables --------------------------------------------------------------------------

def load_demo_data(dataset: str = "openpv_sampled") -> pandas.DataFrame:
    """Loads demo data and returns it as a pandas.DataFrame.

    The tables come with the package (they are synthesised from a fixed seed, so every call
    gives the same values); no Orvalith instance is needed. See
    [`raduviroda.demo_data`][raduviroda.demo_data] for their columns.

    Args:
        dataset: `"openpv_sampled"` (the default: 5,256 rows of photovoltaic power and
            weather measurements) or `"openpv"` (the whole year, 105,120 rows).

    Returns:
        A fresh copy of the table.

    Raises:
        ValueError: The name is not one of the two.
        InvalidArgument: `dataset` is not a string.

    Examples:
        >>> table = raduviroda.load_demo_data()
        >>> table.shape
        (5256, 9)
    """

def get_data(object: OrvPy.OrvPy, selectionName: str, limitToFocus: bool) -> list[Any]:
    """Returns the data table of Orvalith as pandas data frame.

    This module function returns the table as the application sends it, a list of column
    records; the method [`OrvPy.get_data`][raduviroda.OrvPy.OrvPy.get_data] turns it into a
    DataFrame (or a pyarrow Table, or a polars DataFrame) and is the one to use. The call may
    wait up to 24 hours for a large table.

    Args:
        object: The handle.
        selectionName: Name of a selection to limit the table to; `""` for the whole table.
        limitToFocus: True returns only the records in the Focus.

    Returns:
        The columns as the application sends them: one dict per column.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        InvalidReply: The reply holds no table.
        CommandRefused: The application refused the command.

    Examples:
        >>> columns = raduviroda.get_data(orv, "", False)
        >>> table = orv.get_data()                      # the usual way: a DataFrame
    """

def get_view_data(object: OrvPy.OrvPy, name: str) -> dict[str, Any]:
    """Returns the contents of a particular Orvalith view as data frame.

    Only views that are visible (not hidden in tabs) and support data export can deliver
    data; [`get_view_properties`][raduviroda.get_view_properties] lists them. This module
    function returns the reply's data as it comes; the method
    [`OrvPy.get_view_data`][raduviroda.OrvPy.OrvPy.get_view_data] returns a DataFrame.

    Args:
        object: The handle.
        name: ID of the view, in most cases the title shown on it (the method takes it as
            `view_id`).

    Returns:
        The view's contents as the application sends them.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: The view cannot deliver its data; a `RuntimeWarning` carrying
            Orvalith's message.
        InvalidReply: The reply cannot be read (a `RuntimeWarning` too).

    Examples:
        >>> views = orv.get_view_properties()
        >>> contents = orv.get_view_data(views["Identifier"][0])
    """

def get_classification(object: OrvPy.OrvPy, name: str) -> list[Any]:
    """Returns the classification(= categorical column) for the given name, if existing, as data frame.

    It holds one entry per record of the Orvalith table. This module function returns the
    labels as a list; the method
    [`OrvPy.get_classification`][raduviroda.OrvPy.OrvPy.get_classification] returns a
    one-column DataFrame.

    Args:
        object: The handle.
        name: Name of a classification that exists in Orvalith.

    Returns:
        One label per record, in table order.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: There is no such classification (Orvalith's message).
        InvalidReply: No reply arrived ("Response could not be parsed properly.") or it
            cannot be read.

    Examples:
        >>> labels = raduviroda.get_classification(orv, "Cluster")
        >>> frame = orv.get_classification("Cluster")
    """  # noqa: E501

# --- selections and filter -------------------------------------------------------------------

def get_condition(object: OrvPy.OrvPy, name: str) -> list[bool]:
    """Returns a list of boolean values, stating for each record of the Orvalith table
    whether it belongs to the condition (named selection) of the given name. One function
    with [`get_selection`][raduviroda.get_selection] under another name.

    Args:
        object: The handle.
        name: Name of a condition in Orvalith.

    Returns:
        One bool per record, in table order.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: Orvalith has no condition of that name.
        InvalidReply: The reply holds no such list.

    Examples:
        >>> outliers = raduviroda.get_condition(orv, "Outliers")
        >>> sum(outliers)
        12
    """

def get_selection(object: OrvPy.OrvPy, name: str | None) -> list[bool]:
    """Returns a list of boolean values, stating for each record of the Orvalith table
    whether it is in the current Focus, or in the named selection when a name is given.

    Args:
        object: The handle.
        name: Name of a selection (condition); None asks for the Focus.

    Returns:
        One bool per record, in table order.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: Orvalith has no selection of that name.
        InvalidReply: The reply holds no such list.

    Examples:
        >>> focus = orv.get_selection()
        >>> in_focus = orv.get_data()[focus]
    """

def get_filter(object: OrvPy.OrvPy) -> list[bool]:
    """Returns a list of boolean values, stating for each record of the Orvalith table
    whether it passes the current filter.

    Args:
        object: The handle.

    Returns:
        One bool per record, in table order.

    Raises:
        InvalidHandle: `object` is not a handle.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        InvalidReply: The reply holds no such list ("Unable to parse response").

    Examples:
        >>> passed = orv.get_filter()
        >>> visible = orv.get_data()[passed]
    """

def set_selection(
    object: OrvPy.OrvPy, sequence: Sequence[bool], description: str, name: str
) -> None:
    """Sets the current Focus of data records to those records
    whose value in `sequence` is True.

    Args:
        object: The handle.
        sequence: One bool per record of the table: a list, tuple, numpy array or pandas
            Series; not a string.
        description: Text describing the selection; when empty,
            `"<address>:<port> Python selection"`.
        name: When not empty, the records are also kept as a condition of that name.

    Raises:
        SyntaxError: `sequence` is not a sequence
            ("Given object for setting selection is not a valid sequence.").
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandFailed: Orvalith reported a failure (its message).

    Examples:
        >>> table = orv.get_data()
        >>> orv.set_selection(table["ac_power_kw"] > 100, description="High power",
        ...                   name="High")
    """

# --- columns and views -----------------------------------------------------------------------

def get_columns(object: OrvPy.OrvPy, selectedOnly: bool, fullNames: bool) -> list[str]:
    """Returns the names of the columns in the current orvalith table (optionally limited to the selected ones)

    Args:
        object: The handle.
        selectedOnly: True lists only the selected columns.
        fullNames: True gives each column's full path in the attribute hierarchy instead of
            its plain name.

    Returns:
        The column names, in table order.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        InvalidReply: The reply holds no list of names.

    Examples:
        >>> raduviroda.get_columns(orv, False, False)
        ['timestamp', 'site', 'weather', ...]
    """  # noqa: E501

def get_selected_columns(object: OrvPy.OrvPy, selectedOnly: bool, fullNames: bool) -> list[str]:
    """Returns the names of the currently selected columns in the current orvalith table

    The module function behaves exactly like [`get_columns`][raduviroda.get_columns] (the
    method [`OrvPy.get_selected_columns`][raduviroda.OrvPy.OrvPy.get_selected_columns]
    passes `selectedOnly=True`).

    Args:
        object: The handle.
        selectedOnly: True lists only the selected columns.
        fullNames: True gives full names in the attribute hierarchy.

    Returns:
        The column names, in the form [`set_selected_columns`][raduviroda.set_selected_columns]
        takes.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        InvalidReply: The reply holds no list of names.

    Examples:
        >>> chosen = orv.get_selected_columns()
        >>> orv.set_selected_columns(chosen[:2])
    """

def set_selected_columns(object: OrvPy.OrvPy, column_names: Sequence[str]) -> None:
    """Selects the columns in Orvalith that are specified by a list column names(strings).

    Args:
        object: The handle.
        column_names: Exact names of the columns, in the form
            [`get_selected_columns`][raduviroda.get_selected_columns] returns them. A single
            string is refused.

    Raises:
        SyntaxError: `column_names` is not a sequence.
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandFailed: Orvalith reported a failure (its message).

    Examples:
        >>> orv.set_selected_columns(["ac_power_kw", "irradiance_w_m2"])
    """

def get_view_properties(object: OrvPy.OrvPy, visibleOnly: bool = False) -> dict[str, Any]:
    """Returns a table stating for each view
    of the current cockpit its displayed name, its identifier and whether it supports data
    export and image export. This module function returns the reply's data as it comes; the
    method [`OrvPy.get_view_properties`][raduviroda.OrvPy.OrvPy.get_view_properties] returns
    a DataFrame.

    Args:
        object: The handle.
        visibleOnly: True lists only the visible views.

    Returns:
        The view properties as the application sends them.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        InvalidReply: The reply holds no data.

    Examples:
        >>> views = orv.get_view_properties()
        >>> views[views["Supports Image Export"]]["Identifier"].tolist()
        ['Histogram', 'Scatter plot']
    """

# --- sessions and cockpits -------------------------------------------------------------------

def start_cockpit(object: OrvPy.OrvPy, dashboard: str, skipRolesDialog: bool) -> None:
    """Starts a cockpit with the given name, if such a cockpit exists.

    The call returns when the cockpit is up, which includes the time the user spends in the
    role assignment dialog. The method
    [`OrvPy.start_cockpit`][raduviroda.OrvPy.OrvPy.start_cockpit] takes the name as
    `cockpit`.

    Args:
        object: The handle.
        dashboard: Name of the cockpit.
        skipRolesDialog: True lets Orvalith assign the cockpit's roles to columns itself,
            showing the role assignment dialog only when it cannot.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: The cockpit cannot be started (Orvalith's message).

    Examples:
        >>> orv.start_cockpit("Overview", skipRolesDialog=True)
    """

def start_dashboard(object: OrvPy.OrvPy, dashboard: str, skipRolesDialog: bool) -> None:
    """DEPRECATED - use start_cockpit() command instead - and see its documentation.

    Starts the cockpit of the given name, exactly as
    [`start_cockpit`][raduviroda.start_cockpit] does.

    Args:
        object: The handle.
        dashboard: Name of the cockpit.
        skipRolesDialog: As for [`start_cockpit`][raduviroda.start_cockpit].

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: The cockpit cannot be started (Orvalith's message).

    Examples:
        >>> orv.start_cockpit("Overview")               # instead of orv.start_dashboard(...)
    """

def load_session(object: OrvPy.OrvPy, filename: str, restoreData: str) -> None:
    """Loads a.orvalith session with the given filename(full path)

    The call returns when the session is loaded, including the time spent in Orvalith's
    dialogs (it may wait up to 24 hours).

    Args:
        object: The handle.
        filename: Full path of the session file.
        restoreData: How the session's data is restored: `"auto"`, `"askUser"`,
            `"fromEmbedded"`, `"fromLink"`, `"fromLinkWithDialog"` or `"no"`.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandFailed: The session cannot be loaded (Orvalith's message).
        InvalidReply: The reply cannot be read.

    Examples:
        >>> orv.load_session(r"C:\\Users\\me\\analysis.orvalith", restoreData="fromEmbedded")
    """

def __vov_set_default_save_session_path(object: OrvPy.OrvPy, path: str) -> None:
    """Sets the default path for when a user wants to store a session

    Orvalith proposes this folder in its dialog for saving a session. The method is
    [`OrvPy.vov_set_default_save_session_path`][raduviroda.OrvPy.OrvPy.vov_set_default_save_session_path].

    Args:
        object: The handle.
        path: The folder to propose.

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandFailed: Orvalith refused the path (its message).

    Examples:
        >>> orv.vov_set_default_save_session_path(r"C:\\Users\\me\\sessions")
    """

# --- images ----------------------------------------------------------------------------------

def save_image(
    object: OrvPy.OrvPy, viewID: str, filepath: str, parameters: dict[str, Any]
) -> None:
    """Exports a view as image, with optional parameters, and saves it as PNG file to a location.

    Args:
        object: The handle.
        viewID: View ID as [`get_view_properties`][raduviroda.get_view_properties] lists it.
        filepath: Full path of the file, extension included.
        parameters: Export parameters (`{}` for none): `width`, `height` (total size in
            pixels); `colwidth`, `rowheight` (per column or row, for views made of them);
            `font`, `labelfont`, `titlefont`, `descriptionfont` (such as `"Arial 12"`);
            `xaxislabel`, `yaxislabel`, `rightyaxislabel`, `topxaxislabel`, `colorlegend`,
            `arealabel` (False to hide, or a custom text); `visiblerangebars`,
            `missingdatabar`, `context`, `selectionhandles` (bool); `title`, `description`
            (True for the default text, or a text).

    Raises:
        InvalidArgument: `viewID` or `filepath` is empty, or `parameters` is not a dict.
        InvalidHandle: `object` is not a handle.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandFailed: Orvalith reported a failure (its message): no file was written.
        InvalidReply: The reply cannot be read.

    Examples:
        >>> orv.save_image("Histogram", r"C:\\Users\\me\\histogram.png",
        ...                {"width": 1000, "height": 400})
    """

def get_image(object: OrvPy.OrvPy, viewID: str, parameters: dict[str, Any]) -> list[Any]:
    """Retrieves the view image data and returns it to Python.

    This module function returns the image as it comes; the method
    [`OrvPy.get_image`][raduviroda.OrvPy.OrvPy.get_image] returns a numpy array.

    Args:
        object: The handle.
        viewID: View ID as [`get_view_properties`][raduviroda.get_view_properties] lists it.
        parameters: Export parameters as for [`save_image`][raduviroda.save_image]
            (`{}` for none).

    Returns:
        `[height, width, channels, pixels]`: the size, the number of colour channels and the
            pixel buffer.

    Raises:
        InvalidArgument: `viewID` is empty, or `parameters` is not a dict.
        InvalidHandle: `object` is not a handle.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandFailed: The export failed (Orvalith's message).
        InvalidReply: The reply cannot be read.

    Examples:
        >>> height, width, channels, pixels = raduviroda.get_image(orv, "Histogram",
        ...                                                        {"width": 640})
        >>> picture = orv.get_image("Histogram", {"width": 640})   # a numpy array
    """

# --- uploading tables ------------------------------------------------------------------------

def send_data(
    object: OrvPy.OrvPy,
    data: Any,
    mode: str = "auto",
    showConfirmationDialogFlag: bool = False,
    tableDescription: str = ...,
) -> None:
    """Sends data to orvalith, either replacing the current orvalith table, or extending it.

    The table travels column by column in one transaction; progress is printed. A table of
    more than a million rows goes in slices, so that its JSON never exists whole. The method
    [`OrvPy.send_data`][raduviroda.OrvPy.OrvPy.send_data] also takes pandas DataFrames and
    Series and pyarrow Datasets, and is the one to use.

    Args:
        object: The handle.
        data: A table with the Arrow PyCapsule interface (`__arrow_c_stream__`: a pyarrow
            Table or RecordBatchReader, a polars DataFrame, a duckdb result...) or a list of
            column dicts with `"name"` and `"data"` (and optionally `"type"`,
            `"unitOfColumn"`, `"nameOfAxis"`, `"unitOfAxis"`, `"tags"`, `"meta-columns"`).
        mode: `"replace"`, `"merge"`, `"append"` or `"auto"` (the default); any other word
            means `"auto"`.
        showConfirmationDialogFlag: True makes Orvalith show its confirmation dialog.
        tableDescription: Text Orvalith shows for the table; `"Python"` when not given.

    Raises:
        InvalidValue: A column or value cannot be sent (the message names it), or the table
            has no columns or no rows.
        InvalidTable: The columns have different lengths, or a value cannot be written as
            JSON.
        ConnectionLost: The connection ended during the upload.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: Orvalith refused the table or a column.
        InvalidHandle: `object` is not a handle.

    Examples:
        >>> table = raduviroda.load_demo_data()
        >>> orv.send_data(table, mode="replace")
    """

def __vov_send_data_begin_modify(
    object: OrvPy.OrvPy,
    numEntries: int,
    mode: str = "auto",
    showConfirmationDialogFlag: bool = False,
    tableDescription: str = ...,
) -> None:
    """Starts the send_process. Only use with advanced knowledge.

    Opens a modify transaction on the Orvalith table; add columns next and end it with
    [`__vov_send_data_end_modify`][raduviroda.__vov_send_data_end_modify]. The method is
    [`OrvPy.vov_send_data_begin_modify`][raduviroda.OrvPy.OrvPy.vov_send_data_begin_modify].

    Args:
        object: The handle.
        numEntries: Number of rows of the table; not 0.
        mode: `"replace"`, `"merge"`, `"append"` or `"auto"` (the default).
        showConfirmationDialogFlag: True makes Orvalith show its confirmation dialog.
        tableDescription: `"Python"` when not given.

    Raises:
        InvalidValue: `numEntries` is 0.
        InvalidHandle: `object` is not a handle.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        ConnectionLost: The connection to Orvalith is lost.
        CommandRefused: Orvalith refused the transaction.

    Examples:
        >>> orv.vov_send_data_begin_modify(len(table), "replace")
        >>> orv.vov_send_data_add_column(table)
        >>> orv.vov_send_data_end_modify(len(table), False)
    """

def __vov_send_data_add_column(object: OrvPy.OrvPy, data: Any) -> None:
    """Sends columns to Orvalith.

    Adds whole columns to the transaction opened by
    [`__vov_send_data_begin_modify`][raduviroda.__vov_send_data_begin_modify]. Nothing is
    printed.

    Args:
        object: The handle.
        data: Columns in any form [`send_data`][raduviroda.send_data] takes.

    Raises:
        InvalidValue: A column or value cannot be sent.
        InvalidTable: The columns have different lengths, or a value cannot be written.
        ConnectionLost: The connection ended.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: Orvalith refused a column.
        InvalidHandle: `object` is not a handle.

    Examples:
        >>> orv.vov_send_data_begin_modify(3)
        >>> orv.vov_send_data_add_column([{"name": "x", "data": [1.0, 2.0, 3.0]}])
        >>> orv.vov_send_data_end_modify(3, False)
    """

def __vov_send_data_add_empty_columns(object: OrvPy.OrvPy, data: Any) -> None:
    """INTERNAL COMMAND. Used for setting up empty tables using the PendingTableOperations in Orvalith

    Creates the given columns in the open transaction without their values; fill them with
    [`__vov_send_data_write_values_to_column`][raduviroda.__vov_send_data_write_values_to_column].

    Args:
        object: The handle.
        data: A list of column dicts with `"name"` and `"data"`; the values are not sent,
            they give the row count and the column type.

    Raises:
        InvalidValue: A column cannot be sent.
        InvalidTable: The columns have different lengths.
        ConnectionLost: The connection ended.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: Orvalith refused a column.
        InvalidHandle: `object` is not a handle.

    Examples:
        >>> orv.vov_send_data_begin_modify(1000)
        >>> orv.vov_send_data_add_empty_columns([{"name": "x", "data": [0.0] * 1000}])
    """  # noqa: E501

def __vov_send_data_write_values_to_column(
    object: OrvPy.OrvPy,
    dataSlice: Sequence[Any],
    columnName: str,
    startIndex: int,
    columnType: str = ...,
) -> None:
    """INTERNAL COMMAND. Used for filing previously created empty columns using PendingTableOperations in Orvalith

    Writes one slice of values into a column made by
    [`__vov_send_data_add_empty_columns`][raduviroda.__vov_send_data_add_empty_columns],
    from row `startIndex` on.

    Args:
        object: The handle.
        dataSlice: The values to write.
        columnName: Name of the column.
        startIndex: First row to write, 0 or more.
        columnType: A type name such as `"Float"` or `"String"`; found from the values when
            not given.

    Raises:
        InvalidValue: The slice is not a sequence, the column name is empty or the start
            index negative.
        InvalidTable: The slice is empty.
        ConnectionLost: The connection ended.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: Orvalith refused the values.
        InvalidHandle: `object` is not a handle.

    Examples:
        >>> values = [float(i) for i in range(1000)]
        >>> for start in range(0, 1000, 250):
        ...     orv.vov_send_data_write_values_to_column(values[start:start + 250], "x", start)
        >>> orv.vov_send_data_end_modify(1000, False)
    """  # noqa: E501

def __vov_send_data_end_modify(object: OrvPy.OrvPy, numEntries: int, anyFailure: bool) -> None:
    """Ends the send_data process.

    Commits the transaction opened by
    [`__vov_send_data_begin_modify`][raduviroda.__vov_send_data_begin_modify], or discards it
    when `anyFailure` is True.

    Args:
        object: The handle.
        numEntries: The row count given when the transaction began; not 0.
        anyFailure: True discards the transaction, False commits it.

    Raises:
        ConnectionLost: The connection to Orvalith is lost (a `RuntimeWarning`).
        CommandRefused: Orvalith refused the transaction.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        InvalidHandle: `object` is not a handle.

    Examples:
        >>> orv.vov_send_data_begin_modify(len(table), "append")
        >>> try:
        ...     orv.vov_send_data_add_column(table)
        ... except raduviroda.Error:
        ...     orv.vov_send_data_end_modify(len(table), True)
        ...     raise
        >>> orv.vov_send_data_end_modify(len(table), False)
    """
