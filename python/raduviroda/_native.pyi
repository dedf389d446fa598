# The package's own fast paths in the extension (raduviroda._native); not for users.
from typing import Any, Literal, Optional, Tuple, Union

# (name, type, values, missing, unit): see raduviroda._frames.arrays_to_frame.
_Column = Tuple[str, str, Union[bytearray, list], Optional[bytearray], Optional[str]]
_Result = Union[Tuple[Literal["arrays"], int, list[_Column]], Tuple[Literal["python"], Any]]

def get_data(object: Any, selectionName: str, limitToFocus: Any) -> _Result: ...
def get_view_data(object: Any, name: Any) -> _Result: ...
def get_classification(object: Any, name: Any) -> _Result: ...
