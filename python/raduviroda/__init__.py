"""Drive the Orvalith data-analytics application from Python.

Start the application or attach to a running instance, push tables into it, read back its
table, selections, filter, columns, views and images, load and save sessions, open cockpits,
run commands of its scripting interface and add toolbar buttons that call Python code::

    import raduviroda
    orv = raduviroda.start_orvalith()          # or raduviroda.connect("127.0.0.1", port)
    orv.send_data(raduviroda.load_demo_data())
    focus = orv.get_selection()

The functions of this module take a handle (an ``OrvPy`` instance) as their first argument;
the methods of ``OrvPy`` are the usual way to call them. Experimental functions live in
``raduviroda.experimental``.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys

__version__ = "0.1.0"
# The client version the package reports to the application when it connects.
_VERSION_MAJOR = 0
_VERSION_MINOR = 1
_VERSION_BUGFIX = 0

# A host that embeds Python (the R integration) sets this to True; it changes the client name
# announced to the application, the label of selections and the help link.
_PythonIsRunEmbedded = False

# send_data sends a table of more rows than this in slices of this many rows (its columns empty
# first, then their values slice by slice), so that the JSON of the whole table never exists at
# once.
_UPLOAD_SLICE_ROWS = 1_000_000


def _load_native(init_name: str):
    """Load the extension file under ``init_name``, which picks its PyInit_<init_name>."""
    folder = os.path.dirname(os.path.abspath(__file__))
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(folder, "_raduviroda" + suffix)
        if os.path.exists(path):
            break
    else:
        raise ImportError(
            f"raduviroda's extension file _raduviroda{importlib.machinery.EXTENSION_SUFFIXES[0]} "
            f"was not found in {folder}; reinstall the package with 'pip install .'"
        )
    loader = importlib.machinery.ExtensionFileLoader(init_name, path)
    spec = importlib.util.spec_from_file_location(init_name, path, loader=loader)
    # Loading a module of this kind files it in sys.modules under init_name, which for
    # "raduviroda" is this package itself: put back what was there.
    previous = sys.modules.get(init_name)
    try:
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
    finally:
        if previous is None:
            sys.modules.pop(init_name, None)
        else:
            sys.modules[init_name] = previous
    return module


# The extension file holds three modules: "raduviroda" (its functions become this package's),
# "raduviroda.experimental" (registered as the submodule of that name) and "raduviroda._native"
# (the package's own fast paths).
_core = _load_native("raduviroda")
experimental = _load_native("raduviroda_experimental")
sys.modules[__name__ + ".experimental"] = experimental
_native = _load_native("raduviroda__native")
sys.modules[__name__ + "._native"] = _native

_FUNCTION_NAMES = tuple(
    name for name in vars(_core) if callable(getattr(_core, name)) and not name.startswith("_")
) + tuple(name for name in vars(_core) if name.startswith("__vov_"))
globals().update({name: getattr(_core, name) for name in _FUNCTION_NAMES})

# Imported after the functions exist: the handle class forwards to them.
from raduviroda import CustomJsonEncoder, OrvPy, _log  # noqa: E402, F401
from raduviroda._errors import *  # noqa: E402, F403
from raduviroda._errors import __all__ as _ERROR_NAMES  # noqa: E402

__all__ = [name for name in _FUNCTION_NAMES if not name.startswith("_")] + [
    "CustomJsonEncoder",
    "OrvPy",
    "experimental",
    *_ERROR_NAMES,
]
