"""Tables handed over through the Arrow PyCapsule interface: every Arrow type the application
can hold arrives with the values the JSON encoder writes for the same column, what it cannot
hold is refused before anything is sent, a large table goes batch by batch, and a long stream
of unknown length goes through a temporary file that no way out leaves behind."""

import _thread
import datetime
import decimal
import json
import os
import signal
import tempfile
import threading

import numpy as np
import pandas as pd
import pytest
from support.scripted_peer import Close, NoReply

import raduviroda
from raduviroda import CustomJsonEncoder as encoder_module
from raduviroda import _spill
from raduviroda._columns import frame_to_columns
from raduviroda.OrvPy import _CountedStream

pa = pytest.importorskip("pyarrow")

DT = datetime.datetime
D = datetime.date


def table_of_every_type():
    return pa.table({
        "int8": pa.array([1, None, -128], pa.int8()),
        "int64": pa.array([2**53, None, -7], pa.int64()),
        "uint64": pa.array([1, None, 2**60], pa.uint64()),
        "float32": pa.array([0.1, None, 2.5], pa.float32()),
        "float64": pa.array([0.1, None, -1e300], pa.float64()),
        "decimal": pa.array([decimal.Decimal("12.50"), None, decimal.Decimal("-0.01")],
                            pa.decimal128(9, 2)),
        "bool": pa.array([True, None, False]),
        "string": pa.array(["ü \"q\" \\ \n", None, ""]),
        "large string": pa.array(["日本", None, "x"], pa.large_string()),
        "string view": pa.array(["a", None, "b" * 40], pa.string_view()),
        "dictionary": pa.array(["b", None, "b"]).dictionary_encode(),
        "null": pa.nulls(3),
        "date32": pa.array([D(9999, 12, 31), None, D(1, 1, 1)], pa.date32()),
        "date64": pa.array([D(1969, 7, 20), None, D(2000, 2, 29)], pa.date64()),
        "timestamp s": pa.array([DT(1500, 3, 1, 12, 30, 5), None, DT(1970, 1, 1)],
                                pa.timestamp("s")),
        "timestamp ns with zone": pa.array([DT(2020, 6, 1, 10), None, DT(2262, 4, 11)],
                                           pa.timestamp("ns", tz="Europe/Berlin")),
    })


@pytest.fixture
def handle(peer):
    h = raduviroda.connect(peer.address, peer.port)
    peer.wait_for_commands(1)
    return h


def sent_columns(peer):
    """(name, type, values) of every AddColumn after the handshake, as JSON values."""
    return [(c.param["NameOfColumn"], c.param["TypeOfColumn"],
             c.data.get(c.param["NameOfColumn"]))
            for c in peer.commands[1:] if c.name == "AddColumn"]


def test_every_type_carries_the_values_the_json_encoder_writes(peer, handle):
    table = table_of_every_type()
    with pytest.warns(RuntimeWarning, match="'uint64': integers beyond"):
        raduviroda.send_data(handle, table)
    ours = sent_columns(peer)
    # The reference: the same table as pandas columns backed by Arrow, through the package's
    # conversion and its JSON encoder. Numbers compare as numbers (a nullable integer column is
    # float64 there, so 1.0 stands for 1).
    with pytest.warns(RuntimeWarning):
        columns = frame_to_columns(table.to_pandas(types_mapper=pd.ArrowDtype))
    text = json.dumps(columns, cls=encoder_module.CustomJsonEncoder)
    reference = [(c["name"], c["type"], c["data"]) for c in json.loads(text)]
    assert ours == reference


