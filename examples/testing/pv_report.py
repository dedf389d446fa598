"""A user's module: pushes PV readings into Orvalith, marks the strong hours as a selection,
and adds a toolbar button that reports the size of the Focus.

Nothing here knows of tests: ``orv`` is any raduviroda handle, from ``start_orvalith()`` in
production or from the pytest plugin's fixture in ``test_pv_report.py``.
"""

from __future__ import annotations

import pandas as pd

STRONG = "Strong"


def push_readings(orv, readings: pd.DataFrame) -> None:
    """Replace Orvalith's table by the readings."""
    orv.send_data(readings, mode="replace")


def mark_strong_hours(orv, threshold: float) -> int:
    """Select the records whose irradiance reaches ``threshold``, as the Focus and as the named
    selection "Strong"; their number."""
    irradiance = orv.get_data()["irradiance_w_m2"]
    strong = (irradiance >= threshold).tolist()
    orv.set_selection(strong, f"irradiance of {threshold:g} W/m² or more", name=STRONG)
    return sum(strong)


def strong_hours(orv) -> pd.DataFrame:
    """The records of the selection "Strong"."""
    return orv.get_data(selectionName=STRONG)


def add_report_button(orv, report: list[int]) -> None:
    """A toolbar button "Report" whose click appends the number of records in the Focus to
    ``report``."""

    def on_click(handle) -> None:
        report.append(sum(handle.get_selection()))

    orv.add_toolbar_button(on_click, orv, label="Report", icon="gtk-info",
                           tooltip="Count the records in the Focus")
