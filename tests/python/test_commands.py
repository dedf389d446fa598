"""The reading and steering commands against a scripted application peer: the exact envelope of
each command, its reply rule and its argument errors."""

import time

import pytest
from support.expectations import check, reply
from support.scripted_peer import Close, Raw, Reply

import raduviroda
import raduviroda.experimental as experimental

ID = object()  # stands for the command's own MessageID in the expected Param items
DATE_FORMAT = "%Y-%m-%d %H:%M:%S"


@pytest.fixture
def handle(peer):
    h = raduviroda.connect(peer.address, peer.port)
    peer.wait_for_commands(1)
    return h


def sent(peer):
    """The command the last call sent (after the handshake)."""
    return peer.commands[-1]


def items(command):
    return [(k, command.message_id if v is ID else v) for k, v in command.param.items()]


def expect_items(command, expected):
    assert items(command) == [(k, command.message_id if v is ID else v) for k, v in expected]


# call, the peer's reply (Param, Data), command name, Param items in order, third element
ENVELOPES = {
    "get_data": (lambda h: raduviroda.get_data(h, "", False),
                 ({"Success": True}, {"GetDataResponse": []}), "GetData",
                 [("MessageID", ID), ("DateTimeFormat", DATE_FORMAT), ("LimitToFocus", False),
                  ("SelectionName", "")], {}),
    "get_data named": (lambda h: raduviroda.get_data(h, "Outliers", True),
                       ({}, {"GetDataResponse": []}), "GetData",
                       [("MessageID", ID), ("DateTimeFormat", DATE_FORMAT),
                        ("LimitToFocus", True), ("SelectionName", "Outliers")], {}),
    "get_view_data": (lambda h: raduviroda.get_view_data(h, "Scatter 1"),
                      ({"Success": True}, {}), "GetViewData",
                      [("MessageID", ID), ("DateTimeFormat", DATE_FORMAT),
                       ("ViewName", "Scatter 1")], {"Data": {}}),
    "get_classification": (lambda h: raduviroda.get_classification(h, "site"),
                           ({"Name": "site"}, {"site": []}), "GetClassification",
                           [("MessageID", ID), ("ClassificationName", "site")], {"Data": {}}),
    "get_selection focus": (lambda h: raduviroda.get_selection(h, None),
                            ({"Name": "Focus"}, {"Focus": [True]}), "GetSelection",
                            [("MessageID", ID), ("SelectionName", None)], {"Data": {}}),
    "get_condition": (lambda h: raduviroda.get_condition(h, "Outliers"),
                      ({"Name": "Outliers"}, {"Outliers": [True]}), "GetSelection",
                      [("MessageID", ID), ("SelectionName", "Outliers")], {"Data": {}}),
    "get_filter": (lambda h: raduviroda.get_filter(h),
                   ({}, {"GetFilterResponse": []}), "GetFilter", [("MessageID", ID)],
                   {"Data": {}}),
    "set_selection default description": (
        lambda h: raduviroda.set_selection(h, [True, False], "", ""), ({"Success": True}, {}),
        "SetSelection", [("Description", "ADDRESS Python selection"), ("MessageID", ID)],
        {"Data": {"SelectionData": [True, False]}}),
    "set_selection named": (
        lambda h: raduviroda.set_selection(h, (True,), "mine", "MyCondition"),
        ({"Success": True}, {}), "SetSelection",
        [("SelectionName", "MyCondition"), ("Description", "mine"), ("MessageID", ID)],
        {"Data": {"SelectionData": [True]}}),
    "get_columns": (lambda h: raduviroda.get_columns(h, False, True),
                    ({}, {"ColumnNames": []}), "GetColumnNames",
                    [("MessageID", ID), ("SelectedOnly", False), ("FullNames", True)],
                    {"Data": {}}),
    "get_selected_columns": (lambda h: raduviroda.get_selected_columns(h, False, True),
                             ({}, {"ColumnNames": []}), "GetColumnNames",
                             [("MessageID", ID), ("SelectedOnly", False), ("FullNames", True)],
                             {"Data": {}}),
    "set_selected_columns": (lambda h: raduviroda.set_selected_columns(h, ["a", "b"]),
                             ({"Success": True}, {}), "SetSelectedColumns",
                             [("MessageID", ID)], {"Data": {"SelectionColumns": ["a", "b"]}}),
    "get_view_properties": (lambda h: raduviroda.get_view_properties(h),
                            ({}, {"Views": []}), "GetViewProperties", [("MessageID", ID)],
                            {"Data": {}}),
    "get_view_properties 1": (lambda h: raduviroda.get_view_properties(h, 1),
                              ({}, {}), "GetViewProperties", [("MessageID", ID)], {"Data": {}}),
    "get_view_properties False": (lambda h: raduviroda.get_view_properties(h, False),
                                  ({}, {}), "GetViewProperties", [("MessageID", ID)],
                                  {"Data": {}}),
    "get_view_properties True": (lambda h: raduviroda.get_view_properties(h, True),
                                 ({}, {}), "GetViewProperties",
                                 [("MessageID", ID), ("VisibleOnly", True)], {"Data": {}}),
    "load_session": (lambda h: raduviroda.load_session(h, "/tmp/s.orv", "askUser"),
                     ({"Success": True}, {}), "LoadSession",
                     [("MessageID", ID), ("Filename", "/tmp/s.orv"), ("RestoreData", "askUser")],
                     {"Data": {}}),
    "save_session": (lambda h: experimental.save_session(h, "/tmp/s.orv", "full"),
                     ({"Success": True}, {}), "SaveSession",
                     [("MessageID", ID), ("FilePath", "/tmp/s.orv"), ("Mode", "full")],
                     {"Data": {}}),
    "default save path": (
        lambda h: getattr(raduviroda, "__vov_set_default_save_session_path")(h, "/tmp"),
        ({"Success": True}, {}), "SetDefaultSaveSessionPath",
        [("MessageID", ID), ("FilePath", "/tmp")], {"Data": {}}),
    "start_cockpit": (lambda h: raduviroda.start_cockpit(h, "PV overview", False),
                      ({"Success": True}, {}), "StartDashboard",
                      [("ID", "PV overview"), ("AttemptAutomaticRoleAssignment", False),
                       ("MessageID", ID)], {"Data": {}}),
    "start_dashboard": (lambda h: raduviroda.start_dashboard(h, "PV overview", True),
                        ({"Success": True}, {}), "StartDashboard",
                        [("ID", "PV overview"), ("AttemptAutomaticRoleAssignment", True),
                         ("MessageID", ID)], {"Data": {}}),
}