def test_sources_round_trip_through_the_emulator(orv, tmp_path):
    table = table_of_every_type()
    expected = None
    sources = {
        "table": table,
        "reader of small batches": pa.RecordBatchReader.from_batches(
            table.schema, table.to_batches(max_chunksize=1)),
        "chunked table": pa.concat_tables([table.slice(0, 1), table.slice(1)]),
    }
    try:
        import pyarrow.dataset as ds
        import pyarrow.parquet as pq

        pq.write_table(table.drop_columns(["null", "string view"]), tmp_path / "t.parquet")
        sources["dataset"] = ds.dataset(tmp_path / "t.parquet")
    except ImportError:  # pragma: no cover - a pyarrow without parquet
        pass
    for name, source in sources.items():
        with pytest.warns(RuntimeWarning):  # the zone's date at 2262 has no fraction; 2**53
            orv.send_data(source, mode="replace")
        frame = orv.get_data()
        if expected is None:
            expected = frame
            assert frame["date32"].tolist() == [pd.Timestamp("9999-12-31"), pd.NaT,
                                                pd.Timestamp("0001-01-01")]
            assert frame["timestamp ns with zone"][0] == pd.Timestamp("2020-06-01 10:00:00")
            assert frame["decimal"].tolist()[0] == 12.5 and frame["dictionary"][0] == "b"
            assert frame["string"][0] == "ü \"q\" \\ \n"
        pd.testing.assert_frame_equal(frame, expected[frame.columns], obj=name)


def test_polars_frame_round_trips(orv):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({
        "x": pl.Series([1.5, None], dtype=pl.Float64),
        "f32": pl.Series([0.5, None], dtype=pl.Float32),
        "n": pl.Series([7, None], dtype=pl.Int64),
        "u": pl.Series([255, None], dtype=pl.UInt8),
        "price": pl.Series([decimal.Decimal("12.50"), None], dtype=pl.Decimal(10, 2)),
        "s": ["ü", None],
        "b": [True, None],
        "c": pl.Series(["a", None], dtype=pl.Categorical),
        "e": pl.Series(["low", "high"], dtype=pl.Enum(["low", "high"])),
        "day": pl.Series([D(9999, 12, 31), None], dtype=pl.Date),
        "at": pl.Series([DT(2020, 6, 1, 12), None]).dt.replace_time_zone("Europe/Berlin"),
    })
    orv.send_data(frame)
    back = orv.get_data()
    rows = [[None if pd.isna(v) else v for v in back[name]] for name in back.columns]
    assert dict(zip(back.columns, rows)) == {
        "x": [1.5, None], "f32": [0.5, None], "n": [7.0, None], "u": [255.0, None],
        "price": [12.5, None], "s": ["ü", None], "b": [True, None], "c": ["a", None],
        "e": ["low", "high"], "day": [pd.Timestamp("9999-12-31"), None],
        # A zoned datetime is an instant; it arrives in UTC (summer time in Berlin: +2).
        "at": [pd.Timestamp("2020-06-01 10:00:00"), None],
    }


@pytest.mark.parametrize("table, words", [
    (lambda: pa.table({"ok": [1], "blob": pa.array([b"x"])}), "'blob' has Arrow type binary"),
    (lambda: pa.table({"ok": [1], "t": pa.array([1], pa.time32("s"))}), "'t' has Arrow type"),
    (lambda: pa.table({"ok": [1], "l": pa.array([[1]])}), "'l' has Arrow type list"),
    (lambda: pa.table([pa.array([1]), pa.array([2])], names=["a", "a"]), "repeated: 'a'"),
    (lambda: pa.table({"a": pa.array([], pa.int64())}), "no rows"),
])
def test_what_cannot_be_sent_is_refused_before_anything_goes(peer, handle, table, words):
    with pytest.raises(ValueError, match=words):
        raduviroda.send_data(handle, table())
    assert [c.name for c in peer.commands[1:]] == []


def test_text_that_is_not_utf8_is_refused_naming_column_and_row(orv):
    orv.send_data(pa.table({"n": [1.0, 2.0]}))
    text = pa.array([b"ok", b"caf\xe9"], pa.binary()).view(pa.string())
    with pytest.raises(ValueError, match=r"column 't', row 1: its text is not valid UTF-8"):
        orv.send_data(pa.table({"n": [3.0, 4.0], "t": text}), mode="replace")
    assert orv.get_data()["n"].tolist() == [1.0, 2.0]


