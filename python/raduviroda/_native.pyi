# The package's own fast paths in the extension (raduviroda._native); not for users.
from typing import Any, Literal

# (name, type, values, missing, unit): see raduviroda._frames.arrays_to_frame.
_Column = tuple[str, str, bytearray | list[str | None], bytearray | None, str | None]
_Result = tuple[Literal["arrays"], int, list[_Column]] | tuple[Literal["python"], Any]

def get_data(object: Any, selectionName: str, limitToFocus: Any) -> _Result: ...
def get_view_data(object: Any, name: Any) -> _Result: ...
def get_classification(object: Any, name: Any) -> _Result: ...
