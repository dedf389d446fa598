"""Pictures for the guide, drawn at build time by an emulator, so that none is kept in git.

MkDocs runs ``on_files`` once per build: an emulator of this process's own starts, gets the
demo data, a cockpit and a filter, and draws a few views with ``save_image``. The PNG bytes go
into the site as generated files under ``guide/pictures/``; the emulator has ended before the
build goes on, also when a step fails (the ``with`` block, and ``--parent-pid`` should the
build be killed).
"""

from __future__ import annotations

import contextlib
import io
import logging
import os
import tempfile

from mkdocs.structure.files import File, Files

log = logging.getLogger("mkdocs.hooks.pictures")

FOLDER = "guide/pictures"
SIZE = {"width": 640, "height": 360}


def _draw(orv, folder: str) -> dict[str, str]:
    """Set the emulator up and save each picture; returns name -> PNG path."""
    import raduviroda

    table = raduviroda.load_demo_data()
    orv.send_data(table, mode="replace")
    pictures: dict[str, tuple[str, dict]] = {}

    orv.start_cockpit("Overview")
    pictures["histogram"] = ("Histogram", {"description": True})
    pictures["scatter"] = ("Scatter", {"description": True})
    paths = {}
    for name, (view, parameters) in pictures.items():
        paths[name] = os.path.join(folder, name + ".png")
        orv.save_image(view, paths[name], {**SIZE, **parameters})

    # The same scatter plot with a filter on irradiance: views draw only what passes it.
    orv.send_command("SetFilterRange", "irradiance_w_m2", low=400)
    paths["scatter-filtered"] = os.path.join(folder, "scatter-filtered.png")
    orv.save_image("Scatter", paths["scatter-filtered"],
                   {**SIZE, "description": True, "title": "Scatter plot, irradiance >= 400"})
    orv.send_command("ClearFilter")

    orv.start_cockpit("Quality")
    paths["missing-values"] = os.path.join(folder, "missing-values.png")
    orv.save_image("Missing values", paths["missing-values"], dict(SIZE))
    return paths


def on_files(files: Files, config) -> Files:
    import raduviroda.emulator

    with tempfile.TemporaryDirectory(prefix="raduviroda-pictures-") as folder:
        # send_data writes its progress to sys.stdout; keep it out of the build's output.
        with contextlib.redirect_stdout(io.StringIO()):
            with raduviroda.emulator.running(page=False, timeout=30) as orv:
                paths = _draw(orv, folder)
        for name, path in paths.items():
            with open(path, "rb") as picture:
                content = picture.read()
            files.append(File.generated(config, f"{FOLDER}/{name}.png", content=content))
    log.info("pictures: drew %d views with the emulator", len(paths))
    return files
