# ---
# jupyter:
#   jupytext:
#     formats: py:percent
#   kernelspec:
#     display_name: Python 3
#     language: python
#     name: python3
# ---

# %% [markdown]
# # Arrow, polars, duckdb and large tables
#
# `send_data` takes more than pandas DataFrames: a pyarrow Table, a polars DataFrame and a
# duckdb query result go to Orvalith as they are, without a conversion to pandas first.
# Any table that offers the Arrow stream interface (`__arrow_c_stream__`) does. A pyarrow
# Dataset, such as a folder of Parquet files, goes batch by batch, so a table larger than
# memory can be sent.
#
# `get_data` reads the table back as pandas (the default), pyarrow or polars.
#
# This notebook runs against the emulator, which stands in for the application.

# %%
import datetime as dt
import time

import duckdb
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa

import raduviroda
import raduviroda.emulator

emulator = raduviroda.emulator.running()
orv = emulator.start()

# %% [markdown]
# ## A pyarrow Table
#
# Each Arrow type becomes one of the types that Orvalith keeps: numbers (integers and
# decimals too) become numbers, text and dictionary columns become text, booleans stay
# booleans, and dates and timestamps become dates. Nulls become missing values.

# %%
readings = pa.table({
    "plant": pa.array(["Northfield", "Valleyview", None]),
    "capacity_kw": pa.array([350, 200, 120], pa.int32()),
    "online": pa.array([True, False, True]),
    "commissioned": pa.array(
        [dt.datetime(2019, 4, 1, 10, 30), dt.datetime(2021, 9, 15), None],
        pa.timestamp("s", tz="Europe/Paris"),
    ),
})
orv.send_data(readings)
orv.get_data(backend="pyarrow")

# %% [markdown]
# Two things changed on the way. Integers come back as floating-point numbers, because
# Orvalith keeps every number as one. A timestamp with a time zone is sent in UTC and comes
# back without a zone: the first plant was commissioned at 10:30 in Paris, which is 08:30
# UTC. Keep your times in UTC, or convert them back yourself:

# %%
back = orv.get_data()
back["commissioned"].dt.tz_localize("UTC").dt.tz_convert("Europe/Paris")

# %% [markdown]
# ## A polars DataFrame
#
# Mind the `mode` of `send_data`. Its default, `"auto"`, **merges** the new columns into the
# table when both have the same number of rows, and replaces the table otherwise. The table
# above has three rows, and so has this one:

# %%
plants = pl.DataFrame({
    "plant": ["Northfield", "Valleyview", "Harbourside"],
    "panels": [1200, 640, 410],
    "inverters": [6, 4, 2],
})
orv.send_data(plants)
orv.get_data(backend="polars")

# %% [markdown]
# The polars columns joined the table, and `plant`, which both have, took the new values.
# To start afresh, say so with `mode="replace"` (`"merge"` and `"append"` are the other
# modes):

# %%
orv.send_data(plants, mode="replace")
orv.get_data(backend="polars")

# %% [markdown]
# ## A duckdb query result
#
# A duckdb relation is sent as it is, without making a DataFrame of it first. Here duckdb
# sums the demo readings per plant and month.

# %%
demo = raduviroda.load_demo_data()
con = duckdb.connect()
con.register("demo", demo)
monthly = con.sql("""
    SELECT site, date_trunc('month', timestamp) AS month,
           round(sum(ac_power_kw), 1) AS ac_power_kw_sum, count(*) AS readings
    FROM demo
    GROUP BY site, month
    ORDER BY site, month
""")
orv.send_data(monthly, mode="replace")
orv.get_data().head()

# %% [markdown]
# ## A large Parquet dataset
#
# Large tables often live as a folder of Parquet files. We write one here: three million
# sensor readings in six files, in a temporary folder that is removed at the end.

# %%
import pathlib
import tempfile

import pyarrow.dataset as ds

scratch = tempfile.TemporaryDirectory(prefix="tables-")
folder = pathlib.Path(scratch.name) / "readings"
rng = np.random.default_rng(7)
files, rows_per_file = 6, 500_000
sensors = pa.array([f"S{i:02d}" for i in range(40)])
start = np.datetime64("2024-01-01T00:00:00", "s")

