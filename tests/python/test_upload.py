"""Uploading tables against a scripted application peer.

send_data's modify transaction (BeginModifyTable, one AddColumn per column, EndModifyTable):
the exact Param and Data of each command, the type decided for each column, the checks that
stop a table before anything is sent, the progress line, refusals and the abort of a
half-built table. Then the staged functions that expose the transaction step by step.

The AddColumn reply time-out, which grows with the row count, is not tested here: with the
30-second default it only differs for more than 1.5 million rows, and only a start through the
launcher service lowers the default, so seeing it would mean waiting longer than 30 seconds.
"""

import datetime
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from support.expectations import check, reply
from support.scripted_peer import Close, Reply

import raduviroda
from raduviroda.OrvPy import OrvPy

begin_modify = getattr(raduviroda, "__vov_send_data_begin_modify")
add_column = getattr(raduviroda, "__vov_send_data_add_column")
add_empty_columns = getattr(raduviroda, "__vov_send_data_add_empty_columns")
write_values = getattr(raduviroda, "__vov_send_data_write_values_to_column")
end_modify = getattr(raduviroda, "__vov_send_data_end_modify")

ID = object()  # stands for the command's own MessageID in expected Param items

NOT_COUNTED = "Could not determine the number of entries. (missing \"data\" key?)"
NO_ROWS = "Data is not a valid sequence."
INCONSISTENT = ("Data entries are not consistent throughout the data. (i.e. columns don't have "
                "the same length. Not every entry has 'name' and 'data')")
META_LENGTH = "Number of entries of meta-column != number of entries of data"
INVALID_HANDLE = "Given instance of Orvalith is not valid"
NOT_PARSED = "Could not parse parameters"
LOST = "RaduviroDa lost connection to Orvalith."
SEND_FAILED = "TIMEOUT when waiting for response...\n"
CLOSED_HANDLE = "Could not send command: the connection was lost"
INVALID_REPLY = "Received invalid network response."
UNSPECIFIED = "Orvalith returned an unspecified error."

THREE_COLUMNS = [
    {"name": "a", "data": [1, 2]},
    {"name": "b", "data": ["x", "y"]},
    {"name": "c", "data": [True, False]},
]
PROGRESS_THREE = "\t0%\r\t33.33%\r\t66.67%\r\t100.00%\r\t100%\t\t\t\t\n"


@pytest.fixture
def handle(peer):
    h = raduviroda.connect(peer.address, peer.port)
    peer.wait_for_commands(1)
    return h


def uploaded(peer):
    """The commands after the handshake."""
    return peer.commands[1:]


def summary(peer):
    """Names of the commands after the handshake; an aborting EndModifyTable is marked."""
    return [c.name + (" Abort" if "Abort" in c.param else "") for c in uploaded(peer)]


def items(command, expected):
    """The Param items of `command`, and `expected` with ID replaced by its MessageID."""
    own = command.message_id
    return (list(command.param.items()),
            [(k, own if v is ID else v) for k, v in expected])


# Replies to a command that uses the standard success check, and what the caller sees.
STANDARD_REPLIES = [
    pytest.param({"Success": False, "ErrorMessage": "table is locked"},
                 SystemError("table is locked"), id="refused"),
    pytest.param({"Success": False}, SystemError(UNSPECIFIED), id="refused without text"),
    pytest.param({"Success": False, "ErrorMessage": 42}, SystemError(UNSPECIFIED),
                 id="refused with a non-text message"),
    pytest.param({"Answer": 42}, SystemError(INVALID_REPLY), id="no Success"),
    pytest.param(None, SystemError(INVALID_REPLY), id="no Param"),
    # Only the object False is a refusal.
    pytest.param({"Success": 0}, None, id="Success 0"),
    pytest.param({"Success": "no"}, None, id="Success text"),
]


class TestSendDataTransaction:
    def test_commands_in_order_each_with_its_own_message_id(self, peer, handle):
        table = [{"name": "volts", "data": [1.5, 2.5, None]},
                 {"name": "site", "data": ["A", "B", "C"]}]
        assert raduviroda.send_data(handle, table) is None
        assert summary(peer) == ["BeginModifyTable", "AddColumn", "AddColumn", "EndModifyTable"]
        begin, first, second, end = uploaded(peer)
        assert list(begin.param) == ["NameOfTable", "NumOfEntries", "Mode", "TableDescription",
                                     "MessageID"]
        assert begin.param["NumOfEntries"] == 3
        assert [first.param["NameOfColumn"], second.param["NameOfColumn"]] == ["volts", "site"]
        assert first.data == {"volts": [1.5, 2.5, None]}
        assert second.data == {"site": ["A", "B", "C"]}
        assert list(end.param.items()) == [("MessageID", end.message_id)]
        assert begin.third == end.third == {"Data": {}}
        ids = [c.message_id for c in uploaded(peer)]
        assert all(isinstance(i, str) and i.isdigit() for i in ids)
        assert len(set(ids)) == 4

    def test_a_table_beyond_the_slice_size_goes_in_slices(self, peer, handle, monkeypatch):
        monkeypatch.setattr(raduviroda, "_UPLOAD_SLICE_ROWS", 2)
        table = [{"name": "x", "type": "Float", "data": np.array([1.5, 2.5, np.nan, 4.0, 5.0])},
                 {"name": "t", "type": "String", "data": ["a", None, "c", "d", "e"]},
                 {"name": "c", "data": [[[0], [1]], None, None, [[2], [3]], None]}]
        assert raduviroda.send_data(handle, table) is None
        assert summary(peer) == (["BeginModifyTable"] + ["AddColumn"] * 3
                                 + ["WriteValuesToColumn"] * 9 + ["EndModifyTable"])
        commands = uploaded(peer)
        assert commands[0].param["NumOfEntries"] == 5
        assert [(c.param["TypeOfColumn"], c.data) for c in commands[1:4]] == [
            ("Float", {}), ("String", {}), ("1DCurve", {})]
        writes = [(c.param["NameOfColumn"], c.param["StartIndex"], c.param["TypeOfColumn"],
                   c.data) for c in commands[4:13]]
        assert writes == [
            ("x", 0, "Float", {"x": [1.5, 2.5]}), ("t", 0, "String", {"t": ["a", None]}),
            ("c", 0, "1DCurve", {"c": [[[0], [1]], None]}),
            ("x", 2, "Float", {"x": [None, 4.0]}), ("t", 2, "String", {"t": ["c", "d"]}),
            ("c", 2, "1DCurve", {"c": [None, [[2], [3]]]}),
            ("x", 4, "Float", {"x": [5.0]}), ("t", 4, "String", {"t": ["e"]}),
            ("c", 4, "1DCurve", {"c": [None]}),
        ]
        assert len({c.message_id for c in commands}) == len(commands)

    def test_a_single_column_dict_is_a_one_column_table(self, peer, handle):
        raduviroda.send_data(handle, {"name": "only", "data": [4, 5]})
        assert summary(peer) == ["BeginModifyTable", "AddColumn", "EndModifyTable"]
        begin, add, _ = uploaded(peer)
        assert begin.param["NumOfEntries"] == 2
        assert add.data == {"only": [4, 5]}

    def test_a_tuple_of_columns_is_a_table(self, peer, handle):
        raduviroda.send_data(handle, tuple(THREE_COLUMNS))
        assert summary(peer) == ["BeginModifyTable"] + ["AddColumn"] * 3 + ["EndModifyTable"]