@pytest.mark.parametrize("case", list(ENVELOPES))
def test_envelope(peer, handle, case):
    call, (param, data), name, expected, third = ENVELOPES[case]
    peer.script(name, Reply(param, data))
    call(handle)
    command = sent(peer)
    assert command.name == name
    address = f"{peer.address}:{peer.port}"
    expect_items(command, [(k, v.replace("ADDRESS", address) if isinstance(v, str) else v)
                           for k, v in expected])
    assert command.third == third
    assert list(command.envelope["JsonCommand"][0]) == ["Name"]


def call_with_reply(peer, handle, name, call, param, data):
    peer.script(name, reply(param, data))
    return call(handle)


class TestTables:
    @pytest.mark.parametrize("param, data, expected", [
        ({"Success": True}, {"GetDataResponse": [{"name": "a", "type": "Float", "data": [1]}]},
         [{"name": "a", "type": "Float", "data": [1]}]),
        # The flag is not inspected: a list is a list.
        ({"Success": False}, {"GetDataResponse": []}, []),
        ({}, {}, SystemError("Unable to parse response")),
        ({}, {"GetDataResponse": {"a": 1}}, SystemError("Unable to parse response")),
        ({}, None, SystemError("Unable to parse response")),
    ])
    def test_get_data_reply(self, peer, handle, param, data, expected):
        check(lambda: call_with_reply(peer, handle, "GetData",
                                      lambda h: raduviroda.get_data(h, "", False), param, data),
              expected)

    @pytest.mark.parametrize("name, call", [
        ("GetData", lambda h: raduviroda.get_data(h, "Nowhere", False)),
        ("GetFilter", raduviroda.get_filter),
    ])
    @pytest.mark.parametrize("param, reported", [
        ({"Success": False, "ErrorMessage": "there is no selection named Nowhere"},
         "there is no selection named Nowhere"),
        ({"Success": False}, "Orvalith returns unspecified error. \n"),
    ])
    def test_a_refusal_is_the_cause_of_the_unreadable_reply(self, peer, handle, name, call,
                                                            param, reported):
        # The message stays the command's own; the application's reason rides along as the
        # cause, so that the traceback says why there was nothing to read.
        with pytest.raises(SystemError, match="^Unable to parse response$") as raised:
            call_with_reply(peer, handle, name, call, param, {})
        assert isinstance(raised.value.__cause__, raduviroda.CommandFailed)
        assert str(raised.value.__cause__) == reported

    def test_no_cause_without_a_refusal(self, peer, handle):
        with pytest.raises(SystemError, match="^Unable to parse response$") as raised:
            call_with_reply(peer, handle, "GetData", lambda h: raduviroda.get_data(h, "", False),
                            {"Success": True}, {})
        assert raised.value.__cause__ is None

    @pytest.mark.parametrize("param, data, expected", [
        ({"Success": True}, {"Columns": []}, {"Columns": []}),
        ({}, {}, RuntimeWarning("Invalid response received")),
        ({"Success": False, "ErrorMessage": ["no", "view"]}, {},
         RuntimeWarning(["no", "view"])),
        ({"Success": False}, {},
         RuntimeWarning("Response indicated error but no message was specified")),
        ({"Success": 1}, {}, RuntimeWarning("Response indicated error but no message was "
                                            "specified")),
        ({"Success": True}, None, SystemError("GetData on Response failed")),
        (None, {}, SystemError("GetParam on Response failed")),
    ])
    def test_get_view_data_reply(self, peer, handle, param, data, expected):
        check(lambda: call_with_reply(peer, handle, "GetViewData",
                                      lambda h: raduviroda.get_view_data(h, "v"), param, data),
              expected)

    @pytest.mark.parametrize("param, data, expected", [
        ({"Name": "C1"}, {"C1": ["x", "y"]}, ["x", "y"]),
        ({"Name": "C1", "Success": False, "ErrorMessage": "no such classification"},
         {"C1": "x"}, SystemError("no such classification")),
        ({"Name": "C1"}, {"C1": "x"}, SystemError("Received invalid network response.")),
        ({"Name": "C1", "Success": True}, {"C1": "x"},
         raduviroda.InvalidReply("Unable to parse response: the classification has no list of "
                                 "values")),
        ({"Success": True}, {"C1": []},
         SystemError("Unable to parse response: Invalid Response received")),
        ({"Name": "C1"}, None, SystemError("Unable to parse response: Invalid Response received")),
    ])
    def test_get_classification_reply(self, peer, handle, param, data, expected):
        check(lambda: call_with_reply(peer, handle, "GetClassification",
                                      lambda h: raduviroda.get_classification(h, "C1"), param,
                                      data),
              expected)

    @pytest.mark.parametrize("action", [Close(), Raw("not json"), Raw("[1, 2]")],
                             ids=["closed", "not json", "not an object"])
    def test_get_classification_without_a_usable_reply(self, peer, handle, action):
        peer.script("GetClassification", action)
        with pytest.raises(SystemError) as raised:
            raduviroda.get_classification(handle, "C1")
        assert str(raised.value) == "Response could not be parsed properly."

    def test_get_classification_on_an_invalid_handle(self):
        with pytest.raises(RuntimeWarning, match="^Given instance of Orvalith is not valid$"):
            raduviroda.get_classification(object(), "C1")


