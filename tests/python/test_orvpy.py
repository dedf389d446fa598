"""The handle class as users call it: its defaults reach the commands, and table-shaped replies
come back as pandas DataFrames."""

import numpy as np
import pandas as pd
import pytest
from support.scripted_peer import Reply

import raduviroda


@pytest.fixture
def handle(peer):
    h = raduviroda.connect(peer.address, peer.port)
    peer.wait_for_commands(1)
    return h


@pytest.mark.parametrize("call, name, param", [
    (lambda h: h.get_selection(), "GetSelection", {"SelectionName": None}),
    (lambda h: h.get_condition("C"), "GetSelection", {"SelectionName": "C"}),
    (lambda h: h.get_columns(), "GetColumnNames", {"SelectedOnly": False, "FullNames": False}),
    (lambda h: h.get_selected_columns(), "GetColumnNames",
     {"SelectedOnly": True, "FullNames": False}),
    (lambda h: h.get_selected_columns(fullNames=True), "GetColumnNames",
     {"SelectedOnly": True, "FullNames": True}),
    (lambda h: h.start_cockpit("Overview"), "StartDashboard",
     {"ID": "Overview", "AttemptAutomaticRoleAssignment": False}),
    (lambda h: h.load_session("/s.orv"), "LoadSession",
     {"Filename": "/s.orv", "RestoreData": "auto"}),
    (lambda h: h.save_session("/s.orv", "full"), "SaveSession",
     {"FilePath": "/s.orv", "Mode": "full"}),
    (lambda h: h.__vov_set_default_save_session_path("/tmp"), "SetDefaultSaveSessionPath",
     {"FilePath": "/tmp"}),
    (lambda h: h.set_selection([True, False]), "SetSelection", {"Description": None}),
])
def test_method_defaults_reach_the_command(peer, handle, call, name, param):
    # Replies that satisfy every reply rule involved.
    peer.script(name, Reply({"Success": True, "Name": "Focus"},
                            {"Focus": [True], "C": [True], "ColumnNames": []}))
    call(handle)
    command = peer.commands[-1]
    assert command.name == name
    for key, value in param.items():
        if value is None and name == "SetSelection":
            assert command.param[key] == f"{peer.address}:{peer.port} Python selection"
        else:
            assert command.param[key] == value, key


def test_get_data_returns_a_frame(peer, handle):
    columns = [
        {"name": "power", "type": "Float", "data": [1.5, None, 3.0]},
        {"name": "site", "type": "String", "data": ["a", None, "c"]},
        {"name": "ok", "type": "Bool", "data": [True, False, True]},
        {"name": "time", "type": "Date", "data": ["2024-02-29 12:00:00", None,
                                                  "2024-03-01 00:00:00"]},
    ]
    peer.script("GetData", Reply({"Success": True}, {"GetDataResponse": columns}))
    frame = handle.get_data()
    command = peer.commands[-1]
    assert (command.param["SelectionName"], command.param["LimitToFocus"]) == ("", False)
    assert list(frame.columns) == ["power", "site", "ok", "time"]
    assert np.isnan(frame["power"][1]) and frame["power"][2] == 3.0
    assert frame["site"].tolist() == ["a", None, "c"]
    assert frame["ok"].dtype == bool
    assert frame["time"].dtype == np.dtype("datetime64[ns]")
    assert pd.isna(frame["time"][1])
    assert frame["time"][0] == pd.Timestamp("2024-02-29 12:00:00")


def test_get_view_data_returns_a_frame(peer, handle):
    peer.script("GetViewData", Reply({"Success": True}, {
        "ViewName": "Histogram", "Columns": [{"name": "bin", "type": "Float", "data": [1, 2]}]}))
    frame = handle.get_view_data("Histogram")
    assert frame["bin"].tolist() == [1.0, 2.0]


def test_get_classification_returns_a_categorical_frame(peer, handle):
    peer.script("GetClassification", Reply({"Success": True, "Name": "site"},
                                           {"site": ["north", "south", "north"]}))
    frame = handle.get_classification("site")
    assert list(frame.columns) == ["site"]
    assert isinstance(frame["site"].dtype, pd.CategoricalDtype)
    assert frame["site"].tolist() == ["north", "south", "north"]


def test_get_view_properties_returns_a_frame(peer, handle):
    views = [{"DisplayedName": "Map", "Identifier": "map-1", "SupportsDataExport": False,
              "SupportsImageExport": True}]
    peer.script("GetViewProperties", Reply({"Success": True}, {"Views": views}))
    frame = handle.get_view_properties()
    assert "VisibleOnly" not in peer.commands[-1].param
    assert list(frame.columns) == ["Displayed Name", "Identifier", "Supports Data Export",
                                   "Supports Image Export"]
    assert frame.iloc[0].tolist() == ["Map", "map-1", False, True]
    handle.get_view_properties(visibleOnly=True)
    assert peer.commands[-1].param["VisibleOnly"] is True


def test_a_malformed_table_reply_is_an_error_not_a_wrong_frame(peer, handle):
    peer.script("GetData", Reply({}, {"GetDataResponse": [
        {"name": "a", "type": "Float", "data": [1, 2]},
        {"name": "b", "type": "Float", "data": [1]}]}))
    with pytest.raises(ValueError, match="'b'"):
        handle.get_data()