# Arguments of send_data / begin_modify after the data or row count, and the Param items of
# the BeginModifyTable they give (for a table of three rows).
BEGIN_CASES = {
    "defaults": ({}, "Auto", None, "Python"),
    "replace": ({"mode": "replace"}, "Replace", None, "Python"),
    "merge": ({"mode": "merge"}, "Merge", None, "Python"),
    "append": ({"mode": "append"}, "Append", None, "Python"),
    "Append": ({"mode": "Append"}, "Append", None, "Python"),
    "REPLACE": ({"mode": "REPLACE"}, "Auto", None, "Python"),
    "auto": ({"mode": "auto"}, "Auto", None, "Python"),
    "other word": ({"mode": "overwrite"}, "Auto", None, "Python"),
    "empty mode": ({"mode": ""}, "Auto", None, "Python"),
    "confirm True": ({"showConfirmationDialogFlag": True}, "Auto", True, "Python"),
    "confirm 1": ({"showConfirmationDialogFlag": 1}, "Auto", None, "Python"),
    "confirm False": ({"showConfirmationDialogFlag": False}, "Auto", None, "Python"),
    "confirm text": ({"showConfirmationDialogFlag": "yes"}, "Auto", None, "Python"),
    "empty description": ({"tableDescription": ""}, "Auto", None, "Python"),
    "description": ({"tableDescription": "Läufe 2024"}, "Auto", None, "Läufe 2024"),
    "all": ({"mode": "merge", "showConfirmationDialogFlag": True, "tableDescription": "d"},
            "Merge", True, "d"),
}


@pytest.mark.parametrize("case", list(BEGIN_CASES))
@pytest.mark.parametrize("via", ["send_data", "begin_modify"])
def test_begin_modify_table_param(peer, handle, via, case):
    kwargs, mode, confirm, description = BEGIN_CASES[case]
    if via == "send_data":
        raduviroda.send_data(handle, [{"name": "a", "data": [1, 2, 3]}], **kwargs)
    else:
        assert begin_modify(handle, 3, **kwargs) is None
        assert summary(peer) == ["BeginModifyTable"]
    begin = uploaded(peer)[0]
    expected = [("NameOfTable", "MainTable"), ("NumOfEntries", 3), ("Mode", mode)]
    if confirm is not None:
        expected.append(("ShowConfirmationDialog", confirm))
    expected += [("TableDescription", description), ("MessageID", ID)]
    actual, wanted = items(begin, expected)
    assert actual == wanted
    assert begin.data == {}


class TagList(list):
    pass


def curve(*ys):
    return [list(range(len(ys))), list(ys)]


