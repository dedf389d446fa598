"""End to end against orvalith-emulator: what a user's script does, flow by flow."""

import datetime
import decimal
import os
import pathlib
import re
import shutil
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import pytest
from support.children import run_python
from support.emulator_client import EMULATOR, emulator_info
from support.machine_folders import DOCUMENTS, NOT_OWN_FOLDERS, OWN_FOLDERS
from support.waiting import Background

import raduviroda
import raduviroda.emulator
import raduviroda.experimental as experimental

if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)


TABLE = pd.DataFrame({
    "power": [1.5, np.nan, 3.25, 4.0],
    "count": pd.array([1, None, 3, 4], dtype="Int64"),
    "site": ["north", None, "south", "north"],
    "ok": [True, False, True, True],
    "time": pd.to_datetime(["2024-02-29 12:00:00", None, "2024-03-01 00:00:00",
                            "2024-03-02 06:30:15"]),
})


class TestStart:
    def test_direct_start_from_path(self, orv):
        arguments = emulator_info(orv)["Arguments"]
        assert arguments[0] == EMULATOR
        assert arguments[1:4] == ["-n", "--TCP-Notify", arguments[3]]
        assert arguments[4] == "--TCP-Notify-MessageID" and arguments[5].isdigit()
        assert orv._supportsGetVersionInfo is True
        assert orv._productName == "Orvalith Emulator"

    @pytest.mark.skipif(not os.path.exists("/proc/net/tcp") or sys.platform == "win32",
                        reason="reads the socket and descriptor tables of /proc; the handle "
                               "test below covers every platform")
    def test_the_instance_inherits_none_of_our_sockets(self, orv):
        info = emulator_info(orv)
        our_port = int(info["Arguments"][3].rsplit(":", 1)[1])
        listening = [line.split() for line in open("/proc/net/tcp").read().splitlines()[1:]]
        inodes = {fields[9] for fields in listening
                  if int(fields[1].split(":")[1], 16) == our_port and fields[3] == "0A"}
        assert inodes, "our session's listening socket was not found"
        fds = os.listdir(f"/proc/{info['Pid']}/fd")
        links = {os.readlink(f"/proc/{info['Pid']}/fd/{fd}") for fd in fds}
        assert not {f"socket:[{inode}]" for inode in inodes} & links

    def test_the_instance_inherits_none_of_our_handles(self):
        # A pipe whose writing end we made inheritable: its reader sees the end of the data as
        # soon as we close that end, unless the instance holds a copy of it.
        read, write = os.pipe()
        os.set_inheritable(write, True)
        try:
            handle = raduviroda.start_orvalith(path=EMULATOR)
        finally:
            os.close(write)
        try:
            read_back = Background(lambda: os.read(read, 1))
            assert read_back.outcome(timeout=10) == b"", "the instance holds our pipe"
        finally:
            handle.close()
            read_back.outcome(timeout=10)
            os.close(read)

    def test_direct_start_from_the_location_variable(self, monkeypatch):
        monkeypatch.setenv("ORVALITH_LOCATION", EMULATOR)
        handle = raduviroda.start_orvalith(arguments="--kept x", cockpit="Overview", data=TABLE)
        try:
            assert emulator_info(handle)["Arguments"][1:3] == ["--kept", "x"]
            assert emulator_info(handle)["Cockpit"] == "Overview"
            assert len(handle.get_data()) == len(TABLE)
        finally:
            handle.close()

    def test_close_ends_the_instance_and_the_handle(self, orv):
        orv.close()
        deadline = time.monotonic() + 5
        while orv._port != -1 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert (orv._port, orv._address) == (-1, b"")
        with pytest.raises(SystemError, match="connection was lost"):
            orv.get_filter()


