# Types of the native module raduviroda.experimental.
from typing import Any, Callable

from raduviroda.OrvPy import OrvPy as _Handle

def export_view_image(
    object: _Handle,
    viewId: str,
    filePath: str,
    custonName: str = ...,
    style: str = ...,
    height: int = ...,
    width: int = ...,
) -> None: ...
def save_session(object: _Handle, filename: Any, mode: Any) -> None: ...
def send_command(object: _Handle, command: str | bytes, /, *args: Any, **kwargs: Any) -> Any: ...
def add_toolbar_button(
    object: _Handle,
    callback: Callable[..., Any],
    callback_arg: Any = ...,
    label: str = ...,
    icon: str = ...,
    tooltip: str = ...,
) -> None: ...