# One column dict, the Param items of its AddColumn, and its Data.
COLUMNS = {
    "floats": ({"name": "x", "data": [1, None, 2.5]},
               [("NameOfColumn", "x"), ("MessageID", ID), ("TypeOfColumn", "Float")],
               {"x": [1, None, 2.5]}),
    "strings": ({"name": "s", "data": [None, "a", "b"]},
                [("NameOfColumn", "s"), ("MessageID", ID), ("TypeOfColumn", "String")],
                {"s": [None, "a", "b"]}),
    "bools": ({"name": "ok", "data": [True, None, False]},
              [("NameOfColumn", "ok"), ("MessageID", ID), ("TypeOfColumn", "Bool")],
              {"ok": [True, None, False]}),
    "dates": ({"name": "t", "data": [datetime.datetime(2024, 1, 2, 3, 4, 5),
                                     datetime.date(2024, 2, 3), None]},
              [("NameOfColumn", "t"), ("MessageID", ID), ("TypeOfColumn", "Date")],
              {"t": ["2024-01-02 03:04:05", "2024-02-03 00:00:00", None]}),
    "pandas timestamps": ({"name": "t", "data": [None, pd.Timestamp("2024-03-04 05:06:07.8")]},
                          [("NameOfColumn", "t"), ("MessageID", ID), ("TypeOfColumn", "Date")],
                          {"t": [None, "2024-03-04 05:06:07"]}),
    # The curve decision wins over the type the column gives.
    "curves typed Float": ({"name": "c", "type": "Float",
                            "data": [curve(100, -10, 30), curve(-20, -30, -40), None]},
                           [("NameOfColumn", "c"), ("MessageID", ID),
                            ("TypeOfColumn", "1DCurve")],
                           {"c": [curve(100, -10, 30), curve(-20, -30, -40), None]}),
    "curve of two texts": ({"name": "c", "data": [["ab", "cd"]]},
                           [("NameOfColumn", "c"), ("MessageID", ID),
                            ("TypeOfColumn", "1DCurve")],
                           {"c": [["ab", "cd"]]}),
    "flat lists are no curves": ({"name": "l", "data": [[1, 2, 3], [4, 5, 6]]},
                                 [("NameOfColumn", "l"), ("MessageID", ID),
                                  ("TypeOfColumn", "Float")],
                                 {"l": [[1, 2, 3], [4, 5, 6]]}),
    "all None": ({"name": "n", "data": [None, None]},
                 [("NameOfColumn", "n"), ("MessageID", ID), ("TypeOfColumn", "Float")],
                 {"n": [None, None]}),
    "numpy int64 values": ({"name": "i", "data": [np.int64(7), None, np.int64(-1)]},
                           [("NameOfColumn", "i"), ("MessageID", ID),
                            ("TypeOfColumn", "Float")],
                           {"i": [7, None, -1]}),
    "numpy float64 values": ({"name": "f", "data": [np.float64(0.5), np.float64(2)]},
                             [("NameOfColumn", "f"), ("MessageID", ID),
                              ("TypeOfColumn", "Float")],
                             {"f": [0.5, 2.0]}),
    "numpy array": ({"name": "a", "data": np.array([3, 1, 2], dtype=np.int64)},
                    [("NameOfColumn", "a"), ("MessageID", ID), ("TypeOfColumn", "Float")],
                    {"a": [3, 1, 2]}),
    "explicit type": ({"name": "e", "type": "String", "data": [1, 2]},
                      [("NameOfColumn", "e"), ("MessageID", ID), ("TypeOfColumn", "String")],
                      {"e": [1, 2]}),
    "explicit type of any kind": ({"name": "e", "type": 17, "data": [1]},
                                  [("NameOfColumn", "e"), ("MessageID", ID),
                                   ("TypeOfColumn", 17)],
                                  {"e": [1]}),
    "typeOfColumn has no effect": ({"name": "e", "typeOfColumn": "String", "data": [1]},
                                   [("NameOfColumn", "e"), ("MessageID", ID),
                                    ("TypeOfColumn", "Float")],
                                   {"e": [1]}),
    "units and axis": ({"name": "u", "data": [1], "unitOfAxis": "s", "nameOfAxis": "time",
                        "unitOfColumn": {"si": "V"}},
                       [("UnitOfColumn", {"si": "V"}), ("NameOfAxis", "time"),
                        ("UnitOfAxis", "s"), ("NameOfColumn", "u"), ("MessageID", ID),
                        ("TypeOfColumn", "Float")],
                       {"u": [1]}),
    "tags list": ({"name": "g", "data": [1], "tags": ["raw", "lab"]},
                  [("NameOfColumn", "g"), ("MessageID", ID), ("Tags", ["raw", "lab"]),
                   ("TypeOfColumn", "Float")],
                  {"g": [1]}),
    "tags list subclass": ({"name": "g", "data": [1], "tags": TagList(["raw"])},
                           [("NameOfColumn", "g"), ("MessageID", ID), ("Tags", ["raw"]),
                            ("TypeOfColumn", "Float")],
                           {"g": [1]}),
    "tags tuple": ({"name": "g", "data": [1], "tags": ("raw",)},
                   [("NameOfColumn", "g"), ("MessageID", ID), ("TypeOfColumn", "Float")],
                   {"g": [1]}),
    "tags text": ({"name": "g", "data": [1], "tags": "raw"},
                  [("NameOfColumn", "g"), ("MessageID", ID), ("TypeOfColumn", "Float")],
                  {"g": [1]}),
    "bytes name": ({"name": b"raw", "data": [1]},
                   [("NameOfColumn", "raw"), ("MessageID", ID), ("TypeOfColumn", "Float")],
                   {"raw": [1]}),
    "meta-columns": ({"name": "v", "data": [1, 2], "meta-columns": [
                          {"name": "who", "data": [None, "me"], "type": "Bool"},
                          {"name": "when", "data": [datetime.date(2024, 1, 1), None]},
                          {"name": "shape", "data": [curve(1, 2), None]},
                      ]},
                     [("NameOfColumn", "v"), ("MessageID", ID),
                      ("MetaInfoNames", ["who", "when", "shape"]),
                      ("MetaInfoTypes", ["String", "Date", "Float"]),
                      ("TypeOfColumn", "Float")],
                     {"who": [None, "me"], "when": ["2024-01-01 00:00:00", None],
                      "shape": [curve(1, 2), None], "v": [1, 2]}),
    "no meta-columns": ({"name": "v", "data": [1], "meta-columns": []},
                        [("NameOfColumn", "v"), ("MessageID", ID), ("TypeOfColumn", "Float")],
                        {"v": [1]}),
    "meta-columns not a sequence": ({"name": "v", "data": [1],
                                     "meta-columns": {"name": "m", "data": [1, 2, 3]}},
                                    [("NameOfColumn", "v"), ("MessageID", ID),
                                     ("TypeOfColumn", "Float")],
                                    {"v": [1]}),
}


class TestAddColumn:
    @pytest.mark.parametrize("case", list(COLUMNS))
    @pytest.mark.parametrize("function", [raduviroda.send_data, add_column])
    def test_param_and_data(self, peer, handle, function, case):
        column, expected, data = COLUMNS[case]
        function(handle, [column])
        (add,) = [c for c in uploaded(peer) if c.name == "AddColumn"]
        actual, wanted = items(add, expected)
        assert actual == wanted
        assert add.data == data
        # Meta-column values come before the column's own values.
        assert list(add.data) == list(data)

    @pytest.mark.parametrize("case", list(COLUMNS))
    def test_empty_columns_send_everything_but_the_values(self, peer, handle, case):
        column, expected, data = COLUMNS[case]
        assert add_empty_columns(handle, [column]) is None
        (add,) = uploaded(peer)
        actual, wanted = items(add, expected)
        assert actual == wanted
        assert add.data == {k: v for k, v in data.items() if k != add.param["NameOfColumn"]}

    @pytest.mark.parametrize("function, values", [(add_column, [1, 2]),
                                                  (add_empty_columns, ["a", "b"])])
    def test_a_meta_column_named_as_its_column(self, peer, handle, function, values):
        function(handle, {"name": "v", "data": [1, 2],
                          "meta-columns": [{"name": "v", "data": ["a", "b"]}]})
        (add,) = uploaded(peer)
        assert (add.param["MetaInfoNames"], add.param["MetaInfoTypes"]) == (["v"], ["String"])
        assert add.param["TypeOfColumn"] == "Float"
        # The column's own values take the place of the meta-column's.
        assert add.data == {"v": values}

    def test_a_column_decision_does_not_carry_over(self, peer, handle):
        raduviroda.send_data(handle, [{"name": "c", "data": [curve(1, 2), None]},
                                      {"name": "n", "data": [None, 3]}])
        _, first, second, _ = uploaded(peer)
        assert first.param["TypeOfColumn"] == "1DCurve"
        assert second.param["TypeOfColumn"] == "Float"

    def test_a_name_that_is_no_text_sends_the_column_unnamed(self, peer, handle, capsys):
        capsys.readouterr()
        raduviroda.send_data(handle, [{"name": 5, "data": [1]}])
        add = uploaded(peer)[1]
        assert add.param["NameOfColumn"] == ""
        assert add.data == {"": [1]}
        assert " Unable to parse string from given PyObject* \n" in capsys.readouterr().out


