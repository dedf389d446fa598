"""Tables both ways: send_data and get_data of large tables against the JSON baselines.

    python benchmarks/tables.py [--rows N] [--repeat R] [--large-rows N] [--stream-rows N]
                                [--calls N]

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
included); the rise while reading the floats table is also given against the size of the
DataFrame read.

Optionally, in the same run: four of the floats table's columns at ``--large-rows`` rows (our
side only; eight columns of 10,000,000 rows would be a reply beyond the connector's 1 GiB
frame cap), whose time per row is set against the same four at N rows; the small command's
round trip against a plain socket (round_trip.py, ``--calls`` per batch; 0 leaves it out); and
the resident-set rise of sending a duckdb query of ``--stream-rows`` x 3, a stream that does not
tell its length (unknown_length.py). The ratios are printed next to their goals; nothing is
asserted.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import time
from typing import Any, Callable

import numpy as np
import pandas as pd
import round_trip
import unknown_length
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
    ("floats", "send", "orjson dumps"): 0.6,
    ("floats", "send", "json dumps"): 0.03,
    ("floats", "get", "json loads"): 0.12,
    ("floats", "get", "orjson loads"): 0.4,
    ("mixed", "send", "json dumps"): 0.08,
    ("mixed", "get", "json loads"): 0.3,
}
# measurement -> goal in seconds
SECONDS_GOALS = {("floats", "send end to end"): 0.3, ("floats", "get end to end"): 0.3}
# the peak rise of the resident set while reading a table, against the size of the frame read
GET_MEMORY_GOAL = 1.5
# a large table's time per row against the same columns' at the default row count, both ways
LINEAR_GOAL = 1.10
LARGE_COLUMNS = 4
# a small command's round trip against a plain socket's
ROUND_TRIP_GOAL = 1.15
# the peak rise of the resident set while sending a stream that does not tell its length
STREAM_MEMORY_GOAL_MB = 64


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
        self.sizes: dict[tuple[str, str], int] = {}

    def run(self, table: str, name: str, action: Callable[[], Any]) -> None:
        with quiet_stdout():
            self.seconds[table, name] = best_of(self.repeat, action)
            self.rss[table, name] = rss_growth(action)


def measure_table(table: str, frame: pd.DataFrame, results: Measurements,
                  end_to_end: bool = True, baselines: bool = True) -> None:
    if baselines:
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
    if baselines:
        text = reply.decode("utf-8")
        results.run(table, "json loads", lambda: json.loads(text))
        if orjson is not None:
            results.run(table, "orjson loads", lambda: orjson.loads(reply))
    peer = AnsweringPeer(reply)
    handle = raduviroda.connect("127.0.0.1", peer.port)
    try:
        results.run(table, "get", handle.get_data)
        results.sizes[table, "frame"] = int(handle.get_data().memory_usage(deep=True).sum())
    finally:
        with quiet_stdout():
            raduviroda.close(handle)
        peer.close()
    results.sizes[table, "reply"] = len(reply)
    if not end_to_end:
        return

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


def per_row_ratio(large: Measurements, rows: int, large_rows: int, name: str) -> float:
    """The large table's time per row against the same columns' at the default row count."""
    return (large.seconds["large", name] / large_rows) / (large.seconds["small", name] / rows)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows per table")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs, the best counts")
    parser.add_argument("--large-rows", type=int, default=0, metavar="N",
                        help="also the floats table at N rows (10,000,000, say), our side only, "
                        "to see the cost per row")
    parser.add_argument("--stream-rows", type=int, default=0, metavar="N",
                        help="also a duckdb query of N x 3 rows sent as a stream that does not "
                        "tell its length (10,000,000, say)")
    parser.add_argument("--calls", type=int, default=2000,
                        help="calls per timed batch of the small command's round trip (0: skip)")
    args = parser.parse_args()
    print(f"tables benchmark: {args.rows:,} rows, best of {args.repeat}; Python "
          f"{platform.python_version()}, numpy {np.__version__}, pandas {pd.__version__}, "
          f"orjson {getattr(orjson, '__version__', 'not installed')}, {os.cpu_count()} cores")
    results = Measurements(args.repeat)
    started = time.perf_counter()
    for table, build in TABLES.items():
        measure_table(table, build(args.rows), results)
    large = Measurements(max(1, args.repeat // 2))
    if args.large_rows:
        # Four of the eight columns: 10,000,000 rows of eight would make a reply beyond the
        # connector's cap of 1 GiB a frame. The cost is compared per value.
        for rows, name in ((args.rows, "small"), (args.large_rows, "large")):
            wide = TABLES["floats"](rows)
            measure_table(name, wide[list(wide.columns[:LARGE_COLUMNS])].copy(), large,
                          end_to_end=False, baselines=False)
            del wide
    round_trip_figures = round_trip.measure(args.calls, args.repeat) if args.calls else None
    stream_figures = (
        unknown_length.in_own_process(args.stream_rows, spilled=True, emulator=False)
        if args.stream_rows else None
    )

    print()
    print(f"{'table':11s} {'measurement':16s} {'seconds':>8s} {'RSS+ MB':>8s}")
    for source in (results, large):
        for (table, name), seconds in source.seconds.items():
            label = table if source is results else f"{table}*"
            if source is large:
                label = f"{args.rows if table == 'small' else args.large_rows:,}*"
            print(f"{label:11s} {name:16s} {seconds:8.3f} {source.rss[table, name] / 2**20:8.0f}")
    if args.large_rows:
        print(f"(* rows x {LARGE_COLUMNS} of the float columns)")
    print()
    print(f"{'table':7s} {'ratio':36s} {'value':>7s} {'goal':>7s}  met")

    def row(table: str, label: str, value: float, goal: float) -> None:
        print(f"{table:7s} {label:36s} {value:7.3f} {goal:7.2f}  "
              f"{'yes' if value <= goal else 'NO'}")

    for (table, name, baseline), goal in GOALS.items():
        if (table, baseline) in results.seconds:
            ratio = results.seconds[table, name] / results.seconds[table, baseline]
            row(table, f"{name} / {baseline}", ratio, goal)
    row("floats", "get: RSS+ / size of the frame",
        results.rss["floats", "get"] / results.sizes["floats", "frame"], GET_MEMORY_GOAL)
    for (table, name), goal in SECONDS_GOALS.items():
        row(table, f"{name} (seconds)", results.seconds[table, name], goal)
    if args.large_rows:
        for name in ("send", "get"):
            row("floats", f"{name}: per row, {args.large_rows:,} / {args.rows:,}",
                per_row_ratio(large, args.rows, args.large_rows, name), LINEAR_GOAL)
    if round_trip_figures is not None:
        row("small", "round trip / plain socket", round_trip_figures["ratio"], ROUND_TRIP_GOAL)
    if stream_figures is not None:
        row("stream", f"{args.stream_rows:,} x 3 unknown length: RSS+ MB",
            stream_figures["rss_rise_bytes"] / 2**20, STREAM_MEMORY_GOAL_MB)
    print()
    print("send/get: our side against a loopback peer of this process; end to end: against "
          "orvalith-emulator; RSS+: peak rise of the resident set during one run. Replies: " +
          ", ".join(f"{t} {results.sizes[t, 'reply'] / 2**20:.0f} MB" for t in TABLES) +
          f"; frames read: floats {results.sizes['floats', 'frame'] / 2**20:.0f} MB. "
          f"Took {time.perf_counter() - started:.0f} s.")


if __name__ == "__main__":
    main()
