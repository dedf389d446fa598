"""Reading a large table: get_data into a DataFrame against json.loads of the reply alone.

    python benchmarks/get_data.py [--rows N] [--repeat R]

The table has N rows (default 1,000,000) of 8 float64 columns. orvalith-emulator holds it and
writes the GetData reply once; a loopback peer of this process then sends that same reply text
for every GetData, so that the figure is our side's: the connector receiving the reply, its
parsing and the DataFrame. The same run measures, best of R:

* the module: ``handle.get_data()``, from the call until the DataFrame is returned, once with
  each JSON backend (orjson parses replies when it is the backend, see CustomJsonEncoder);
* the baseline: the standard library's ``json.loads`` of the same reply text, already decoded
  to str;

and prints each ratio next to the goal: at most 1.3. The DataFrame is checked against the
table that was uploaded. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import platform
import socket

import numpy as np
import pandas as pd
from common import AnsweringPeer, best_of, frame, quiet_stdout, raduviroda, read_frame
from upload import float_table

import raduviroda.emulator
from raduviroda import CustomJsonEncoder as encoder_module

GOAL = 1.3


def emulator_reply(table: pd.DataFrame) -> bytes:
    """The emulator's GetData reply for ``table``, as it goes over the wire."""
    with quiet_stdout():
        handle = raduviroda.start_orvalith(path=raduviroda.emulator.emulator_path())
        try:
            handle.send_data(table)
            with socket.create_connection(("127.0.0.1", handle._port)) as sock:
                command = json.dumps({"JsonCommand": [{"Name": "GetData"},
                                                      {"Param": {"MessageID": "1"}},
                                                      {"Data": {}}]})  # fmt: skip
                sock.sendall(frame(b"", b"", kind=1) + frame(b"JsonNetworkCommand",
                                                             command.encode()))
                _name, payload = read_frame(sock, bytearray())
                return bytes(payload)
        finally:
            handle.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the table")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs, the best counts")
    args = parser.parse_args()

    table = float_table(args.rows)
    reply = emulator_reply(table)
    text = reply.decode("utf-8")
    peer = AnsweringPeer(reply)
    handle = raduviroda.connect("127.0.0.1", peer.port)
    backends = ["orjson", "json"] if encoder_module._orjson is not None else ["json"]
    previous_backend = encoder_module._backend
    module_best = dict.fromkeys(backends, float("inf"))
    baseline_best = float("inf")
    try:
        for backend in backends:
            encoder_module.set_backend(backend)
            pd.testing.assert_frame_equal(handle.get_data(), table, check_dtype=True)
        for _ in range(args.repeat):  # interleaved, so that a slow phase hits all alike
            for backend in backends:
                encoder_module.set_backend(backend)
                module_best[backend] = min(module_best[backend], best_of(1, handle.get_data))
            baseline_best = min(baseline_best, best_of(1, lambda: json.loads(text)))
    finally:
        encoder_module.set_backend(previous_backend)
        with quiet_stdout():
            raduviroda.close(handle)
        peer.close()

    versions = (f"Python {platform.python_version()}, numpy {np.__version__}, "
                f"pandas {pd.__version__}")
    print(f"get_data benchmark: {args.rows:,} rows x 8 float columns, reply "
          f"{len(reply) / 2**20:.0f} MB, best of {args.repeat}; {versions}")
    print(f"  json.loads      {baseline_best:7.3f} s  of the reply text alone (the baseline)")
    for backend in backends:
        ratio = module_best[backend] / baseline_best
        print(f"  get_data {backend:6s} {module_best[backend]:7.3f} s  ratio {ratio:5.2f}  "
              f"goal <= {GOAL}: {'met' if ratio <= GOAL else 'MISSED'}")

if __name__ == "__main__":
    main()