# Column lists that are stopped before anything is sent, and what the caller sees.
BAD_DATA = [
    pytest.param(5, SystemError(NOT_COUNTED), id="not a sequence"),
    pytest.param(None, SystemError(NOT_COUNTED), id="None"),
    pytest.param("abc", SystemError(NOT_COUNTED), id="text"),
    pytest.param([], SystemError(NOT_COUNTED), id="no columns"),
    pytest.param([5], SystemError(NOT_COUNTED), id="first column not a dict"),
    pytest.param([{"name": "a"}], SystemError(NOT_COUNTED), id="first column without data"),
    pytest.param({"name": "a"}, SystemError(NOT_COUNTED), id="one column dict without data"),
    pytest.param([{"name": "a", "data": []}], SystemError(NO_ROWS), id="no rows"),
    pytest.param({"name": "a", "data": ()}, SystemError(NO_ROWS), id="one column, no rows"),
    pytest.param([{"name": "a", "data": [1, 2]}, {"name": "b", "data": [1]}],
                 SystemError(INCONSISTENT), id="shorter second column"),
    pytest.param([{"name": "a", "data": [1]}, {"name": "b", "data": [1, 2]}],
                 SystemError(INCONSISTENT), id="longer second column"),
    pytest.param([{"data": [1]}], SystemError(INCONSISTENT), id="first column without name"),
    pytest.param([{"name": "a", "data": [1]}, {"data": [1]}], SystemError(INCONSISTENT),
                 id="second column without name"),
    pytest.param([{"name": "a", "data": [1]}, {"name": "b"}], SystemError(INCONSISTENT),
                 id="second column without data"),
    pytest.param([{"name": "a", "data": [1]}, [1]], SystemError(INCONSISTENT),
                 id="second column not a dict"),
    pytest.param([{"name": "a", "data": [1, True]}], SystemError(INCONSISTENT),
                 id="1 then True"),
    pytest.param([{"name": "a", "data": [True, None, 1]}], SystemError(INCONSISTENT),
                 id="True then 1"),
    pytest.param([{"name": "a", "data": [1.0, "x"]}], SystemError(INCONSISTENT),
                 id="1.0 then text"),
    pytest.param([{"name": "a", "data": [3.0, [1, 2]]}], SystemError(INCONSISTENT),
                 id="3.0 then a list"),
    pytest.param([{"name": "a", "data": [1, 2]}, {"name": "b", "data": ["x", 2]}],
                 SystemError(INCONSISTENT), id="mixed second column"),
    # The row count comes from the first column's data; when that has no length the
    # interpreter says so.
    pytest.param([{"name": "a", "data": 5}], TypeError, id="first data without length"),
]


@pytest.mark.parametrize("data, where", [
    ([{"name": "a", "data": [1, 2]}, {"name": "b", "data": [1]}],
     "column 'b' has 1 values, but column 'a' has 2"),
    ([{"name": "a", "data": [1]}, {"data": [1]}], "the column at position 1 has no 'name'"),
    ([{"name": "a", "data": [1, 2]}, {"name": "b", "data": ["x", 2]}],
     "column 'b', row 1: a value of type int among values of type String"),
    ([{"name": "a", "data": [3.0, [1, 2]]}], "column 'a', row 1: a value of type list"),
])
def test_an_inconsistent_column_list_names_the_column_in_its_cause(peer, handle, data, where):
    with pytest.raises(SystemError) as raised:
        raduviroda.send_data(handle, data)
    assert str(raised.value) == INCONSISTENT
    assert isinstance(raised.value.__cause__, ValueError)
    assert str(raised.value.__cause__).startswith(where)


@pytest.mark.parametrize("data, expected", BAD_DATA)
@pytest.mark.parametrize("function", ["send_data", "add_column", "add_empty_columns"])
def test_bad_column_lists_send_nothing(peer, handle, capsys, function, data, expected):
    call = {"send_data": raduviroda.send_data, "add_column": add_column,
            "add_empty_columns": add_empty_columns}[function]
    capsys.readouterr()
    check(lambda: call(handle, data), expected)
    assert uploaded(peer) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("values, column_type", [
    pytest.param([[1, 2], 3.0], "Float", id="a list before the first number"),
    pytest.param([None, 1, 2.5], "Float", id="None, int and float"),
    pytest.param([{"k": 1}, "x", None, "y"], "String", id="an unrecognised value first"),
    pytest.param(np.array([1.5, np.nan]), "Float", id="numpy array"),
])
def test_consistent_columns_are_sent(peer, handle, values, column_type):
    raduviroda.send_data(handle, [{"name": "a", "data": values}])
    assert summary(peer) == ["BeginModifyTable", "AddColumn", "EndModifyTable"]
    assert uploaded(peer)[1].param["TypeOfColumn"] == column_type


class TestProgress:
    def test_three_columns(self, peer, handle, capsys):
        capsys.readouterr()
        raduviroda.send_data(handle, THREE_COLUMNS)
        assert capsys.readouterr().out == PROGRESS_THREE

    def test_one_column(self, peer, handle, capsys):
        capsys.readouterr()
        raduviroda.send_data(handle, {"name": "a", "data": [1]})
        assert capsys.readouterr().out == "\t0%\r\t100.00%\r\t100%\t\t\t\t\n"

    def test_the_start_line_is_written_after_begin_modify_table(self, peer, handle, capsys):
        capsys.readouterr()
        seen = []

        def begin_reply(command):
            seen.append(capsys.readouterr().out)
            return Reply()

        peer.script("BeginModifyTable", begin_reply)
        raduviroda.send_data(handle, THREE_COLUMNS)
        assert seen == [""]


