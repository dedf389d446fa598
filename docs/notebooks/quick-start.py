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
# # Quick start
#
# This notebook takes one table through a whole round trip: it sends the table to
# Orvalith, reads it back, marks records with a named selection, reads the filter, the
# column names and a view's data, and saves and reloads the session.
#
# It runs against the emulator that ships with raduviroda, so it needs no installed
# application. Every cell runs when this site is built, so the outputs below are what
# the code gives today.

# %% [markdown]
# ## Start the emulator
#
# `raduviroda.emulator.running()` prepares an emulator for this Python process alone, and
# `start()` starts it and returns a handle connected to it. The handle (an `OrvPy`
# object) is what every later call goes through.
#
# The emulator ends in the last cell of this notebook. It also ends when the kernel ends,
# whether the kernel shuts down, restarts or is killed, so a cell that fails halfway
# leaves no emulator behind.
#
# With Orvalith installed you would write `orv = raduviroda.start_orvalith()` instead,
# or `orv = raduviroda.connect_local()` to attach to an instance that is already open.
# The rest of the notebook stays the same.

# %%
import raduviroda
import raduviroda.emulator

emulator = raduviroda.emulator.running()
orv = emulator.start()
orv

# %% [markdown]
# The first connection prints a link to a video about the API, once per process.

# %% [markdown]
# ## Send a table
#
# `load_demo_data()` gives a small demo table as a pandas DataFrame: 5,256 readings of
# three solar plants over the year 2023 (sunlight, temperatures, wind, power output and the
# state of the inverter), with a few missing values, as real readings have.

# %%
table = raduviroda.load_demo_data()
print(table.shape)
table.head()

# %% [markdown]
# `send_data` sends it. The table becomes Orvalith's main table, the one that every view,
# selection and filter works on. While it sends, it prints how far it has got.

# %%
orv.send_data(table)

# %% [markdown]
# ## Read the table back
#
# `get_data()` returns the main table as a pandas DataFrame, with one row per record.

# %%
back = orv.get_data()
back.dtypes

# %% [markdown]
# The values are the ones that were sent. The types are the ones that Orvalith keeps:
# numbers, text, true/false values and dates. So a categorical column such as `site`
# comes back as plain text, and integers would come back as floating-point numbers.
# Missing values stay missing (`NaN` here), so the comparisons below count them as equal.

# %%
print(back["ac_power_kw"].equals(table["ac_power_kw"]))
print(back["timestamp"].equals(table["timestamp"]))
print((back["site"] == table["site"].astype(str)).all())

# %% [markdown]
# ## Mark records with a named selection
#
# `set_selection` takes one `True` or `False` per record, in table order. It sets the
# **Focus**, the records that are currently selected in Orvalith, and, when you give a name,
# also stores those records as a **named selection** that stays after the Focus changes.
#
# Here we mark the readings in which a plant produced more than 150 kW.

# %%
high_output = (table["ac_power_kw"] > 150).tolist()
orv.set_selection(high_output, description="AC power above 150 kW", name="High output")

# %% [markdown]
# `get_selection()` without a name reads the Focus; with a name it reads that named
# selection. Both are lists of `True` and `False`, one per record.

# %%
focus = orv.get_selection()
named = orv.get_selection("High output")
print(f"{sum(focus)} records in the Focus, {sum(named)} in 'High output'")

# %% [markdown]
# `get_data` can read just the records of a named selection, or just those in the Focus.

# %%
orv.get_data(selectionName="High output").groupby("site")["ac_power_kw"].describe()

# %% [markdown]
# ## Read the filter
#
# The **filter** decides which records the views show. In Orvalith the user sets it in the
# application's window; Python reads it with `get_filter()`, one `True` or `False` per
# record. Every record passes until a filter is set.

# %%
print(sum(orv.get_filter()), "of", len(table), "records pass the filter")

# %% [markdown]
# To play the user's part, the emulator has a script command of its own that sets a range
# filter on one column. (The script commands of the application are the application's own;
# `SetFilterRange` is the emulator's.) Let us keep the hours with some sunlight.

# %%
orv.send_command("SetFilterRange", "irradiance_w_m2", low=50)
passes = orv.get_filter()
print(sum(passes), "of", len(passes), "records pass the filter")

# %% [markdown]
# ## Columns
#
# `get_columns()` lists the columns of the main table in their order. Columns can also be
# selected, as the user selects them in the application, and read back.

# %%
orv.get_columns()

# %%
orv.set_selected_columns(["irradiance_w_m2", "ac_power_kw"])
orv.get_selected_columns()

# %% [markdown]
# ## A view's data
#
# A **cockpit** is an arrangement of views. `start_cockpit` opens one by name, and
# `get_view_properties()` describes its views; the `Identifier` column gives the name that
# other calls take.

# %%
orv.start_cockpit("Overview")
orv.get_view_properties()

# %% [markdown]
# `get_view_data` returns what a view shows, as a DataFrame. The emulator's histogram counts
# the values of the first number column in ten bins, and like every view it counts only the
# records that pass the filter.

# %%
histogram = orv.get_view_data("Histogram")
print(int(histogram["Count"].sum()), "records in the histogram")
histogram

# %% [markdown]
# ## Save and load the session
#
# A **session** file keeps the table, the Focus, the named selections, the filter, the
# selected columns and the open cockpit. `save_session` writes one (it is an experimental
# function); `"Embedded"` keeps the table's values in the file.
#
# The session goes into a temporary folder that is removed when the kernel ends.

# %%
import pathlib
import tempfile

scratch = tempfile.TemporaryDirectory(prefix="quick-start-")
session_file = str(pathlib.Path(scratch.name) / "solar.session")
orv.save_session(session_file, "Embedded")

# %% [markdown]
# Now we replace the table with a shorter one. Records that change in number drop the
# named selections, since their marks no longer fit: asking for one is then refused.

# %%
orv.send_data(table.head(10))
print(len(orv.get_data()), "records")
try:
    orv.get_selection("High output")
except raduviroda.CommandRefused as error:
    print("refused:", error)

# %% [markdown]
# `load_session` brings the saved state back: the whole table, the named selection
# and the filter.

# %%
orv.load_session(session_file)
print(len(orv.get_data()), "records;", sum(orv.get_selection("High output")),
      "in 'High output';", sum(orv.get_filter()), "pass the filter")

# %% [markdown]
# ## Close
#
# `emulator.stop()` closes the emulator and waits until it has ended. With the application
# you would call `orv.close()`, which closes that instance of Orvalith; without it the
# application stays open when the script ends.

# %%
emulator.stop()
scratch.cleanup()
