"""Warnings about a column that loses something on its way to Orvalith, attributed to the
caller's own code (the first frame outside this package)."""

from __future__ import annotations

import os
import sys
import types
import warnings

_PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))


def warn_column(name: str, text: str) -> None:
    """One RuntimeWarning "column '<name>': <text>"."""
    warnings.warn(f"column {name!r}: {text}", RuntimeWarning, stacklevel=_outside_level())


def _outside_level() -> int:
    """The stacklevel (for the warn() call above) of the first frame outside the package."""
    frame: types.FrameType | None = sys._getframe(2)
    level = 2
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == (
        _PACKAGE_FOLDER
    ):
        frame = frame.f_back
        level += 1
    return level