# Where send_data's transaction goes wrong: the peer's actions per command, the commands sent,
# the progress written and what the caller sees. Three columns each time.
REFUSED = {"Success": False, "ErrorMessage": "column refused"}
TRANSACTION_FAILURES = {
    "begin refused": ({"BeginModifyTable": [Reply(REFUSED)]},
                      ["BeginModifyTable"], "\t0%\r", SystemError("column refused")),
    "begin connection lost": ({"BeginModifyTable": [Close()]},
                              ["BeginModifyTable"], "\t0%\r", SystemError(SEND_FAILED)),
    "first column refused": ({"AddColumn": [Reply(REFUSED)]},
                             ["BeginModifyTable", "AddColumn", "EndModifyTable Abort"],
                             "\t0%\r\t33.33%\r", SystemError("column refused")),
    "second column refused": ({"AddColumn": [Reply(), Reply(REFUSED)]},
                              ["BeginModifyTable", "AddColumn", "AddColumn",
                               "EndModifyTable Abort"],
                              "\t0%\r\t33.33%\r\t66.67%\r", SystemError("column refused")),
    "last column refused": ({"AddColumn": [Reply(), Reply(), Reply(REFUSED)]},
                            ["BeginModifyTable", "AddColumn", "AddColumn", "AddColumn",
                             "EndModifyTable Abort"],
                            PROGRESS_THREE, SystemError("column refused")),
    "second column: invalid reply": ({"AddColumn": [Reply(), reply(None)]},
                                     ["BeginModifyTable", "AddColumn", "AddColumn",
                                      "EndModifyTable Abort"],
                                     "\t0%\r\t33.33%\r\t66.67%\r", SystemError(INVALID_REPLY)),
    "abort refused too": ({"AddColumn": [Reply(REFUSED)],
                           "EndModifyTable": [Reply({"Success": False,
                                                     "ErrorMessage": "cannot abort"})]},
                          ["BeginModifyTable", "AddColumn", "EndModifyTable Abort"],
                          "\t0%\r\t33.33%\r", SystemError("column refused")),
    "abort connection lost": ({"AddColumn": [Reply(REFUSED)], "EndModifyTable": [Close()]},
                              ["BeginModifyTable", "AddColumn", "EndModifyTable Abort"],
                              "\t0%\r\t33.33%\r", SystemError("column refused")),
    # No abort after a lost connection: the transaction went with it.
    "second column connection lost": ({"AddColumn": [Reply(), Close()]},
                                      ["BeginModifyTable", "AddColumn", "AddColumn"],
                                      "\t0%\r\t33.33%\r\t66.67%\r", SystemError(SEND_FAILED)),
    "commit refused": ({"EndModifyTable": [Reply({"Success": False,
                                                  "ErrorMessage": "disk full"})]},
                       ["BeginModifyTable", "AddColumn", "AddColumn", "AddColumn",
                        "EndModifyTable"],
                       PROGRESS_THREE, SystemError("disk full")),
    "commit connection lost": ({"EndModifyTable": [Close()]},
                               ["BeginModifyTable", "AddColumn", "AddColumn", "AddColumn",
                                "EndModifyTable"],
                               PROGRESS_THREE, SystemError(SEND_FAILED)),
}


class TestTransactionFailures:
    @pytest.mark.parametrize("case", list(TRANSACTION_FAILURES))
    def test_failure(self, peer, handle, capsys, case):
        actions, sent, progress, expected = TRANSACTION_FAILURES[case]
        for name, queued in actions.items():
            peer.script(name, *queued)
        capsys.readouterr()
        check(lambda: raduviroda.send_data(handle, THREE_COLUMNS), expected)
        assert summary(peer) == sent
        assert capsys.readouterr().out == progress
        for command in uploaded(peer):
            if command.name == "EndModifyTable" and "Abort" in command.param:
                assert list(command.param.items()) == [("MessageID", command.message_id),
                                                       ("Abort", True)]
                assert command.data == {}

    def test_a_meta_column_of_the_wrong_length_aborts(self, peer, handle, capsys):
        table = [{"name": "a", "data": [1, 2]},
                 {"name": "b", "data": [3, 4],
                  "meta-columns": [{"name": "ok", "data": [1, 2]}, {"name": "m", "data": [1]}]},
                 {"name": "c", "data": [5, 6]}]
        capsys.readouterr()
        check(lambda: raduviroda.send_data(handle, table), SystemError(META_LENGTH))
        # The column whose command could not be built is never sent.
        assert summary(peer) == ["BeginModifyTable", "AddColumn", "EndModifyTable Abort"]
        assert capsys.readouterr().out == "\t0%\r\t33.33%\r\t66.67%\r"


class TestSendDataArguments:
    @pytest.mark.parametrize("call, expected", [
        pytest.param(lambda h: raduviroda.send_data(), RuntimeWarning(INVALID_HANDLE),
                     id="no arguments"),
        pytest.param(lambda h: raduviroda.send_data(object(), THREE_COLUMNS),
                     RuntimeWarning(INVALID_HANDLE), id="not a handle"),
        pytest.param(lambda h: raduviroda.send_data(h), SystemError(NOT_COUNTED),
                     id="no data"),
        pytest.param(lambda h: raduviroda.send_data(h, 5, mode=7), SystemError(NOT_COUNTED),
                     id="bad data, mode not text"),
        pytest.param(lambda h: raduviroda.send_data(h, THREE_COLUMNS, mode=7),
                     RuntimeWarning(NOT_PARSED), id="mode not text"),
        pytest.param(lambda h: raduviroda.send_data(h, THREE_COLUMNS, "Merge", None, 5),
                     RuntimeWarning(NOT_PARSED), id="description not text"),
        pytest.param(lambda h: raduviroda.send_data(h, THREE_COLUMNS, colour="red"),
                     TypeError("'colour' is an invalid keyword argument for send_data()"),
                     id="unknown keyword"),
        pytest.param(lambda h: raduviroda.send_data("h", THREE_COLUMNS, colour="red"),
                     RuntimeWarning(INVALID_HANDLE), id="unknown keyword, not a handle"),
        pytest.param(lambda h: raduviroda.send_data(OrvPy(), THREE_COLUMNS),
                     SystemError(CLOSED_HANDLE), id="handle without a connection"),
    ])
    def test_argument_errors(self, peer, handle, call, expected):
        check(lambda: call(handle), expected)
        assert uploaded(peer) == []


