"""Functions of Orvalith's newer command set: view image export, saving sessions, script
commands and toolbar buttons.

Their names, arguments and results may still change with the application. The methods of
[`OrvPy`][raduviroda.OrvPy.OrvPy] call them: `orv.export_view_image(...)`,
`orv.save_session(...)`, `orv.send_command(...)` and `orv.add_toolbar_button(...)`.
"""

# Types of the native module raduviroda.experimental. The site's API reference is rendered
# from these docstrings; each one's first line is that of the function's runtime docstring.
from typing import Any, Callable

from raduviroda import OrvPy

def export_view_image(
    object: OrvPy.OrvPy,
    viewId: str,
    filePath: str,
    custonName: str = "",
    style: str = "",
    height: int = 0,
    width: int = 0,
) -> None:
    """Exports a view image to the given file path

    Orvalith writes the image itself, in the format its file name asks for. The method
    [`OrvPy.export_view_image`][raduviroda.OrvPy.OrvPy.export_view_image] takes the custom
    name as `customName`.

    Args:
        object: The handle.
        viewId: View ID as [`get_view_properties`][raduviroda.get_view_properties] lists it.
        filePath: Where Orvalith writes the image.
        custonName: A custom name for the saved image (the keyword is spelt so).
        style: Path of a style file for this export.
        height: Image height in pixels; 0 (the default) leaves it to the view.
        width: Image width in pixels; 0 (the default) leaves it to the view.

    Raises:
        InvalidArgument: `viewId` or `filePath` is empty, or an argument has the wrong type.
        InvalidHandle: `object` is not a handle.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandFailed: Orvalith reported a failure (its message): no file was written.
        InvalidReply: The reply cannot be read.

    Examples:
        >>> orv.export_view_image("Histogram", r"C:\\Users\\me\\histogram.png",
        ...                       height=300, width=800)
    """

def save_session(object: OrvPy.OrvPy, filename: str, mode: Any) -> None:
    """Exports the current session to the given filepath with the given mode

    The call may wait up to 24 hours.

    Args:
        object: The handle.
        filename: Path of the session file to write.
        mode: The export mode, passed on to Orvalith as it is (the emulator takes
            `"Embedded"` and `"Linked"`).

    Raises:
        InvalidHandle: `object` is not a handle.
        InvalidArgument: The arguments cannot be parsed.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandFailed: The session cannot be saved (Orvalith's message).
        InvalidReply: The reply cannot be read.

    Examples:
        >>> orv.save_session(r"C:\\Users\\me\\analysis.orvalith", "Embedded")
    """

def send_command(object: OrvPy.OrvPy, command: str | bytes, /, *args: Any, **kwargs: Any) -> Any:
    """Executes a command of the orvalith Python 2 API, along with parameters.

    The arguments travel as JSON, so they must be JSON serialisable; the result comes back
    as Python data. The handle and the command name are positional: every keyword belongs to
    the command.

    Args:
        object: The handle.
        command: Name of the command.
        *args: Positional arguments of the command.
        **kwargs: Keyword arguments of the command.

    Returns:
        The command's result, parsed from JSON; an empty dict when the command returns
            nothing.

    Raises:
        InvalidArgument: `command` is missing or not a string.
        InvalidHandle: `object` is not a handle.
        InvalidTable: An argument cannot be written as JSON.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        InvalidReply: The reply carries no result (when Orvalith reported why, that is the
            `__cause__`).

    Examples:
        >>> orv.send_command("PageUrl")                 # a command of the emulator
        'http://127.0.0.1:50124/?token=...'
    """

def add_toolbar_button(
    object: OrvPy.OrvPy,
    callback: Callable[..., Any],
    callback_arg: Any = ...,
    label: str = "",
    icon: str = "",
    tooltip: str = "",
) -> None:
    """Adds a button to the orvalith toolbar, which calls the provided python callback when clicked.

    The callback runs on a background thread, once per click; what it raises is printed,
    not raised. The button stays until this process ends.

    Args:
        object: The handle.
        callback: Called on every click.
        callback_arg: A tuple is the callback's argument list, any other object its single
            argument; without it the callback gets no arguments.
        label: Text of the button.
        icon: A GTK stock id, such as `"gtk-execute"`.
        tooltip: Tooltip of the button.

    Raises:
        InvalidArgument: `callback` is not callable ("Given function callback is not valid").
        InvalidHandle: `object` is not a handle.
        ConnectionFailed: The command could not be sent, or no reply came in time.
        CommandRefused: Orvalith refused the button.

    Examples:
        >>> def on_click(name):
        ...     print("clicked", name)
        >>> orv.add_toolbar_button(on_click, ("refresh",), label="Refresh")
    """
