"""Memory of a large upload: a parquet dataset of N rows x 8 float64 columns through send_data.

    python benchmarks/large_upload.py [--rows N] [--folder F]

The dataset (default 10,000,000 rows, written once into F, by default a temporary folder) goes
to a loopback peer of this process that answers every command at once. A table of that size
goes in slices: columns first, then batch by batch, so that neither the JSON of the whole
table nor the whole table exists in memory. Printed: the time, the JSON the peer received,
and the peak rise of this process's resident set during the upload, as a share of that JSON
next to the goal (below a quarter). Nothing is asserted.
"""

from __future__ import annotations

import argparse
import os
import platform
import tempfile
import time

import numpy as np
from common import AnsweringPeer, quiet_stdout, raduviroda
from upload import rss_growth

GOAL = 0.25


def write_dataset(path: str, rows: int) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(10)
    chunk = 1_000_000
    schema = pa.schema([(f"x{i}", pa.float64()) for i in range(8)])
    with pq.ParquetWriter(path, schema) as writer:
        for start in range(0, rows, chunk):
            size = min(chunk, rows - start)
            writer.write_table(pa.table({f"x{i}": rng.standard_normal(size) * 10.0 ** (i - 3)
                                         for i in range(8)}, schema=schema))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=10_000_000, help="rows of the dataset")
    parser.add_argument("--folder", default=None, help="where the parquet file is kept")
    args = parser.parse_args()
    import pyarrow
    import pyarrow.dataset as ds

    folder = args.folder or tempfile.mkdtemp(prefix="raduviroda-large-")
    path = os.path.join(folder, f"floats-{args.rows}.parquet")
    if not os.path.exists(path):
        started = time.perf_counter()
        write_dataset(path, args.rows)
        print(f"wrote {path} ({os.path.getsize(path) / 2**20:.0f} MB) in "
              f"{time.perf_counter() - started:.0f} s")

    peer = AnsweringPeer()
    handle = raduviroda.connect("127.0.0.1", peer.port)
    elapsed = 0.0

    def upload() -> None:
        nonlocal elapsed
        started = time.perf_counter()
        with quiet_stdout():
            handle.send_data(ds.dataset(path))
        elapsed = time.perf_counter() - started

    try:
        before = peer.payload_bytes
        rss = rss_growth(upload)
        sent = peer.payload_bytes - before
    finally:
        with quiet_stdout():
            raduviroda.close(handle)
        peer.close()
    share = rss / sent
    print(f"large upload benchmark: {args.rows:,} rows x 8 float64 columns from parquet; Python "
          f"{platform.python_version()}, pyarrow {pyarrow.__version__}")
    print(f"  upload {elapsed:.1f} s, JSON sent {sent / 2**20:.0f} MB, peak RSS rise "
          f"{rss / 2**20:.0f} MB = {share:.3f} of the JSON (goal < {GOAL}: "
          f"{'met' if share < GOAL else 'MISSED'})")


if __name__ == "__main__":
    main()