class TestBeginModify:
    def test_no_rows(self, peer, handle):
        check(lambda: begin_modify(handle, 0), SystemError(
            "Sequence must have at least 1 value in it."))
        assert uploaded(peer) == []

    def test_a_negative_row_count_is_sent_as_it_is(self, peer, handle):
        begin_modify(handle, -5)
        assert uploaded(peer)[0].param["NumOfEntries"] == -5

    @pytest.mark.parametrize("call, expected", [
        pytest.param(lambda h: begin_modify(), RuntimeWarning(INVALID_HANDLE),
                     id="no arguments"),
        pytest.param(lambda h: begin_modify(None, 3), RuntimeWarning(INVALID_HANDLE),
                     id="not a handle"),
        # The row count is parsed again, without a default for what was not given.
        pytest.param(lambda h: begin_modify(h), TypeError, id="no row count"),
        pytest.param(lambda h: begin_modify(h, "3"), TypeError, id="row count not a number"),
        pytest.param(lambda h: begin_modify(h, 3, colour="red"), TypeError,
                     id="unknown keyword"),
        pytest.param(lambda h: begin_modify(h, 3, mode=5), RuntimeWarning(NOT_PARSED),
                     id="mode not text"),
        pytest.param(lambda h: begin_modify(h, 3, tableDescription=None),
                     RuntimeWarning(NOT_PARSED), id="description not text"),
    ])
    def test_argument_errors(self, peer, handle, call, expected):
        check(lambda: call(handle), expected)
        assert uploaded(peer) == []


class TestStagedColumns:
    @pytest.mark.parametrize("function", [add_column, add_empty_columns])
    def test_one_add_column_per_column_and_nothing_else(self, peer, handle, capsys, function):
        capsys.readouterr()
        assert function(handle, THREE_COLUMNS) is None
        assert summary(peer) == ["AddColumn"] * 3
        assert [c.param["TypeOfColumn"] for c in uploaded(peer)] == ["Float", "String", "Bool"]
        assert capsys.readouterr().out == ""

    def test_empty_columns_of_none_values(self, peer, handle):
        add_empty_columns(handle, [{"name": "later", "data": [None] * 4}])
        (add,) = uploaded(peer)
        actual, wanted = items(add, [("NameOfColumn", "later"), ("MessageID", ID),
                                     ("TypeOfColumn", "Float")])
        assert actual == wanted
        assert add.data == {}

    @pytest.mark.parametrize("function", [add_column, add_empty_columns])
    def test_second_column_refused(self, peer, handle, function):
        peer.script("AddColumn", Reply(), Reply(REFUSED))
        check(lambda: function(handle, THREE_COLUMNS), SystemError("column refused"))
        assert summary(peer) == ["AddColumn", "AddColumn"]

    @pytest.mark.parametrize("function", [add_column, add_empty_columns])
    @pytest.mark.parametrize("metas, expected", [
        pytest.param([{"name": "m", "data": [1]}], SystemError(META_LENGTH), id="too short"),
        pytest.param([{"name": "m", "data": [1, 2, 3]}], SystemError(META_LENGTH),
                     id="too long"),
        pytest.param([{"name": "m"}], SystemError(META_LENGTH), id="without data"),
        pytest.param([{"name": "m", "data": 5}], SystemError(META_LENGTH), id="data not a list"),
        pytest.param(["m"], SystemError(META_LENGTH), id="not a dict"),
        pytest.param([{"data": [1, 2]}], SystemError, id="without name"),
    ])
    def test_bad_meta_column_is_not_sent(self, peer, handle, function, metas, expected):
        table = [{"name": "a", "data": [1, 2]},
                 {"name": "b", "data": [3, 4], "meta-columns": metas},
                 {"name": "c", "data": [5, 6]}]
        check(lambda: function(handle, table), expected)
        assert summary(peer) == ["AddColumn"]

    @pytest.mark.parametrize("function", [add_column, add_empty_columns])
    @pytest.mark.parametrize("call, expected", [
        pytest.param(lambda f, h: f(), RuntimeWarning(INVALID_HANDLE), id="no arguments"),
        pytest.param(lambda f, h: f(42, THREE_COLUMNS), RuntimeWarning(INVALID_HANDLE),
                     id="not a handle"),
        pytest.param(lambda f, h: f(h), SystemError(NOT_COUNTED), id="no data"),
        # More arguments than keywords: parsing stops before it reaches the handle.
        pytest.param(lambda f, h: f(h, THREE_COLUMNS, colour="red"),
                     RuntimeWarning(INVALID_HANDLE), id="too many arguments"),
    ])
    def test_argument_errors(self, peer, handle, function, call, expected):
        check(lambda: call(function, handle), expected)
        assert uploaded(peer) == []


# A slice, the columnType argument (None: not given), and the TypeOfColumn sent (None: none).
SLICE_TYPES = [
    pytest.param([1.5, 2], None, "Float", id="numbers"),
    pytest.param([None, "a"], None, "String", id="text after None"),
    pytest.param([None, True], None, "Bool", id="bool"),
    pytest.param([datetime.datetime(2024, 5, 6, 7, 8, 9)], None, "Date", id="date"),
    pytest.param([[1, 2], 3], None, "Float", id="the first recognised value decides"),
    pytest.param(np.array([0.5, 1.5]), None, "Float", id="numpy array"),
    pytest.param((np.int64(3),), None, "Float", id="numpy int64 in a tuple"),
    pytest.param([], None, None, id="empty"),
    pytest.param([None, None], None, None, id="all None"),
    pytest.param([[1, 2]], None, None, id="nothing recognised"),
    pytest.param([1, 2], "Whatever", "Whatever", id="given type sent unchanged"),
    pytest.param([], "String", "String", id="given type, empty slice"),
    pytest.param(["a"], "", "String", id="empty given type guesses"),
]


