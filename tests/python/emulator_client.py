"""Where the emulator is, and a look at its state from outside the module under test."""

import json
import socket

from scripted_peer import encode_frame, encode_hello, read_frame

import raduviroda.emulator

try:
    EMULATOR = raduviroda.emulator.emulator_path()
except FileNotFoundError:  # pragma: no cover - the package was built without it
    EMULATOR = None


def emulator_info(handle):
    """GetEmulatorInfo, a command of the emulator's own, over a plain socket."""
    with socket.create_connection(("127.0.0.1", handle._port), timeout=5) as sock:
        command = {"JsonCommand": [{"Name": "GetEmulatorInfo"}, {"Param": {"MessageID": "7"}},
                                   {"Data": {}}]}
        sock.sendall(encode_hello("") + encode_frame("JsonNetworkCommand", json.dumps(command)))
        return read_frame(sock).json()["JsonCommand"][1]["Param"]
