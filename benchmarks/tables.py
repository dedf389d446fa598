"""Tables both ways: send_data and get_data of large tables against the JSON baselines.

    python benchmarks/tables.py [--rows N] [--repeat R]

Two tables of N rows (default 1,000,000): "floats", 8 float64 columns, and "mixed", floats,
integers, bools, text and dates (see upload.py). For each the same run measures, best of R:

* send: ``handle.send_data(frame)`` to a loopback peer of this process that answers every
  command at once (conversion, encoding and transfer: our side alone);
* get: ``handle.get_data()`` from a peer that answers with the emulator's own GetData reply for
  the table (receipt, parsing and the DataFrame);
* end to end: the same two calls against orvalith-emulator;

and, as baselines of the same data: the standard library's ``json.dumps`` of the columns
already as plain lists (dates as text) and ``json.loads`` of the reply text; orjson's ``dumps``
of the same column arrays (numpy arrays as such, the encoding floor) and ``loads`` of the reply.
Each figure comes with the peak rise of the resident set during one run (RSS+, native buffers
included). The ratios are printed next to their goals; nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import platform
import time
from typing import Any, Callable

import numpy as np
import pandas as pd
from common import AnsweringPeer, best_of, quiet_stdout, raduviroda
from get_data import emulator_reply
from upload import TABLES, baseline_columns, rss_growth

import raduviroda.emulator

try:
    import orjson
except ImportError:  # the orjson baselines are left out
    orjson = None

# (table, measurement, baseline) -> goal for measurement / baseline
GOALS = {
    ("floats", "send", "orjson dumps"): 1.0,
    ("floats", "send", "json dumps"): 0.05,
    ("mixed", "send", "json dumps"): 0.15,
    ("floats", "get", "json loads"): 0.15,
    ("floats", "get", "orjson loads"): 1.0,
}
# measurement -> goal in seconds
SECONDS_GOALS = {("floats", "send end to end"): 0.5, ("floats", "get end to end"): 0.5}


def orjson_arrays(frame: pd.DataFrame) -> Callable[[], Any]:
    """orjson's dumps of the columns as the arrays the package has: numpy arrays written by
    orjson itself, other columns (text, dates as text) as plain lists."""
    columns = []
    for column in baseline_columns(frame):
        values = frame[column["name"]].to_numpy() if column["name"] in frame else None
        if values is not None and values.dtype.kind in "fiub":
            columns.append({**column, "data": values})
        else:
            columns.append(column)
    option = orjson.OPT_SERIALIZE_NUMPY
    return lambda: orjson.dumps(columns, option=option)


class Measurements:
    def __init__(self, repeat: int) -> None:
        self.repeat = repeat
        self.seconds: dict[tuple[str, str], float] = {}
        self.rss: dict[tuple[str, str], int] = {}

    def run(self, table: str, name: str, action: Callable[[], Any]) -> None:
        with quiet_stdout():
            self.seconds[table, name] = best_of(self.repeat, action)
            self.rss[table, name] = rss_growth(action)


def measure_table(table: str, frame: pd.DataFrame, results: Measurements) -> None:
    plain = baseline_columns(frame)
    results.run(table, "json dumps", lambda: json.dumps(plain))
    if orjson is not None:
        results.run(table, "orjson dumps", orjson_arrays(frame))

    peer = AnsweringPeer()
    handle = raduviroda.connect("127.0.0.1", peer.port)
    try:
        results.run(table, "send", lambda: handle.send_data(frame))
    finally:
        with quiet_stdout():
            raduviroda.close(handle)
        peer.close()

    reply = emulator_reply(frame)
    text = reply.decode("utf-8")
    results.run(table, "json loads", lambda: json.loads(text))
    if orjson is not None:
        results.run(table, "orjson loads", lambda: orjson.loads(reply))
    peer = AnsweringPeer(reply)
    handle = raduviroda.connect("127.0.0.1", peer.port)
    try:
        results.run(table, "get", handle.get_data)
    finally:
        with quiet_stdout():
            raduviroda.close(handle)
        peer.close()
    results.rss[table, "reply MB"] = len(reply)

    with quiet_stdout():
        handle = raduviroda.start_orvalith(path=raduviroda.emulator.emulator_path())
    try:
        results.run(table, "send end to end", lambda: handle.send_data(frame, mode="replace"))
        results.run(table, "get end to end", handle.get_data)
        back = handle.get_data()
        if len(back) != len(frame) or list(back.columns) != list(frame.columns):
            print(f"warning: the {table} table did not come back whole")
    finally:
        with quiet_stdout():
            handle.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows per table")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs, the best counts")
    args = parser.parse_args()
    print(f"tables benchmark: {args.rows:,} rows, best of {args.repeat}; Python "
          f"{platform.python_version()}, numpy {np.__version__}, pandas {pd.__version__}, "
          f"orjson {getattr(orjson, '__version__', 'not installed')}")
    results = Measurements(args.repeat)
    started = time.perf_counter()
    for table, build in TABLES.items():
        measure_table(table, build(args.rows), results)

    print()
    print(f"{'table':7s} {'measurement':16s} {'seconds':>8s} {'RSS+ MB':>8s}")
    for (table, name), seconds in results.seconds.items():
        print(f"{table:7s} {name:16s} {seconds:8.3f} {results.rss[table, name] / 2**20:8.0f}")
    print()
    print(f"{'table':7s} {'ratio':32s} {'value':>7s} {'goal':>7s}  met")
    for (table, name, baseline), goal in GOALS.items():
        if (table, baseline) not in results.seconds:
            continue
        ratio = results.seconds[table, name] / results.seconds[table, baseline]
        print(f"{table:7s} {name + ' / ' + baseline:32s} {ratio:7.3f} {goal:7.2f}  "
              f"{'yes' if ratio <= goal else 'NO'}")
    for (table, name), goal in SECONDS_GOALS.items():
        seconds = results.seconds[table, name]
        print(f"{table:7s} {name + ' (seconds)':32s} {seconds:7.3f} {goal:7.2f}  "
              f"{'yes' if seconds <= goal else 'NO'}")
    print()
    print("send/get: our side against a loopback peer of this process; end to end: against "
          "orvalith-emulator; RSS+: peak rise of the resident set during one run. Replies: " +
          ", ".join(f"{t} {results.rss[t, 'reply MB'] / 2**20:.0f} MB" for t in TABLES) +
          f". Took {time.perf_counter() - started:.0f} s.")


if __name__ == "__main__":
    main()
