"""Memory of send_data of an Arrow stream whose length is not known before it is read: a duckdb
query of N rows x 3 columns (a float64, an int64 and a short text).

    python benchmarks/unknown_length.py [--rows N] [--emulator]

The query goes to a loopback peer of this process that answers every command at once (or, with
--emulator, to orvalith-emulator). Two ways are measured, each in a process of its own so that
neither inherits the other's freed memory: `OrvPy.send_data`, which counts the rows of such a
stream into a temporary file and sends from there, and the module function
`raduviroda.send_data`, the way both went before (it asks the relation its len(), which runs
the query to count it, then reads the stream as it sends, while duckdb runs ahead; a
RecordBatchReader of the same query it gathers whole, which rises about as much).
Printed: the time and the peak rise of the resident set of each, the rise against the goal
(64 MB), and the ratio of the two. Nothing is asserted.

`measure(rows)` runs one upload of the first kind in this process and returns its figures.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from typing import Any

from common import AnsweringPeer, quiet_stdout, raduviroda
from upload import rss_growth

GOAL_MB = 64.0


def query(connection: Any, rows: int) -> Any:
    """The duckdb relation of the benchmark; it runs when its stream is read."""
    return connection.sql(f"SELECT i::DOUBLE * 0.5 AS x, i % 1000 AS n, 'row ' || (i % 997) AS s "
                          f"FROM range({rows}) t(i)")


def measure(rows: int, spilled: bool = True, emulator: bool = False) -> dict[str, Any]:
    """One upload of the query of `rows` rows; its seconds, JSON bytes (against the loopback
    peer) and the peak rise of this process's resident set in bytes."""
    import duckdb

    connection = duckdb.connect()
    peer = None
    if emulator:
        from raduviroda.emulator import emulator_path

        handle = raduviroda.start_orvalith(path=emulator_path())
    else:
        peer = AnsweringPeer()
        handle = raduviroda.connect("127.0.0.1", peer.port)
    elapsed = 0.0

    def upload() -> None:
        nonlocal elapsed
        relation = query(connection, rows)
        started = time.perf_counter()
        with quiet_stdout():
            if spilled:
                handle.send_data(relation, mode="replace")
            else:
                raduviroda.send_data(handle, relation, "replace")
        elapsed = time.perf_counter() - started

    try:
        before = peer.payload_bytes if peer else 0
        rise = rss_growth(upload)
        sent = peer.payload_bytes - before if peer else None
    finally:
        with quiet_stdout():
            raduviroda.close(handle)
        if peer:
            peer.close()
        connection.close()
    return {"rows": rows, "spilled": spilled, "seconds": elapsed, "json_bytes": sent,
            "rss_rise_bytes": rise, "goal_bytes": int(GOAL_MB * 2**20)}


def in_own_process(rows: int, spilled: bool, emulator: bool) -> dict[str, Any]:
    command = [sys.executable, os.path.abspath(__file__), "--rows", str(rows), "--one",
               "spilled" if spilled else "gathered"] + (["--emulator"] if emulator else [])
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000, help="rows of the query")
    parser.add_argument("--emulator", action="store_true", help="send to orvalith-emulator")
    parser.add_argument("--one", choices=["spilled", "gathered"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(measure(args.rows, args.one == "spilled", args.emulator)))
        return
    import duckdb
    import pyarrow

    spilled = in_own_process(args.rows, True, args.emulator)
    gathered = in_own_process(args.rows, False, args.emulator)
    peer = "orvalith-emulator" if args.emulator else "a loopback peer that answers at once"
    print(f"unknown-length benchmark: duckdb query of {args.rows:,} rows x 3 columns to {peer}; "
          f"Python {platform.python_version()}, duckdb {duckdb.__version__}, "
          f"pyarrow {pyarrow.__version__}")
    for name, figures in (("OrvPy.send_data, through a temporary file", spilled),
                          ("raduviroda.send_data, as before", gathered)):
        json_mb = (f", JSON sent {figures['json_bytes'] / 2**20:.0f} MB"
                   if figures["json_bytes"] else "")
        print(f"  {name}: {figures['seconds']:.1f} s{json_mb}, peak RSS rise "
              f"{figures['rss_rise_bytes'] / 2**20:.0f} MB")
    rise = spilled["rss_rise_bytes"] / 2**20
    print(f"  rise through the file {rise:.0f} MB against the goal of {GOAL_MB:.0f} MB: "
          f"{'met' if rise <= GOAL_MB else 'MISSED'}; "
          f"{spilled['rss_rise_bytes'] / max(1, gathered['rss_rise_bytes']):.2f} of the rise "
          f"as before, {spilled['seconds'] / max(1e-9, gathered['seconds']):.2f} of its time")


if __name__ == "__main__":
    main()