def test_a_large_table_goes_batch_by_batch(peer, handle, monkeypatch):
    monkeypatch.setattr(raduviroda, "_UPLOAD_SLICE_ROWS", 2)
    table = pa.table({"x": np.arange(5.0), "s": list("abcde")})
    reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=3))
    raduviroda.send_data(handle, _CountedStream(reader, 5))
    commands = peer.commands[1:]
    assert [c.name for c in commands] == (["BeginModifyTable"] + ["AddColumn"] * 2
                                          + ["WriteValuesToColumn"] * 6 + ["EndModifyTable"])
    writes = [(c.param["NameOfColumn"], c.param["StartIndex"], c.data[c.param["NameOfColumn"]])
              for c in commands[3:9]]
    # Batches of 3 and 2 rows, the first cut at the slice size of 2.
    assert writes == [("x", 0, [0.0, 1.0]), ("s", 0, ["a", "b"]), ("x", 2, [2.0]),
                      ("s", 2, ["c"]), ("x", 3, [3.0, 4.0]), ("s", 3, ["d", "e"])]


@pytest.mark.parametrize("told", [4, 6])
def test_a_stream_that_does_not_hold_the_rows_it_told_is_aborted(peer, handle, monkeypatch,
                                                                   told):
    monkeypatch.setattr(raduviroda, "_UPLOAD_SLICE_ROWS", 2)
    table = pa.table({"x": np.arange(5.0)})
    with pytest.raises(ValueError, match="nothing of the table was kept"):
        raduviroda.send_data(handle, _CountedStream(table.to_reader(), told))
    assert peer.commands[-1].name == "EndModifyTable" and peer.commands[-1].param["Abort"]


@pytest.mark.parametrize("column, words", [
    (pa.array([1.0, float("inf")]), "infinite values"),
    (pa.array([2**53 + 1, 0]), "integers beyond"),
    (pa.array([DT(2020, 1, 1, 0, 0, 0, 1000), None], pa.timestamp("ms")), "fractions of a second"),
    (pa.array([decimal.Decimal("0.1234567890123456789")], pa.decimal128(20, 19)),
     "decimals with more digits"),
])
def test_lossy_columns_warn_once_at_the_callers_line(peer, handle, column, words):
    with pytest.warns(RuntimeWarning, match=f"column 'c': {words}") as caught:
        raduviroda.send_data(handle, pa.table({"c": column}))
    assert len(caught) == 1 and caught[0].filename == __file__


def test_arrow_arrays_in_a_column_list_are_typed_by_their_arrow_type(peer, handle):
    columns = [{"name": "t", "data": pa.array(["a", None])},
               {"name": "d", "data": pa.array([D(2020, 1, 1), None])},
               {"name": "b", "data": pa.array([True, False])}]
    raduviroda.send_data(handle, columns)
    assert sent_columns(peer) == [("t", "String", ["a", None]),
                                  ("d", "Date", ["2020-01-01 00:00:00", None]),
                                  ("b", "Bool", [True, False])]


def test_staged_upload_takes_arrow_tables(orv):
    orv.vov_send_data_begin_modify(3, mode="replace")
    orv.vov_send_data_add_column(pa.table({"x": [1.5, None, 3.0], "s": ["a", "b", None]}))
    orv.vov_send_data_add_empty_columns(pa.table({"when": pa.array([None] * 3, pa.date32())}))
    orv.vov_send_data_write_values_to_column(["2020-01-01 00:00:00"], "when", 1, "Date")
    orv.vov_send_data_end_modify(3, False)
    back = orv.get_data()
    assert back["s"].tolist() == ["a", "b", None] and back["x"][2] == 3.0
    assert back["when"][1] == pd.Timestamp("2020-01-01") and pd.isna(back["when"][0])


def test_partitioned_dataset_keeps_its_partition_column(orv, tmp_path):
    ds = pytest.importorskip("pyarrow.dataset")
    table = pa.table({"x": [1.0, 2.0, 3.0, 4.0], "part": ["a", "a", "b", "b"]})
    ds.write_dataset(table, tmp_path / "parts", format="parquet", partitioning=["part"],
                     partitioning_flavor="hive")
    dataset = ds.dataset(tmp_path / "parts", format="parquet", partitioning="hive")
    orv.send_data(dataset)
    back = orv.get_data().sort_values("x", ignore_index=True)
    assert back["x"].tolist() == [1.0, 2.0, 3.0, 4.0]
    assert back["part"].tolist() == ["a", "a", "b", "b"]


# Streams of unknown length ---------------------------------------------------------------------