class TestTables:
    @pytest.mark.parametrize("mode", ["auto", "replace", "merge", "append"])
    def test_round_trip_of_every_type(self, orv, mode):
        from raduviroda._columns import frame_to_columns

        columns = frame_to_columns(TABLE)
        columns[0]["meta-columns"] = [{"name": "quality", "data": ["good", None, "bad", "good"]}]
        columns.append({"name": "curve", "data": [[[0, 1], [5.5, None]], None, [[0], [1]],
                                                  [[2], [3]]]})
        orv.send_data(columns, mode=mode)
        raw = {column["name"]: column for column in raduviroda.get_data(orv, "", False)}
        assert raw["power"]["meta-columns"][0]["data"] == ["good", None, "bad", "good"]
        assert raw["curve"]["type"] == "1DCurve"
        assert raw["curve"]["data"] == [[[0, 1], [5.5, None]], None, [[0], [1]], [[2], [3]]]
        back = orv.get_data()
        assert list(back.columns) == list(TABLE.columns) + ["curve"]
        np.testing.assert_array_equal(back["power"].to_numpy(), TABLE["power"].to_numpy())
        assert back["count"].tolist()[0] == 1.0 and np.isnan(back["count"][1])
        assert back["site"].tolist() == ["north", None, "south", "north"]
        assert back["ok"].tolist() == [True, False, True, True]
        assert back["time"].tolist()[0] == pd.Timestamp("2024-02-29 12:00:00")
        assert pd.isna(back["time"][1])

    def test_modes_combine_tables(self, orv):
        orv.send_data(TABLE)
        orv.send_data(TABLE, mode="append")
        assert len(orv.get_data()) == 2 * len(TABLE)
        orv.send_data(pd.DataFrame({"extra": np.arange(8.0)}), mode="merge")
        assert list(orv.get_data().columns) == list(TABLE.columns) + ["extra"]
        orv.send_data(pd.DataFrame({"only": [1.0]}), mode="replace")
        assert list(orv.get_data().columns) == ["only"]
        with pytest.raises(SystemError):  # append needs the same columns
            orv.send_data(TABLE, mode="append")
        assert list(orv.get_data().columns) == ["only"], "a failed upload changes nothing"

    def test_curves_units_and_meta_columns(self, orv):
        columns = [
            {"name": "curve", "data": [[[0, 1, 2], [100, -10, 30]], None]},
            {"name": "temp", "data": [20.5, 21.0], "unitOfColumn": "degC",
             "meta-columns": [{"name": "sensor", "data": ["a", "b"]}]},
        ]
        orv.send_data(columns)
        back = orv.get_data()
        axis, values = back["curve"][0]
        assert list(axis) == [0, 1, 2] and list(values) == [100, -10, 30]
        assert back["curve"][1] is None
        assert back["temp"].tolist() == [20.5, 21.0]

    def test_staged_upload_with_empty_columns_slices_and_abort(self, orv):
        orv.send_data(TABLE)
        orv.vov_send_data_begin_modify(4, "replace")
        orv.vov_send_data_add_empty_columns([{"name": "v", "data": [None] * 4}])
        orv.vov_send_data_write_values_to_column([1.0, 2.0], "v", 0)
        orv.vov_send_data_write_values_to_column([3.0, 4.0], "v", 2)
        orv.vov_send_data_end_modify(4, True)  # abort: the old table stays
        assert list(orv.get_data().columns) == list(TABLE.columns)

        orv.vov_send_data_begin_modify(4, "replace")
        orv.vov_send_data_add_empty_columns([{"name": "v", "data": [None] * 4}])
        orv.vov_send_data_write_values_to_column([1.0, 2.0], "v", 0)
        orv.vov_send_data_write_values_to_column([3.0, 4.0], "v", 2)
        with pytest.raises(SystemError):  # beyond the last row
            orv.vov_send_data_write_values_to_column([5.0], "v", 4)
        orv.vov_send_data_end_modify(4, False)
        assert orv.get_data()["v"].tolist() == [1.0, 2.0, 3.0, 4.0]

    def test_text_that_is_not_unicode_is_refused_and_the_table_stays_readable(self, orv):
        # send_data refuses such text itself; a slice of the staged upload goes through the JSON
        # encoder as it is, which writes a lone surrogate escape for text decoded with
        # surrogateescape. The emulator refuses it, and its table stays readable.
        orv.send_data(TABLE)
        orv.vov_send_data_begin_modify(2, mode="replace")
        orv.vov_send_data_add_empty_columns([{"name": "site", "type": "String",
                                              "data": [None, None]}])
        bad = ["ok", b"caf\xe9".decode("utf-8", "surrogateescape")]
        with pytest.raises(SystemError, match=r'lone surrogate \\udce9.*column "site", row 1'):
            orv.vov_send_data_write_values_to_column(bad, "site", 0, "String")
        orv.vov_send_data_end_modify(2, True)
        assert orv.get_data()["site"].tolist() == ["north", None, "south", "north"]

    def test_bad_uploads_are_refused_with_a_reason(self, orv):
        with pytest.raises(SystemError, match="transaction"):
            orv.vov_send_data_end_modify(3, False)
        orv.vov_send_data_begin_modify(2)
        with pytest.raises(SystemError, match='"x" has 3 values'):
            orv.vov_send_data_add_column([{"name": "x", "data": [1.0, 2.0, 3.0]}])
        orv.vov_send_data_end_modify(2, True)