class TestSelections:
    @pytest.mark.parametrize("param, data, expected", [
        ({"Name": "Outliers"}, {"Outliers": [False, True]}, [False, True]),
        ({"Name": "Outliers"}, {"Outliers": []},
         SystemError("Given named selection does not exist")),
        ({"Name": "Outliers", "Success": False, "ErrorMessage": "unknown"}, {},
         SystemError("unknown")),
        ({"Name": "Outliers", "Success": False}, {},
         SystemError("Orvalith returned an unspecified error.")),
        ({"Name": "Outliers"}, {}, SystemError("Received invalid network response.")),
        ({"Name": "Outliers", "Success": True}, {"Outliers": "x"},
         raduviroda.InvalidReply("Unable to parse response: no membership list for the selection")),
        ({"Success": False, "ErrorMessage": "no name"}, {}, SystemError("no name")),
        ({"Name": "Outliers"}, None,
         SystemError("Unable to parse response: Invalid Response received")),
        (None, {}, SystemError("Unable to parse response: Invalid Response received")),
    ])
    @pytest.mark.parametrize("function", ["get_selection", "get_condition"])
    def test_get_selection_reply(self, peer, handle, function, param, data, expected):
        call = getattr(raduviroda, function)
        check(lambda: call_with_reply(peer, handle, "GetSelection", lambda h: call(h, "Outliers"),
                                      param, data),
              expected)

    @pytest.mark.parametrize("param, data, expected", [
        ({"Success": False}, {"GetFilterResponse": [True, False]}, [True, False]),
        ({}, {}, SystemError("Unable to parse response")),
        ({}, {"GetFilterResponse": 3}, SystemError("Unable to parse response")),
        ({}, None, SystemError("Unable to parse response")),
    ])
    def test_get_filter_reply(self, peer, handle, param, data, expected):
        check(lambda: call_with_reply(peer, handle, "GetFilter", raduviroda.get_filter, param,
                                      data),
              expected)

    @pytest.mark.parametrize("param, expected", [
        ({"Success": True}, None),
        ({}, None),
        ({"Success": False, "ErrorMessage": "Too many records"}, RuntimeError("Too many records")),
        ({"Success": False}, RuntimeError("Orvalith returns unspecified error. \n")),
        (None, SystemError("GetParam on Response failed")),
    ])
    @pytest.mark.parametrize("name, call", [
        ("SetSelection", lambda h: raduviroda.set_selection(h, [True], "", "")),
        ("SetSelectedColumns", lambda h: raduviroda.set_selected_columns(h, ["a"])),
    ])
    def test_set_reply(self, peer, handle, name, call, param, expected):
        # An application-side failure is raised: a caller must be able to tell it happened.
        check(lambda: call_with_reply(peer, handle, name, call, param, {}), expected)

    @pytest.mark.parametrize("sequence", ["TF", b"\x01", 5, None])
    @pytest.mark.parametrize("function", ["set_selection", "set_selected_columns"])
    def test_set_needs_a_sequence(self, peer, handle, function, sequence):
        def call(h):
            if function == "set_selection":
                return raduviroda.set_selection(h, sequence, "", "")
            return raduviroda.set_selected_columns(h, sequence)

        for h in (handle, "not a handle"):  # the sequence check wins over the handle check
            with pytest.raises(SyntaxError) as raised:
                call(h)
            assert str(raised.value) == "Given object for setting selection is not a valid " \
                                        "sequence."
        assert [c.name for c in peer.commands] == ["RegisterClient"]
        with pytest.raises(SyntaxError):
            raduviroda.set_selection(handle)  # no sequence at all

    def test_set_selection_takes_arrays_and_series(self, peer, handle):
        import numpy as np
        import pandas as pd

        for sequence in (np.array([True, False]), pd.Series([True, False])):
            raduviroda.set_selection(handle, sequence, "d", "")
            assert sent(peer).data == {"SelectionData": [True, False]}

    def test_embedded_description(self, peer, handle, monkeypatch):
        monkeypatch.setattr(raduviroda, "_PythonIsRunEmbedded", True)
        raduviroda.set_selection(handle, [True], "", "")
        assert sent(peer).param["Description"] == f"{peer.address}:{peer.port} R selection"