@pytest.fixture
def temp_folder(tmp_path, monkeypatch):
    """The temp folder of the package's temporary files, empty."""
    folder = tmp_path / "temp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def producer(batches, folder, seen, failure=None):
    """The batches, recording the temp folder's files before each; then `failure`, if any."""
    for batch in batches:
        seen.append(os.listdir(folder))
        yield batch
    if failure is not None:
        seen.append(os.listdir(folder))
        raise failure


def batches_of_every_type(views=True):
    """The table of every type in two batches, each with a dictionary of its own; without its
    string view column when not `views` (a file cuts the batches of such a table in slices)."""
    table = table_of_every_type()
    if not views:
        table = table.drop_columns(["string view"])
    where = table.schema.get_field_index("dictionary")
    return [table.slice(*rows).to_batches()[0].set_column(
                where, "dictionary", pa.array(labels).dictionary_encode())
            for rows, labels in (((0, 2), ["b", None]), ((2, 1), ["c"]))]


@pytest.mark.parametrize("memory, views, slice_rows", [
    (None, True, None), (0, True, None), (0, False, 2)],
    ids=["in memory", "through a file", "through a file, cut in slices"])
def test_a_stream_of_unknown_length_arrives_as_its_table_does(orv, temp_folder, monkeypatch,
                                                               memory, views, slice_rows):
    if memory is not None:
        monkeypatch.setattr(_spill, "_MEMORY_BYTES", memory)
        monkeypatch.setattr(_spill, "_SLICE_ROWS", 1)
    if slice_rows is not None:  # the upload in slices, batch by batch, as for a long stream
        monkeypatch.setattr(raduviroda, "_UPLOAD_SLICE_ROWS", slice_rows)
    batches = batches_of_every_type(views)
    with pytest.warns(RuntimeWarning):
        orv.send_data(pa.Table.from_batches(batches), mode="replace")
    expected = orv.get_data()
    seen = []
    with pytest.warns(RuntimeWarning) as caught:
        orv.send_data(pa.RecordBatchReader.from_batches(
            batches[0].schema, producer(batches, temp_folder, seen)), mode="replace")
    assert {w.filename for w in caught} == {__file__}  # the caller's line, not the package's
    pd.testing.assert_frame_equal(orv.get_data(), expected)
    assert expected["dictionary"].tolist() == ["b", None, "c"]
    # A file while the stream was read (after its first batch) when it went through one; none
    # left.
    assert [len(files) for files in seen] == ([0, 0] if memory is None else [0, 1])
    assert os.listdir(temp_folder) == []


def test_a_stream_through_a_file_goes_batch_by_batch_whatever_its_length(peer, handle,
                                                                          temp_folder,
                                                                          monkeypatch):
    monkeypatch.setattr(_spill, "_MEMORY_BYTES", 0)
    monkeypatch.setattr(_spill, "_SLICE_ROWS", 2)
    handle.send_data(pa.table({"x": np.arange(5.0)}).to_reader())
    commands = peer.commands[1:]
    assert [c.name for c in commands] == (["BeginModifyTable", "AddColumn"]
                                          + ["WriteValuesToColumn"] * 3 + ["EndModifyTable"])
    assert [(c.param["StartIndex"], c.data["x"]) for c in commands[2:5]] == [
        (0, [0.0, 1.0]), (2, [2.0, 3.0]), (4, [4.0])]
    assert os.listdir(temp_folder) == []


def test_a_duckdb_relation_is_counted_through_a_file(orv, temp_folder, monkeypatch):
    duckdb = pytest.importorskip("duckdb")
    monkeypatch.setattr(_spill, "_MEMORY_BYTES", 0)
    made = []
    make = tempfile.mkstemp
    monkeypatch.setattr(tempfile, "mkstemp", lambda **kw: made.append(make(**kw)) or made[-1])
    # Its len() would run the query once more only to count it.
    relation = duckdb.connect().sql("SELECT range * 0.5 AS x, 'r' || range AS s FROM range(3)")
    orv.send_data(relation)
    assert orv.get_data().to_dict("list") == {"x": [0.0, 0.5, 1.0], "s": ["r0", "r1", "r2"]}
    assert len(made) == 1 and os.listdir(temp_folder) == []


@pytest.mark.parametrize("failure", [ValueError("the producer broke"), KeyboardInterrupt()],
                         ids=["error", "Ctrl-C"])