class TestSelectionsColumnsViews:
    def test_get_data_of_an_unknown_selection_says_why(self, orv):
        orv.send_data(TABLE)
        with pytest.raises(SystemError, match="^Unable to parse response$") as raised:
            orv.get_data(selectionName="Nowhere")
        assert "Nowhere" in str(raised.value.__cause__)

    def test_selections_conditions_and_filter(self, orv):
        orv.send_data(TABLE)
        assert orv.get_filter() == [True] * 4
        orv.set_selection([True, False, True, False], "two", "Pair")
        assert orv.get_selection() == [True, False, True, False]
        assert orv.get_condition("Pair") == [True, False, True, False]
        with pytest.raises(SystemError, match="does not exist"):
            orv.get_condition("Nope")
        assert len(orv.get_data(limitToFocus=True)) == 2
        assert len(orv.get_data("Pair")) == 2
        with pytest.raises(RuntimeError):  # one record too few
            orv.set_selection([True] * 3)

    def test_columns_and_column_selection(self, orv):
        orv.send_data(TABLE)
        assert orv.get_columns() == list(TABLE.columns)
        orv.set_selected_columns(["site", "ok"])
        assert orv.get_selected_columns() == ["site", "ok"]
        assert all("site" in name or "ok" in name for name in orv.get_selected_columns(True))
        with pytest.raises(RuntimeError):
            orv.set_selected_columns(["no such column"])

    def test_cockpits_views_and_classifications(self, orv):
        orv.send_data(TABLE)
        with pytest.raises(SystemError):
            orv.start_cockpit("No such cockpit")
        orv.start_cockpit("Overview")
        views = orv.get_view_properties()
        assert list(views["Identifier"]) == ["Table", "Histogram", "Scatter", "Details"]
        assert "Details" not in list(orv.get_view_properties(visibleOnly=True)["Identifier"])
        assert len(orv.get_view_data("Table")) == 4
        assert len(orv.get_view_data("Histogram")) > 0
        with pytest.raises(RuntimeWarning):
            orv.get_view_data("Details")
        site = orv.get_classification("site")
        assert site["site"].tolist()[0] == "north" and pd.isna(site["site"][1])
        with pytest.raises(SystemError):
            orv.get_classification("power")  # not a classification


class TestSessions:
    def test_saved_and_loaded(self, orv, tmp_path):
        orv.send_data(TABLE)
        orv.set_selection([False, True, False, True], "", "Odd")
        orv.start_cockpit("Quality")
        path = str(tmp_path / "first.session")
        experimental.save_session(orv, path, "Embedded")
        orv.send_data(pd.DataFrame({"other": [1.0]}), mode="replace")
        orv.load_session(path)
        assert list(orv.get_data().columns) == list(TABLE.columns)
        assert orv.get_condition("Odd") == [False, True, False, True]
        assert emulator_info(orv)["Cockpit"] == "Quality"
        with pytest.raises(RuntimeError):
            orv.load_session(str(tmp_path / "missing.session"))

    def test_default_save_path(self, orv, tmp_path):
        orv.send_data(TABLE)
        orv.vov_set_default_save_session_path(str(tmp_path))
        experimental.save_session(orv, "relative.session", "Embedded")
        assert os.path.exists(tmp_path / "relative.session")


