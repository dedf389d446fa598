"""Upload throughput: sending a DataFrame against plain json.dumps of the same columns.

    python benchmarks/upload.py [--rows N] [--repeat R]

A minimal application stand-in runs on a thread of this process and answers every command at
once, so the figures are those of our side: the DataFrame conversion, the native upload, the
JSON encoder and the loopback socket. Two tables are uploaded, N rows each:

* "floats": 8 float64 columns of random numbers, a few NaN;
* "mixed": float64 (with NaN), int64, bool, text (with missing values) and datetime64 (with
  NaT) columns.

For each table and each encoder backend the same run measures

* the upload, best of R: the handle's send_data with the DataFrame, from the call until the
  reply to EndModifyTable;
* the baseline, best of R: the standard library's json.dumps of the same column list, its
  arrays turned into lists with .tolist() (dates into their text) beforehand, NaN as given;
  only the dumps call is timed;

and prints their ratio next to the goal: at most 0.2 with orjson, at most 1.15 with the
standard json backend. Memory is shown as the tracemalloc peak (Python and numpy allocations)
of one upload and of one baseline dumps, and as the rise of the resident set during one of them
(which also sees the native buffers). Nothing is asserted.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import json
import platform
import re
import resource
import sys
import tracemalloc
from typing import Any, Callable

import numpy as np
import pandas as pd
from common import AnsweringPeer, best_of, quiet_stdout, raduviroda

from raduviroda import CustomJsonEncoder as encoder_module
from raduviroda._columns import frame_to_columns

GOALS = {"orjson": 0.2, "json": 1.15}

# --- Tables ---------------------------------------------------------------------------------


def float_table(rows: int, seed: int = 1) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = {}
    for i in range(8):
        values = rng.standard_normal(rows) * 10.0 ** (i - 3)
        values[rng.integers(0, rows, size=max(1, rows // 1000))] = np.nan
        columns[f"x{i}"] = values
    return pd.DataFrame(columns)


def mixed_table(rows: int, seed: int = 2) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    price = rng.uniform(0, 1000, rows)
    price[rng.integers(0, rows, size=max(1, rows // 1000))] = np.nan
    words = np.array([f"site-{i:04d}" for i in range(1000)], dtype=object)
    site = words[rng.integers(0, len(words), rows)]
    site[rng.integers(0, rows, size=max(1, rows // 1000))] = None
    seconds = rng.integers(0, 10 * 365 * 86400, rows)
    time_ = np.datetime64("2015-01-01T00:00:00", "ns") + seconds.astype("timedelta64[s]")
    time_[rng.integers(0, rows, size=max(1, rows // 1000))] = np.datetime64("NaT")
    return pd.DataFrame(
        {
            "price": price,
            "count": rng.integers(-(10**9), 10**9, rows),
            "ok": rng.random(rows) < 0.5,
            "site": pd.Series(site),  # pandas 3 makes this its str dtype, older ones object
            "time": time_,
        }
    )


TABLES: dict[str, Callable[[int], pd.DataFrame]] = {"floats": float_table, "mixed": mixed_table}


def baseline_columns(frame: pd.DataFrame) -> list[dict[str, Any]]:
    """The column list as the package builds it, with values the standard library writes."""
    plain = []
    for column in frame_to_columns(frame):
        data = column["data"]
        if isinstance(data, np.ndarray):
            if data.dtype.kind == "M":
                text = np.datetime_as_string(data.astype("datetime64[s]"), unit="s").astype(object)
                text[np.isnat(data)] = None
                data = [None if t is None else t.replace("T", " ") for t in text]
            else:
                data = data.tolist()
        elif hasattr(data, "to_pylist"):  # text pandas keeps in Arrow
            data = data.to_pylist()
        plain.append({**column, "data": data})
    return plain


# --- Measuring ------------------------------------------------------------------------------


def traced_peak(action: Callable[[], Any]) -> int:
    gc.collect()
    tracemalloc.start()
    try:
        action()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def _status_kb(field: str) -> int:
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{field}:\s+(\d+) kB", status.read(), re.M).group(1))


def rss_growth(action: Callable[[], Any]) -> int:
    """How far the resident set rose above its size at the start while ``action`` ran.

    On Linux the peak mark is reset first (/proc/self/clear_refs), so earlier peaks do not hide
    this one. Elsewhere the growth of ru_maxrss is shown, which is only a lower bound.
    """
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        start = _status_kb("VmRSS")
    except (OSError, AttributeError):
        # ru_maxrss is in kilobytes on Linux, in bytes on macOS.
        scale = 1 if sys.platform == "darwin" else 1024
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        action()
        return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * scale
    action()
    return (_status_kb("VmHWM") - start) * 1024


class Session:
    """A handle to the loopback peer and the way to upload a DataFrame through it."""

    def __init__(self) -> None:
        self.peer = AnsweringPeer()
        self.handle = raduviroda.connect("127.0.0.1", self.peer.port)
        self.sends_frames = self._handle_takes_frames()

    def _handle_takes_frames(self) -> bool:
        try:
            with quiet_stdout():
                self.handle.send_data(pd.DataFrame({"probe": [1.0]}))
        except Exception:
            return False
        return True

    def upload(self, frame: pd.DataFrame) -> None:
        if self.sends_frames:
            self.handle.send_data(frame)
        else:  # until the handle converts DataFrames itself
            raduviroda.send_data(self.handle, frame_to_columns(frame))

    def close(self) -> None:
        with contextlib.suppress(Exception):
            raduviroda.close(self.handle)
        self.peer.close()


def mb(size: int | None) -> str:
    return "n/a" if size is None else f"{size / 2**20:.0f}"


def measure(session: Session, frame: pd.DataFrame, backends: list[str], repeat: int) -> list:
    """One table: the baseline once, then the upload with each backend. Rows of cells."""
    baseline = baseline_columns(frame)

    def dumps() -> str:
        return json.dumps(baseline)

    def upload() -> None:
        session.upload(frame)

    baseline_time = best_of(repeat, dumps)
    baseline_traced = traced_peak(dumps)
    baseline_rss = rss_growth(dumps)
    frame_size = int(frame.memory_usage(deep=True).sum())
    rows = []
    for backend in backends:
        encoder_module.set_backend(backend)
        with quiet_stdout():
            before = session.peer.payload_bytes
            upload()
            payload = session.peer.payload_bytes - before
            send_time = best_of(repeat, upload)
            send_traced = traced_peak(upload)
            send_rss = rss_growth(upload)
        ratio = send_time / baseline_time
        goal = GOALS[backend]
        rows.append(
            [backend, f"{send_time:.3f}", f"{baseline_time:.3f}", f"{ratio:.3f}", f"<= {goal}",
             "yes" if ratio <= goal else "NO", mb(send_traced), mb(baseline_traced),
             mb(send_rss), mb(baseline_rss), mb(payload), mb(frame_size)]
        )  # fmt: skip
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows per table")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs, the best counts")
    args = parser.parse_args()

    backends = ["orjson", "json"] if encoder_module._orjson is not None else ["json"]
    orjson_version = getattr(encoder_module._orjson, "__version__", "not installed")
    print(
        f"upload benchmark: {args.rows:,} rows, best of {args.repeat}; Python "
        f"{platform.python_version()}, numpy {np.__version__}, pandas {pd.__version__}, "
        f"orjson {orjson_version}"
    )
    session = Session()
    if not session.sends_frames:
        print(
            "(the handle does not take DataFrames yet: timing "
            "raduviroda.send_data(handle, frame_to_columns(frame)))"
        )
    previous_backend = encoder_module._backend
    table_rows = []
    try:
        for table, build in TABLES.items():
            for row in measure(session, build(args.rows), backends, args.repeat):
                table_rows.append([table, *row])
    finally:
        encoder_module.set_backend(previous_backend)
        session.close()

    headers = ["table", "backend", "send s", "dumps s", "ratio", "goal", "met",
               "traced MB send", "traced MB dumps", "RSS+ MB send", "RSS+ MB dumps",
               "sent MB", "frame MB"]  # fmt: skip
    widths = [max(len(h), *(len(r[i]) for r in table_rows)) for i, h in enumerate(headers)]
    print()
    for cells in [headers, *table_rows]:
        print("  ".join(cell.rjust(width) for cell, width in zip(cells, widths)))
    print()
    print(
        "send: handle.send_data(frame), conversion, encoding and loopback transfer included; "
        "dumps: json.dumps of the same columns as plain lists (the baseline); "
        "ratio = send / dumps.\ntraced: tracemalloc peak of one run (Python and numpy "
        "allocations); RSS+: peak resident set over its size at the start of one run (native "
        "buffers included); sent: JSON payload of one upload; frame: the DataFrame's memory.\n"
        "orjson reserves a large output buffer that tracemalloc counts in full although few "
        "of its pages are touched: with orjson, RSS+ is the truer figure."
    )


if __name__ == "__main__":
    main()