class TestWriteValues:
    def test_envelope(self, peer, handle, capsys):
        capsys.readouterr()
        assert write_values(handle, [1.5, None, 2.5], "volts", 10) is None
        (command,) = uploaded(peer)
        assert command.name == "WriteValuesToColumn"
        assert list(command.param.items()) == [
            ("StartIndex", 10), ("NameOfColumn", "volts"), ("MessageID", command.message_id),
            ("TypeOfColumn", "Float")]
        assert command.third == {"Data": {"volts": [1.5, None, 2.5]}}
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("values, column_type, expected", SLICE_TYPES)
    def test_type_of_column(self, peer, handle, values, column_type, expected):
        kwargs = {} if column_type is None else {"columnType": column_type}
        write_values(handle, values, "c", 0, **kwargs)
        (command,) = uploaded(peer)
        wanted = [("StartIndex", 0), ("NameOfColumn", "c"), ("MessageID", command.message_id)]
        if expected is not None:
            wanted.append(("TypeOfColumn", expected))
        assert list(command.param.items()) == wanted

    @pytest.mark.parametrize("args, expected", [
        pytest.param(("H", 5, "c", 0), ValueError("The data slice must be a sequence."),
                     id="slice not a sequence"),
        pytest.param(("H", None, "c", 0), ValueError("The data slice must be a sequence."),
                     id="slice None"),
        # The slice is checked even when the handle is not valid, and its message wins.
        pytest.param((object(), 5, "c", 0), ValueError("The data slice must be a sequence."),
                     id="slice not a sequence, not a handle"),
        pytest.param((), ValueError("The data slice must be a sequence."), id="no arguments"),
        pytest.param(("H", [1], "", 0), ValueError("Column name must be defined."),
                     id="empty name"),
        pytest.param(("H", [1], "", -1), ValueError("Column name must be defined."),
                     id="empty name and negative index"),
        pytest.param(("H", [1], "c", -1), ValueError("The start index must be a number >= 0."),
                     id="negative index"),
        pytest.param((object(), [1], "", -1), RuntimeWarning(INVALID_HANDLE),
                     id="not a handle, sequence slice"),
        pytest.param(("H", [1], 5, 0), RuntimeWarning(NOT_PARSED), id="name not text"),
        pytest.param(("H", [1], "c"), RuntimeWarning(NOT_PARSED), id="no start index"),
    ])
    def test_argument_errors(self, peer, handle, args, expected):
        args = tuple(handle if a == "H" else a for a in args)
        check(lambda: write_values(*args), expected)
        assert uploaded(peer) == []


class TestEndModify:
    @pytest.mark.parametrize("any_failure, abort", [
        (True, True), (False, False), (1, False), ("yes", False), (None, False),
    ])
    def test_abort_only_for_true(self, peer, handle, any_failure, abort):
        assert end_modify(handle, 3, any_failure) is None
        (command,) = uploaded(peer)
        assert command.name == "EndModifyTable"
        expected = [("MessageID", command.message_id)] + ([("Abort", True)] if abort else [])
        assert list(command.param.items()) == expected
        assert command.data == {}

    def test_a_negative_row_count_ends_the_transaction(self, peer, handle):
        end_modify(handle, -1, False)
        assert summary(peer) == ["EndModifyTable"]

    def test_zero_rows_sends_nothing(self, peer, handle):
        with pytest.raises(ValueError, match="numEntries"):
            end_modify(handle, 0, True)
        assert uploaded(peer) == []

    @pytest.mark.parametrize("call, expected", [
        pytest.param(lambda h: end_modify(h, 3), RuntimeWarning(NOT_PARSED),
                     id="no anyFailure"),
        pytest.param(lambda h: end_modify(h, "3", False), RuntimeWarning(NOT_PARSED),
                     id="row count not a number"),
        pytest.param(lambda h: end_modify(None, 3, True), RuntimeWarning(INVALID_HANDLE),
                     id="not a handle"),
        pytest.param(lambda h: end_modify(), RuntimeWarning(INVALID_HANDLE), id="no arguments"),
    ])
    def test_argument_errors(self, peer, handle, call, expected):
        check(lambda: call(handle), expected)
        assert uploaded(peer) == []


# --- Every upload function against a bad reply and a lost connection ---------------------

TWO_COLUMNS = [{"name": "a", "data": [1]}, {"name": "b", "data": [2]}]
WHOLE = ["BeginModifyTable", "AddColumn", "AddColumn", "EndModifyTable"]

# WriteValuesToColumn's replies, checked with a text of its own for an empty ErrorMessage.
WRITE_REPLIES = [
    pytest.param({"Success": True}, None, id="accepted"),
    pytest.param({"Success": 0}, None, id="Success 0"),
    pytest.param({"Answer": 1}, SystemError(INVALID_REPLY), id="no Success"),
    pytest.param(None, SystemError(INVALID_REPLY), id="no Param"),
    pytest.param({"Success": False, "ErrorMessage": "no such column"},
                 SystemError("no such column"), id="refused"),
    pytest.param({"Success": False, "ErrorMessage": ""}, SystemError(
        "Orvalith indicated an error occurred but no error message has been defined."),
        id="refused with an empty text"),
    pytest.param({"Success": False}, SystemError(UNSPECIFIED), id="refused without text"),
    pytest.param({"Success": False, "ErrorMessage": ["x"]}, SystemError(UNSPECIFIED),
                 id="refused with a non-text message"),
]

