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
# # Toolbar buttons and images
#
# Two ways to connect the application's window with your Python session:
#
# - **toolbar buttons**: you add a button to Orvalith's toolbar, and each time the user
#   clicks it, a Python function of yours runs, in your session, and can call back into
#   Orvalith;
# - **view images**: a picture of any view of the open cockpit, as pixels in Python or as a
#   PNG file, to show in a notebook or put into a report.
#
# This notebook runs against the emulator, which stands in for the application. Nobody sits
# at the emulator to click, so the notebook clicks for the user, through the emulator's
# script command `ClickToolbarButton`. The click then reaches Python exactly as the user's
# click in the application would.

# %%
import pathlib
import queue
import tempfile

import raduviroda
import raduviroda.emulator

emulator = raduviroda.emulator.running()
orv = emulator.start()
orv.send_data(raduviroda.load_demo_data())
orv.start_cockpit("Overview")

# A folder for the pictures, removed when the kernel ends.
scratch = tempfile.TemporaryDirectory(prefix="buttons-and-images-")
report = pathlib.Path(scratch.name)

# %% [markdown]
# ## A button that runs Python
#
# `add_toolbar_button` takes the function to call, and the button's label, icon (a GTK stock
# icon name) and tooltip. The function below puts the readings with more than 150 kW of
# output into the Focus, so the user sees them marked in every view.
#
# A click arrives on a thread of raduviroda's own, whenever the user clicks, also while no
# cell is running. So the function hands its result to a queue rather than printing it:
# the notebook takes it from there. In your own scripts the result could equally go into
# a variable, a file, or Orvalith itself.

# %%
results = queue.Queue()


def mark_peak_output():
    power = orv.get_data()["ac_power_kw"]
    peak = (power > 150).tolist()
    orv.set_selection(peak, description="Output above 150 kW")
    results.put(f"{sum(peak)} readings above 150 kW put into the Focus")


orv.add_toolbar_button(mark_peak_output, label="Peak output", icon="gtk-find",
                       tooltip="Put the readings above 150 kW into the Focus")

# %% [markdown]
# Now the click. `ClickToolbarButton` answers at once and the emulator then sends the click;
# `results.get(timeout=10)` waits until the function has run, and no longer than ten
# seconds.

# %%
orv.send_command("ClickToolbarButton", "Peak output")
print(results.get(timeout=10))
print(sum(orv.get_selection()), "readings in the Focus")

# %% [markdown]
# ## One function, several buttons
#
# `callback_arg` is passed to the function on each click: a single value as its one
# argument, a tuple as its arguments. So one function can serve a button per plant.

# %%
def focus_on_site(site):
    sites = orv.get_data()["site"]
    orv.set_selection((sites == site).tolist(), description=f"Readings of {site}")
    results.put(f"Focus on {site}")


for site in ["Northfield", "Valleyview", "Harbourside"]:
    orv.add_toolbar_button(focus_on_site, callback_arg=site, label=site,
                           tooltip=f"Put the readings of {site} into the Focus")

orv.send_command("ClickToolbarButton", "Harbourside")
print(results.get(timeout=10))
print(sum(orv.get_selection()), "readings in the Focus")

# %% [markdown]
# A button can also produce a file. This one takes a tuple, the view to draw and the file
# to write, and saves that view's picture into the report folder; the next section explains
# images.

# %%
def export_view(view_id, file_name):
    path = report / file_name
    orv.save_image(view_id, str(path), {"width": 720, "height": 320, "description": True})
    results.put(path)


orv.add_toolbar_button(export_view, callback_arg=("Histogram", "histogram.png"),
                       label="Export histogram", icon="gtk-save",
                       tooltip="Save the histogram into the report folder")
orv.send_command("ClickToolbarButton", "Export histogram")
exported = results.get(timeout=10)
print("saved", exported.name)

# %% [markdown]
# The buttons stay in the toolbar until the application closes; raduviroda has no call that
# removes one. The emulator lists them with a script command of its own:

# %%
orv.send_command("ToolbarButtons")

# %% [markdown]
# When a button's function raises an exception, the exception and its traceback are printed
# and the application is not told; the next click calls the function again.
#
# ## Images of views
#
# `get_image` returns a picture of a view as a numpy array of pixels, of shape
# (height, width, channels); the emulator's pictures have four channels, red, green, blue and
# alpha. Any view of the open cockpit can be drawn: `get_view_properties()` lists them, and
# its `Identifier` column gives the names these calls take.

# %%
pixels = orv.get_image("Histogram")
print(pixels.shape, pixels.dtype)

# %% [markdown]
# Pillow turns the array into an image, which the notebook shows when it is a cell's
# result:

# %%
from PIL import Image

Image.fromarray(pixels)

# %% [markdown]
# The parameters set the size and the texts: `width` and `height` in pixels, `title` (a text,
# or `False` for none), `description` (`True` for the number of records shown, or a text),
# and the axis labels `xaxislabel` and `yaxislabel`.

# %%
scatter = orv.get_image("Scatter", {
    "width": 720,
    "height": 360,
    "title": "Sunlight and air temperature",
    "description": True,
    "xaxislabel": "irradiance (W/m2)",
    "yaxislabel": "air temperature (C)",
})
Image.fromarray(scatter)

# %% [markdown]
# A picture shows the records that pass the filter, like the view itself. With the
# emulator's own filter command we keep the readings with some sunlight, and draw the same
# view again:

# %%
orv.send_command("SetFilterRange", "irradiance_w_m2", low=50)
Image.fromarray(orv.get_image("Scatter", {
    "width": 720, "height": 360, "title": "Readings with sunlight", "description": True,
}))

# %% [markdown]
# ## Images as files
#
# `save_image` writes the picture to a PNG file instead; it takes the same parameters.
# `IPython.display.Image` shows a file in the notebook. Here is the one the
# "Export histogram" button wrote above:

# %%
from IPython.display import Image as ImageFile

ImageFile(filename=exported)

# %% [markdown]
# Views that have no data to export still have a picture. The emulator's `Quality` cockpit
# has a map, which is only a picture, and a view of the missing values per column. Both
# still show only the readings that pass the filter set above.

# %%
orv.start_cockpit("Quality")
orv.get_view_properties()

# %%
Image.fromarray(orv.get_image("Map", {"width": 480, "height": 360}))

# %%
missing_file = report / "missing-values.png"
orv.save_image("Missing values", str(missing_file), {"width": 720, "height": 360})
ImageFile(filename=missing_file)

# %% [markdown]
# ## Close

# %%
emulator.stop()
scratch.cleanup()