def test_a_producer_that_fails_midway_fails_as_before_and_leaves_no_file(
        peer, handle, temp_folder, monkeypatch, failure):
    monkeypatch.setattr(_spill, "_MEMORY_BYTES", 0)
    batches = pa.table({"x": [1.0, 2.0, 3.0]}).to_batches(max_chunksize=1)
    failures = []
    for send in (raduviroda.send_data, raduviroda.OrvPy.OrvPy.send_data):
        seen = []
        with pytest.raises(BaseException) as caught:
            send(handle, pa.RecordBatchReader.from_batches(
                batches[0].schema, producer(batches, temp_folder, seen, failure)))
        failures.append((caught.type, str(caught.value)))
    # The module function gathers in memory, the method through a file; both say the same.
    assert failures[0] == failures[1] and "reading the Arrow stream failed" in failures[0][1]
    assert seen[-1] != [] and os.listdir(temp_folder) == []
    assert [c.name for c in peer.commands[1:]] == []


def test_a_refused_column_or_a_lost_connection_leaves_no_file(peer, handle, temp_folder,
                                                               monkeypatch):
    monkeypatch.setattr(_spill, "_MEMORY_BYTES", 0)
    schema = pa.schema({"ok": pa.float64(), "blob": pa.binary()})
    seen = []
    with pytest.raises(ValueError, match="'blob' has Arrow type binary"):
        handle.send_data(pa.RecordBatchReader.from_batches(schema, producer([], temp_folder, seen)))
    assert seen == [] and [c.name for c in peer.commands[1:]] == []

    peer.script("AddColumn", Close())
    batches = pa.table({"x": [1.0, 2.0]}).to_batches(max_chunksize=1)
    with pytest.raises(raduviroda.ConnectionFailed):
        handle.send_data(pa.RecordBatchReader.from_batches(
            batches[0].schema, producer(batches, temp_folder, seen)))
    assert seen[-1] != [] and os.listdir(temp_folder) == []


def test_ctrl_c_while_the_file_is_sent_leaves_no_file(peer, handle, temp_folder, monkeypatch):
    monkeypatch.setattr(_spill, "_MEMORY_BYTES", 0)
    # A process started in the background may ignore SIGINT; interrupt_main() then does nothing.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    peer.script("WriteValuesToColumn", NoReply())

    def press_ctrl_c():
        # The handshake, the begin, the column and its first values: the upload waits for the
        # reply to those, which never comes.
        peer.wait_for_commands(4, timeout=10)
        _thread.interrupt_main()

    pressing = threading.Thread(target=press_ctrl_c)
    pressing.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            handle.send_data(pa.table({"x": [1.0, 2.0]}).to_reader())
    finally:
        pressing.join(10)
        signal.signal(signal.SIGINT, previous)
    assert peer.commands[3].name == "WriteValuesToColumn" and os.listdir(temp_folder) == []


def fill_the_disk(folder):
    """Files of the process may not grow beyond 64 KiB (a disk that is full); POSIX only."""
    resource = pytest.importorskip("resource")
    import signal

    if not hasattr(signal, "SIGXFSZ"):  # pragma: no cover
        pytest.skip("no file size limit here")
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, limits[1]))
    return lambda: (resource.setrlimit(resource.RLIMIT_FSIZE, limits),
                    signal.signal(signal.SIGXFSZ, handler))


@pytest.mark.parametrize("trouble", ["no folder", "full disk"])
def test_a_temp_folder_that_takes_no_file_is_a_clear_error(peer, handle, temp_folder,
                                                          monkeypatch, trouble):
    monkeypatch.setattr(_spill, "_MEMORY_BYTES", 0)
    if trouble == "no folder":
        monkeypatch.setattr(tempfile, "tempdir", str(temp_folder / "gone"))
    batches = [pa.record_batch({"x": np.arange(8192.0)})] * 4  # 256 KiB
    undo = fill_the_disk(temp_folder) if trouble == "full disk" else lambda: None
    try:
        with pytest.raises(raduviroda.InvalidTable, match="temporary file") as caught:
            handle.send_data(pa.RecordBatchReader.from_batches(batches[0].schema, batches))
    finally:
        undo()
    assert isinstance(caught.value.__cause__, OSError)
    assert os.listdir(temp_folder) == [] and [c.name for c in peer.commands[1:]] == []