class TestNamesBeyondAscii:
    """Paths as users have them: blanks and letters outside ASCII (a user folder such as
    "Jürgen Müller"), from the program's own path to the files it writes and reads."""

    FOLDER = "Jürgen Müller"

    def test_start_from_a_folder_with_blanks_and_umlauts(self, tmp_path, monkeypatch):
        for name in ("ORVALITH_LOCATION", "ORVALITH_DISCOVERY_LOCATION",
                     "ORVALITH_FREE_LOCATION"):
            monkeypatch.delenv(name, raising=False)
        folder = tmp_path / "Prögram Fïles" / "Orvalith"
        folder.mkdir(parents=True)
        program = folder / os.path.basename(EMULATOR)
        shutil.copy2(EMULATOR, program)
        handle = raduviroda.start_orvalith(path=str(program))
        try:
            assert emulator_info(handle)["Arguments"][0] == str(program)
        finally:
            handle.close()

    def test_sessions_and_images(self, orv, tmp_path):
        folder = tmp_path / self.FOLDER
        folder.mkdir()
        orv.send_data(TABLE)
        orv.start_cockpit("Overview")
        session = folder / "Sitzung ü.session"
        experimental.save_session(orv, str(session), "Embedded")
        orv.send_data(pd.DataFrame({"other": [1.0]}), mode="replace")
        orv.load_session(str(session))
        assert list(orv.get_data().columns) == list(TABLE.columns)
        orv.save_image("Scatter", str(folder / "Streuung ä.png"))
        orv.export_view_image("Histogram", str(folder / "Häufigkeit.png"), height=100, width=150)
        assert sorted(p.name for p in folder.iterdir()) == [
            "Häufigkeit.png", "Sitzung ü.session", "Streuung ä.png"]
        with pytest.raises(RuntimeError, match=re.escape(str(folder / "fehlt ö.session"))):
            orv.load_session(str(folder / "fehlt ö.session"))


@pytest.mark.parametrize("column", [
    pytest.param([datetime.datetime(9999, 12, 31), None, datetime.datetime(1500, 3, 1, 12, 30, 5)],
                 id="datetime objects"),
    pytest.param(pd.Series(["9999-12-31", None, "1500-03-01 12:30:05"],
                           dtype="datetime64[us]"), id="datetime64[us]"),
])
def test_dates_beyond_nanoseconds_come_back(orv, column):
    # End-of-time sentinels and historical dates: nanoseconds cannot hold them, microseconds
    # can, so the table reads back as it was sent.
    orv.send_data(pd.DataFrame({"until": column, "n": [1.0, 2.0, 3.0]}))
    orv.start_cockpit("Overview")
    expected = [pd.Timestamp("9999-12-31"), None, pd.Timestamp("1500-03-01 12:30:05")]
    for frame in (orv.get_data(), orv.get_view_data("Table")):
        assert frame["until"].dtype == "datetime64[us]"
        assert [None if pd.isna(v) else v for v in frame["until"]] == expected
    # Dates that fit stay in nanoseconds, as before.
    orv.send_data(pd.DataFrame({"until": [datetime.datetime(2000, 1, 1)]}), mode="replace")
    assert orv.get_data()["until"].dtype == "datetime64[ns]"


def test_dates_before_1970_and_date_objects(orv):
    frame = pd.DataFrame({"day": [datetime.date(1969, 7, 20), datetime.date(2000, 1, 1)]})
    orv.send_data(frame)
    assert orv.get_data()["day"].tolist() == [pd.Timestamp("1969-07-20"),
                                             pd.Timestamp("2000-01-01")]



def test_arrow_backed_frame_round_trips(orv):
    pa = pytest.importorskip("pyarrow")

    def arrow(values, arrow_type):
        return pd.array(values, dtype=pd.ArrowDtype(arrow_type))

    frame = pd.DataFrame({
        "stamp": arrow([datetime.datetime(2020, 6, 1, 12), None], pa.timestamp("us", tz="UTC")),
        "day": arrow([datetime.date(9999, 12, 31), datetime.date(1600, 1, 1)], pa.date32()),
        "price": arrow([decimal.Decimal("12.50"), None], pa.decimal128(9, 2)),
        "kind": arrow(["a", None], pa.dictionary(pa.int32(), pa.string())),
        "text": arrow(["ü", None], pa.large_string()),
        "count": arrow([3, None], pa.int64()),
        "flag": arrow([True, None], pa.bool_()),
    })
    orv.send_data(frame)
    back = orv.get_data()
    assert [None if pd.isna(v) else v for v in back["stamp"]] == [pd.Timestamp("2020-06-01 12:00"),
                                                                  None]
    assert back["day"].tolist() == [pd.Timestamp("9999-12-31"), pd.Timestamp("1600-01-01")]
    assert back["price"].tolist()[0] == 12.5 and pd.isna(back["price"][1])
    assert back["kind"].tolist() == ["a", None] and back["text"].tolist() == ["ü", None]
    assert back["count"][0] == 3.0 and pd.isna(back["count"][1])
    assert back["flag"].tolist() == [True, pd.NA]