class TestColumnsAndViews:
    @pytest.mark.parametrize("data, expected", [
        ({"ColumnNames": ["a", "b"]}, ["a", "b"]),
        ({"ColumnNames": []}, []),
        ({}, SystemError("Unable to parse response: Selection was empty")),
        ({"ColumnNames": "a"}, SystemError("Unable to parse response: Selection was empty")),
        (None, SystemError("Unable to parse response: Missing data")),
    ])
    def test_get_columns_reply(self, peer, handle, data, expected):
        check(lambda: call_with_reply(peer, handle, "GetColumnNames",
                                      lambda h: raduviroda.get_columns(h, False, False),
                                      {"Success": False}, data),
              expected)

    def test_get_view_properties_reply(self, peer, handle):
        views = {"Views": [{"DisplayedName": "Map", "Identifier": "map-1"}]}
        assert call_with_reply(peer, handle, "GetViewProperties", raduviroda.get_view_properties,
                               {}, views) == views
        check(lambda: call_with_reply(peer, handle, "GetViewProperties",
                                      raduviroda.get_view_properties, {}, None),
              SystemError("GetData on Response failed"))


class TestSessionsAndCockpits:
    CALLS = {
        "LoadSession": lambda h: raduviroda.load_session(h, "f", "auto"),
        "SaveSession": lambda h: experimental.save_session(h, "f", "m"),
        "SetDefaultSaveSessionPath":
            lambda h: getattr(raduviroda, "__vov_set_default_save_session_path")(h, "p"),
    }

    @pytest.mark.parametrize("param, expected", [
        ({"Success": True}, None),
        ({}, None),
        ({"Success": False, "ErrorMessage": "File not found"}, RuntimeError("File not found")),
        ({"Success": False}, RuntimeError("Orvalith returns unspecified error. \n")),
        (None, SystemError("GetParam on Response failed")),
    ])
    @pytest.mark.parametrize("name", list(CALLS))
    def test_session_reply(self, peer, handle, name, param, expected):
        check(lambda: call_with_reply(peer, handle, name, self.CALLS[name], param, {}), expected)

    @pytest.mark.parametrize("param, expected", [
        ({"Success": True}, None),
        ({}, None),
        ({"Success": False, "ErrorMessage": {"code": 7}}, SystemError({"code": 7})),
        ({"Success": False}, SystemError()),
        (None, SystemError("GetParam on Response failed")),
    ])
    def test_start_cockpit_reply(self, peer, handle, param, expected):
        check(lambda: call_with_reply(peer, handle, "StartDashboard",
                                      lambda h: raduviroda.start_cockpit(h, "c", False), param,
                                      {}),
              expected)

    def test_cockpit_name_must_be_text(self, peer, handle):
        with pytest.raises(RuntimeWarning, match="^Could not parse parameters$"):
            raduviroda.start_cockpit(handle, 5, False)
        with pytest.raises(RuntimeWarning, match="^Given instance of Orvalith is not valid$"):
            raduviroda.start_cockpit(None, 5, False)
        assert [c.name for c in peer.commands] == ["RegisterClient"]


def test_commands_on_a_closed_handle_send_nothing(peer, handle):
    peer.close_connection()
    deadline = time.monotonic() + 5
    while handle._port != -1 and time.monotonic() < deadline:
        time.sleep(0.01)
    for call in (raduviroda.get_filter, lambda h: raduviroda.get_data(h, "", False),
                 lambda h: raduviroda.start_cockpit(h, "c", False)):
        with pytest.raises(SystemError, match="^Could not send command: the connection was lost$"):
            call(handle)
    assert [c.name for c in peer.commands] == ["RegisterClient"]

