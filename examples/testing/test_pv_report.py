"""Tests of pv_report without Orvalith: raduviroda's pytest plugin gives each test a handle
(``orv``) to an emulator that is empty when the test starts. No conftest is needed."""

import pandas as pd
import pv_report

from raduviroda.pytest_plugin import click_toolbar_button, command_feed

READINGS = pd.DataFrame({
    "site": ["north", "north", "south", "south"],
    "irradiance_w_m2": [120.0, 640.0, 810.0, 90.0],
})


def test_pushing_replaces_the_table(orv):
    pv_report.push_readings(orv, READINGS)
    pv_report.push_readings(orv, READINGS.head(2))
    assert orv.get_data()["irradiance_w_m2"].tolist() == [120.0, 640.0]


def test_strong_hours_are_selected_and_read_back(orv):
    pv_report.push_readings(orv, READINGS)
    assert pv_report.mark_strong_hours(orv, threshold=600) == 2
    assert orv.get_selection() == [False, True, True, False]
    assert pv_report.strong_hours(orv)["site"].tolist() == ["north", "south"]


def test_the_readings_go_over_in_one_replacing_transaction(orv):
    pv_report.push_readings(orv, READINGS)
    feed = command_feed(orv)  # what the emulator received during this test
    assert [entry.name for entry in feed] == ["BeginModifyTable", "AddColumn", "AddColumn",
                                               "EndModifyTable"]
    assert feed[0].param["Mode"] == "Replace" and feed[0].param["NumOfEntries"] == 4


def test_the_report_button_counts_the_focus(orv):
    report = []
    pv_report.push_readings(orv, READINGS)
    pv_report.mark_strong_hours(orv, threshold=600)
    pv_report.add_report_button(orv, report)
    click_toolbar_button(orv, "Report")  # returns once on_click has run
    assert report == [2]
