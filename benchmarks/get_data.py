"""Reading a large table: handle.get_data into a DataFrame against parsing the reply alone.

    python benchmarks/get_data.py [--rows N] [--repeat R]

The table has N rows (default 1,000,000) of 8 float64 columns. orvalith-emulator holds it and
writes the GetData reply once; a loopback peer of this process then sends that same reply text
for every GetData, so that the figure is our side's: the connector receiving the reply, its
reading and the DataFrame. The same run measures, best of R:

* ``handle.get_data()``, from the call until the DataFrame is returned: the reply read in C++
  straight into arrays (raduviroda._native);
* for comparison, the ordinary path: ``raduviroda.get_data`` (the reply parsed into Python
  objects, with each JSON backend) followed by ``_frames.columns_to_frame``;
* the baselines: the standard library's ``json.loads`` of the reply text (already decoded to
  str) and, when installed, ``orjson.loads`` of the reply bytes, each alone.

It prints each time as a ratio against both baselines, next to the goals for handle.get_data:
at most 0.12 of json.loads and at most 0.4 of orjson.loads; and the peak rise of the resident
set during one handle.get_data against the size of the frame it returns (goal: at most 1.5
times). Both DataFrames are checked against the table that was uploaded. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import platform

import numpy as np
import pandas as pd
from common import AnsweringPeer, best_of, dial, frame, quiet_stdout, raduviroda, read_frame
from upload import float_table, rss_growth

import raduviroda.emulator
from raduviroda import CustomJsonEncoder as encoder_module
from raduviroda._frames import columns_to_frame

try:
    import orjson
except ImportError:  # the orjson baseline is left out
    orjson = None

GOALS = {"json.loads": 0.12, "orjson.loads": 0.4}
MEMORY_GOAL = 1.5  # peak rise of the resident set / the frame's size


def emulator_reply(table: pd.DataFrame) -> bytes:
    """The emulator's GetData reply for ``table``, as it goes over the wire."""
    with quiet_stdout():
        handle = raduviroda.start_orvalith(path=raduviroda.emulator.emulator_path())
        try:
            handle.send_data(table)
            with dial(handle._port, timeout=None) as sock:
                command = json.dumps({"JsonCommand": [{"Name": "GetData"},
                                                      {"Param": {"MessageID": "1"}},
                                                      {"Data": {}}]})  # fmt: skip
                sock.sendall(frame(b"JsonNetworkCommand", command.encode()))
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
    json_backends = ["orjson", "json"] if encoder_module._orjson is not None else ["json"]
    previous_backend = encoder_module._backend

    def ordinary():
        return columns_to_frame(raduviroda.get_data(handle, "", False))

    timed = {"handle.get_data": handle.get_data}
    for backend in json_backends:
        def run(backend=backend):
            encoder_module.set_backend(backend)
            return ordinary()
        timed[f"ordinary path, {backend}"] = run
    baselines = {"json.loads": lambda: json.loads(text)}
    if orjson is not None:
        baselines["orjson.loads"] = lambda: orjson.loads(reply)
    best = dict.fromkeys([*timed, *baselines], float("inf"))
    try:
        for action in timed.values():
            pd.testing.assert_frame_equal(action(), table, check_dtype=True, check_exact=True)
        for _ in range(args.repeat):  # interleaved, so that a slow phase hits all alike
            for name, action in [*timed.items(), *baselines.items()]:
                best[name] = min(best[name], best_of(1, action))
        frame_bytes = int(table.memory_usage(index=False, deep=True).sum())
        peak_rise = rss_growth(handle.get_data)
    finally:
        encoder_module.set_backend(previous_backend)
        with quiet_stdout():
            raduviroda.close(handle)
        peer.close()

    versions = (f"Python {platform.python_version()}, numpy {np.__version__}, "
                f"pandas {pd.__version__}")
    print(f"get_data benchmark: {args.rows:,} rows x 8 float columns, reply "
          f"{len(reply) / 2**20:.0f} MB, best of {args.repeat}; {versions}")
    for name in baselines:
        print(f"  {name:28s} {best[name]:7.3f} s  (baseline)")
    for name in timed:
        ratios = "  ".join(f"{best[name] / best[b]:5.2f} x {b}" for b in baselines)
        print(f"  {name:28s} {best[name]:7.3f} s  {ratios}")
    print(f"  handle.get_data: peak rise of the resident set {peak_rise / 2**20:.0f} MB, "
          f"{peak_rise / frame_bytes:.2f} x the frame's {frame_bytes / 2**20:.0f} MB, goal <= "
          f"{MEMORY_GOAL}: {'met' if peak_rise <= MEMORY_GOAL * frame_bytes else 'MISSED'}")
    for baseline, goal in GOALS.items():
        if baseline in baselines:
            ratio = best["handle.get_data"] / best[baseline]
            print(f"  handle.get_data / {baseline}: {ratio:.3f}, goal <= {goal}: "
                  f"{'met' if ratio <= goal else 'MISSED'}")


if __name__ == "__main__":
    main()