def test_invalid_text_is_refused_and_the_table_stays(orv):
    orv.send_data(pd.DataFrame({"n": [1.0, 2.0]}))
    bad = pd.DataFrame({"t": pd.Series(["ok", b"caf\xe9".decode("utf-8", "surrogateescape")],
                                       dtype=object)})
    with pytest.raises(ValueError, match="column 't', row 1"):
        orv.send_data(bad, mode="replace")
    assert orv.get_data()["n"].tolist() == [1.0, 2.0]

class TestLauncherService:
    # The service passes on only the options it is told clients may give an instance.
    @pytest.mark.starter_arguments("--allow-option", "--kept")
    def test_start_through_the_service(self, starter):
        handle = raduviroda.start_orvalith(local_orvalith=False, arguments="--kept y",
                                           data=TABLE, cockpit="Quality")
        try:
            info = emulator_info(handle)
            assert info["Arguments"][1:3] == ["--kept", "y"]
            assert info["Cockpit"] == "Quality"
            assert len(handle.get_data()) == len(TABLE)
        finally:
            handle.close()

    INSTANCE_OUTPUT = os.path.join(tempfile.gettempdir(), f"raduviroda-{os.getpid()}-out.txt")

    # Instances outlive the service: they keep nobody's output unless told where to write.
    @pytest.mark.starter_arguments("--instance-output", INSTANCE_OUTPUT)
    def test_instances_write_where_the_service_is_told(self, starter):
        handle = raduviroda.start_orvalith(local_orvalith=False)
        try:
            line = f"listening on 127.0.0.1:{handle._port}"
            deadline = time.monotonic() + 10
            while not os.path.exists(self.INSTANCE_OUTPUT) or line not in pathlib.Path(
                    self.INSTANCE_OUTPUT).read_text():
                assert time.monotonic() < deadline, "the instance's lines are not in the file"
                time.sleep(0.05)
        finally:
            handle.close()
            # Windows keeps the file while the closed instance is still on its way out.
            deadline = time.monotonic() + 10
            while os.path.exists(self.INSTANCE_OUTPUT):
                try:
                    os.remove(self.INSTANCE_OUTPUT)
                except PermissionError:
                    assert time.monotonic() < deadline, "the instance does not let go"
                    time.sleep(0.05)

    @pytest.mark.starter_arguments("--emulator", "/nonexistent/orvalith-emulator")
    def test_the_service_reports_why_it_cannot_start(self, starter):
        with pytest.raises(SystemError) as raised:
            raduviroda.start_orvalith(local_orvalith=False)
        # The service names the program as its platform spells the path.
        assert os.path.normpath("/nonexistent/orvalith-emulator") in str(raised.value)

    def test_the_service_without_its_port_file(self, starter):
        if not OWN_FOLDERS:
            pytest.skip(NOT_OWN_FOLDERS)
        folder = os.path.join(DOCUMENTS, "OrvalithStarter")
        os.remove(os.path.join(folder, "OrvalithStarterPort.ini"))
        with pytest.raises(SystemError) as raised:
            raduviroda.start_orvalith(local_orvalith=False)
        assert str(raised.value) == ("Unable to read port of Orvalith. \nPlease ensure that "
                                     "Orvalith is installed.\n")

    def test_max_timeout_becomes_the_default_after_the_first_service_start(self, starter):
        # In a fresh interpreter: the class attribute is read once, at the first start
        # through the service; afterwards a reply slower than it times out.
        code = """
            import time, raduviroda
            from raduviroda.OrvPy import OrvPy
            from support.scripted_peer import Reply, ScriptedPeer
            OrvPy.MAX_TIMEOUT = 400
            handle = raduviroda.start_orvalith(local_orvalith=False)
            handle.close()
            with ScriptedPeer() as peer:
                peer.script("RegisterClient", Reply({"Success": True}, delay=2.0))
                start = time.monotonic()
                try:
                    raduviroda.connect(peer.address, peer.port)
                except SystemError as error:
                    print("timed out after", round(time.monotonic() - start, 1), repr(str(error)))
        """
        result = run_python(code, timeout=60)
        assert "timed out after 0.4 'TIMEOUT when waiting for response...\\n'" in result.stdout, \
            result.stdout + result.stderr