# Each upload function at the command whose reply is checked: the call, that command, the
# commands sent when the reply fails the check and when it passes, and the replies tried.
# send_data is checked at each command of its transaction.
REPLY_CHECKS = {
    "send_data at BeginModifyTable": (lambda h: raduviroda.send_data(h, TWO_COLUMNS),
                                      "BeginModifyTable", ["BeginModifyTable"], WHOLE,
                                      STANDARD_REPLIES),
    "send_data at AddColumn": (lambda h: raduviroda.send_data(h, TWO_COLUMNS), "AddColumn",
                               ["BeginModifyTable", "AddColumn", "EndModifyTable Abort"], WHOLE,
                               STANDARD_REPLIES),
    "send_data at EndModifyTable": (lambda h: raduviroda.send_data(h, TWO_COLUMNS),
                                    "EndModifyTable", WHOLE, WHOLE, STANDARD_REPLIES),
    "begin_modify": (lambda h: begin_modify(h, 3), "BeginModifyTable", ["BeginModifyTable"],
                     ["BeginModifyTable"], STANDARD_REPLIES),
    "add_column": (lambda h: add_column(h, THREE_COLUMNS), "AddColumn", ["AddColumn"],
                   ["AddColumn"] * 3, STANDARD_REPLIES),
    "add_empty_columns": (lambda h: add_empty_columns(h, THREE_COLUMNS), "AddColumn",
                          ["AddColumn"], ["AddColumn"] * 3, STANDARD_REPLIES),
    "write_values": (lambda h: write_values(h, [1], "c", 0), "WriteValuesToColumn",
                     ["WriteValuesToColumn"], ["WriteValuesToColumn"], WRITE_REPLIES),
    "end_modify": (lambda h: end_modify(h, 3, False), "EndModifyTable", ["EndModifyTable"],
                   ["EndModifyTable"], STANDARD_REPLIES),
}


@pytest.mark.parametrize("function, param, expected", [
    pytest.param(function, *case.values, id=f"{function}: {case.id}")
    for function, (*_, replies) in REPLY_CHECKS.items() for case in replies])
def test_reply_check(peer, handle, function, param, expected):
    call, command, sent_when_failed, sent_when_passed, _ = REPLY_CHECKS[function]
    peer.script(command, reply(param))
    check(lambda: call(handle), expected)
    assert summary(peer) == (sent_when_passed if expected is None else sent_when_failed)


# What a lost connection makes each staged function raise, and the commands sent: the peer
# closes the connection on the function's command, or the handle never had one.
LOST_CONNECTION = [
    ("begin_modify", "peer closes", SystemError(LOST), ["BeginModifyTable"]),
    ("begin_modify", "handle without a connection", SystemError(LOST), []),
    ("add_column", "peer closes", SystemError(SEND_FAILED), ["AddColumn"]),
    ("add_column", "handle without a connection", SystemError(CLOSED_HANDLE), []),
    ("add_empty_columns", "peer closes", SystemError(SEND_FAILED), ["AddColumn"]),
    ("add_empty_columns", "handle without a connection", SystemError(CLOSED_HANDLE), []),
    ("write_values", "peer closes", SystemError(SEND_FAILED), ["WriteValuesToColumn"]),
    ("end_modify", "peer closes", RuntimeWarning(LOST), ["EndModifyTable"]),
    ("end_modify", "handle without a connection", RuntimeWarning(LOST), []),
]


@pytest.mark.parametrize("function, how, expected, sent", [
    pytest.param(*case, id=f"{case[0]}: {case[1]}") for case in LOST_CONNECTION])
def test_lost_connection(peer, handle, function, how, expected, sent):
    call, command, *_ = REPLY_CHECKS[function]
    if how == "peer closes":
        peer.script(command, Close())
        target = handle
    else:
        target = OrvPy()
    check(lambda: call(target), expected)
    assert summary(peer) == sent


# The help hint is written once per process, so it is watched in a fresh interpreter whose
# handle is made by hand (connect would write the hint itself).
HINT_SCRIPT = """
    import sys, raduviroda
    sys.stdout.reconfigure(newline="\\n")  # what the module writes, without Windows' line ends
    from raduviroda.OrvPy import OrvPy
    handle = OrvPy()
    handle._address, handle._port = b"127.0.0.1", {port}
    f = {{name: getattr(raduviroda, "__vov_send_data_" + name)
         for name in ("begin_modify", "add_column", "add_empty_columns",
                      "write_values_to_column", "end_modify")}}
    table = [{{"name": "a", "data": [1, 2]}}]
    steps = {{
        "begin": lambda: f["begin_modify"](handle, 2),
        "add": lambda: f["add_column"](handle, table),
        "add empty": lambda: f["add_empty_columns"](handle, table),
        "write": lambda: f["write_values_to_column"](handle, [1], "a", 0),
        "end": lambda: f["end_modify"](handle, 2, False),
        "send_data": lambda: raduviroda.send_data(handle, table),
    }}
    for step in {steps!r}:
        sys.stdout.write("<" + step + ">")
        try:
            steps[step]()
        except Exception:
            sys.stdout.write("!")
"""
HINT = r"Watch the video to explore the API: https://\S+\n"
SEND_PROGRESS = re.escape("\t0%\r\t100.00%\r\t100%\t\t\t\t\n")


@pytest.mark.parametrize("refusals, steps, expected", [
    pytest.param([], ["begin", "add", "add empty", "write", "end", "end", "send_data"],
                 "<begin><add><add empty><write><end>" + HINT + "<end><send_data>"
                 + SEND_PROGRESS, id="staged first"),
    pytest.param([], ["send_data", "send_data", "end"],
                 "<send_data>" + SEND_PROGRESS + HINT + "<send_data>" + SEND_PROGRESS + "<end>",
                 id="send_data first"),
    pytest.param(["EndModifyTable"], ["end", "end"], "<end>!<end>" + HINT,
                 id="not after a refused end"),
    pytest.param(["AddColumn"], ["send_data", "end"],
                 "<send_data>" + SEND_PROGRESS + "!<end>" + HINT, id="not after a failed upload"),
])
def test_help_hint_once_per_process(peer, refusals, steps, expected):
    for name in refusals:
        peer.script(name, Reply(REFUSED))
    code = textwrap.dedent(HINT_SCRIPT.format(port=peer.port, steps=steps))
    # Bytes, so that the carriage returns of the progress line reach the comparison.
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=15)
    assert result.returncode == 0, result.stderr.decode()
    out = result.stdout.decode()
    assert re.fullmatch(expected, out), repr(out)
