# The package's own fast paths in the extension (raduviroda._native); not for users.
from typing import Any, Literal, TypedDict, type_check_only

# (name, type, values, missing, unit): see raduviroda._frames.arrays_to_frame.
_Column = tuple[str, str, bytearray | list[str | None], bytearray | None, str | None]
_Result = tuple[Literal["arrays"], int, list[_Column]] | tuple[Literal["python"], Any]

def encode_values(data: Any, column: str = ...) -> bytes | None: ...
def get_data(object: Any, selectionName: str, limitToFocus: Any) -> _Result: ...
def get_view_data(object: Any, name: Any) -> _Result: ...
def get_classification(object: Any, name: Any) -> _Result: ...

# The dicts these functions return, described for the type checker; no such classes exist.
@type_check_only
class SecretState(TypedDict):
    path: str | None
    named_by: str | None  # "RADUVIRODA_SECRET_FILE", or None for the user's own file
    finding: Literal["usable", "no_location", "missing", "cannot_open", "not_regular",
                     "other_owner", "open_to_others", "too_large", "not_a_key"]
    problem: str | None
    key_bytes: int

@type_check_only
class PortFileState(TypedDict):
    path: str
    exists: bool
    first_line: str | None
    port: int | None
    problem: Literal["missing", "unreadable", "garbled", "out_of_range"] | None

def secret_state() -> SecretState: ...
def renew_secret() -> str: ...
def port_file(which: Literal["instance", "starter"]) -> PortFileState: ...
def starter_running() -> bool: ...
