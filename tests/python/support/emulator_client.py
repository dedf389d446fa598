"""Where the emulator is, and a look at its state from outside the module under test."""

import json

import raduviroda.emulator

from .scripted_peer import dial, encode_frame, read_frame

try:
    EMULATOR = raduviroda.emulator.emulator_path()
except FileNotFoundError:  # pragma: no cover - the package was built without it
    EMULATOR = None


def emulator_info(handle):
    """GetEmulatorInfo, a command of the emulator's own, over a plain socket."""
    with dial(handle._port) as sock:
        command = {"JsonCommand": [{"Name": "GetEmulatorInfo"}, {"Param": {"MessageID": "7"}},
                                   {"Data": {}}]}
        sock.sendall(encode_frame("JsonNetworkCommand", json.dumps(command)))
        return read_frame(sock).json()["JsonCommand"][1]["Param"]