began = time.perf_counter()
for part in range(files):
    first = part * rows_per_file
    chunk = pa.table({
        "time": start + (np.arange(first, first + rows_per_file) * 10).astype("timedelta64[s]"),
        "sensor": pa.DictionaryArray.from_arrays(
            rng.integers(0, len(sensors), rows_per_file, dtype=np.int8), sensors),
        "temperature": rng.normal(20, 5, rows_per_file).round(2),
        "valid": rng.random(rows_per_file) > 0.01,
    })
    ds.write_dataset(chunk, folder, format="parquet",
                     basename_template=f"part-{part}-{{i}}.parquet",
                     existing_data_behavior="overwrite_or_ignore")
print(f"wrote {files} files in {time.perf_counter() - began:.1f} s")

dataset = ds.dataset(folder, format="parquet")
print(f"{dataset.count_rows():,} rows in {len(dataset.files)} files")
dataset.schema

# %% [markdown]
# Give `send_data` the dataset itself, not `dataset.to_table()`. It then reads the files
# batch by batch and sends the table in slices of a million rows, so neither the whole table
# nor its text on the wire is ever in memory at once.
#
# `send_data` prints its progress as it goes, a step for each column of each slice. For
# this table that is about a hundred steps, so this cell keeps them out of the page with
# `contextlib.redirect_stdout`, which quiets the progress in any script.

# %%
import contextlib
import io

began = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    orv.send_data(dataset)
print(f"sent in {time.perf_counter() - began:.1f} s")

# %% [markdown]
# ## Reading back into pandas, pyarrow and polars
#
# `get_data` gives a pandas DataFrame; `backend="pyarrow"` gives a pyarrow Table and
# `backend="polars"` a polars DataFrame, both built from the same column arrays, with nulls
# where values are missing. Text comes back as plain text, not as a dictionary.

# %%
began = time.perf_counter()
as_pandas = orv.get_data()
print(f"pandas:  {time.perf_counter() - began:.1f} s")
began = time.perf_counter()
as_arrow = orv.get_data(backend="pyarrow")
print(f"pyarrow: {time.perf_counter() - began:.1f} s")
began = time.perf_counter()
as_polars = orv.get_data(backend="polars")
print(f"polars:  {time.perf_counter() - began:.1f} s")

# %%
as_polars.group_by("sensor").agg(
    pl.len().alias("readings"),
    pl.col("temperature").mean().round(2).alias("mean_temperature"),
    pl.col("valid").not_().sum().alias("invalid"),
).sort("sensor").head()

# %% [markdown]
# Every value made the round trip, in the types Orvalith keeps (text for the dictionary
# column, nanoseconds for the times):

# %%
original = dataset.to_table()
print(as_arrow.num_rows == original.num_rows)
for name, kept_as in [("time", pa.timestamp("ns")), ("sensor", pa.string()),
                      ("temperature", pa.float64()), ("valid", pa.bool_())]:
    print(name, as_arrow.column(name).equals(original.column(name).cast(kept_as)))

# %% [markdown]
# To read only part of a large table, name a selection (`selectionName=...`) or ask for the
# records in the Focus (`limitToFocus=True`).
#
# ## Dates beyond 2262
#
# pandas keeps dates in nanoseconds by default, which reach from 1677-09-21 to 2262-04-11.
# Orvalith's dates reach further (the emulator's from the year 1 to 9999): contract ends,
# planning horizons, placeholders such as 9999-12-31. A date column that holds a date
# outside the nanosecond range comes back in microseconds (`datetime64[us]`), so nothing is
# lost; a date column within the range comes back in nanoseconds, as before.

# %%
contracts = pd.DataFrame({
    "contract": ["A-17", "B-02", "C-99"],
    "signed": pd.to_datetime(["2021-03-01", "2022-07-15", "2023-11-30"]),
    "ends": pd.Series([dt.datetime(2041, 6, 30), dt.datetime(2300, 1, 1),
                       dt.datetime(9999, 12, 31, 23, 59, 59)], dtype="datetime64[us]"),
})
orv.send_data(contracts)
contracts_back = orv.get_data()
print(contracts_back.dtypes)
contracts_back

# %% [markdown]
# pyarrow and polars read such a column in microseconds as well:

# %%
orv.get_data(backend="pyarrow").schema

# %% [markdown]
# ## Close

# %%
emulator.stop()
scratch.cleanup()
