"""A long run of real clients against one emulator while a hostile process floods it and
client processes are killed: values, session files, memory, descriptors and hangs are checked
throughout.

    python benchmarks/soak.py                      # 30 minutes, 4 clients, 2,000 flood connections
    python benchmarks/soak.py --duration 300 --flood-connections 200 --json soak.json
    python benchmarks/soak.py --short              # about 25 s with small numbers (the CI test)

One emulator runs with 1,024 descriptors, as on an ordinary desktop. Client processes
(`soak.py client`, each with its own handle from `raduviroda.connect`) loop over: sending a
table and reading it back, reading whatever table is there, named selections and the Focus,
saving a session and loading it back, and clicking their own toolbar button. Every table
carries a marker column from which its whole content is generated again, so any reader can
check a table value for value without having sent it. Writers hold the table lock (served by
the soak) exclusively, selection and session work holds it shared, plain reads take none.

Meanwhile a hostile process (tests/python/support/attacker.py churn: another user when this
runs as root, else a program that does not know the secret) holds many connections at the
command port and keeps replacing those that close, with forged frames; and every so often a
client other than slot 0 is killed with SIGKILL and replaced. Slot 0 lives through the whole
run, so that a client's memory is watched over all of it.

The run has three phases: quiet (warm-up), flood, quiet again (the flood's connections must
be given back). Exit status 0 when every check passed, 1 otherwise.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import ctypes
import faulthandler
import gc
import hashlib
import io
import json
import math
import os
import queue
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Iterator

import numpy as np
import pandas as pd

try:
    import raduviroda
except ModuleNotFoundError:  # not installed and not on PYTHONPATH: the working tree's package
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import raduviroda
import raduviroda.emulator

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_PEERS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, TEST_PEERS)
from support.scripted_peer import FrameError, dial, encode_frame, read_frame, secret_path  # noqa: E402

ATTACKER = os.path.join(TEST_PEERS, "support", "attacker.py")
MiB = 1 << 20
PIPE_BUF = 4096  # a report line at most this long reaches the pipe whole, never interleaved

# --- tables: made from a marker, compared value for value -------------------------------------

MARKER = "soak marker"
TEXTS = ["", "ü", "Größe", "日本語", "🙂", "naïve café", 'a"b\\c', "line\nbreak\ttab", "\x01",
         "e\u0301", "Ω≈ç√", "x" * 300, "👩\u200d👩\u200d👧", "\u202eRTL", "null", "NaN"]
NAMES = ["wert", "Größe ü", "温度", "naïve café", "emoji 🙂", "a b", "x", "NaN", "null", '"q"']
KINDS = ["float", "int", "text", "bool", "nullable bool", "date", "wide date"]
FIRST_SECOND, LAST_SECOND = -62135596800, 253402300799  # 0001-01-01 and 9999-12-31 23:59:59
NS_FIRST, NS_LAST = -9214560000, 9214560000  # 1678 to 2261: nanoseconds hold these


def table_for(marker: str, max_rows: int) -> pd.DataFrame:
    """The table that `marker` stands for: the same for every process that asks."""
    rng = np.random.default_rng(list(hashlib.sha256(marker.encode()).digest()))
    rows = int(min(max_rows, max(1, round(math.exp(rng.uniform(0, math.log(max_rows)))))))
    columns: dict[str, Any] = {}
    for index in range(int(rng.integers(1, 7))):
        kind = KINDS[int(rng.integers(len(KINDS)))]
        name = f"{NAMES[int(rng.integers(len(NAMES)))]} {index}"
        columns[name] = _column(rng, kind, rows)
    names = list(columns)
    names.insert(int(rng.integers(len(names) + 1)), MARKER)
    columns[MARKER] = [marker] * rows
    return pd.DataFrame({name: columns[name] for name in names})


def _column(rng: np.random.Generator, kind: str, rows: int) -> Any:
    missing = rng.random(rows) < rng.uniform(0, 0.3)
    if kind == "float":
        values = rng.standard_normal(rows) * np.power(10.0, rng.integers(-300, 301, rows))
        special = np.array([-0.0, 0.0, 5e-324, 1.7976931348623157e308, -2.2250738585072014e-308,
                            2.0**53, 0.1, 1 / 3])
        chosen = rng.random(rows) < 0.1
        values[chosen] = special[rng.integers(len(special), size=int(chosen.sum()))]
        values[missing] = np.nan
        return values
    if kind == "int":
        return rng.integers(-(2**53), 2**53 + 1, rows, dtype=np.int64)
    if kind == "text":
        values = []
        for row in range(rows):
            if missing[row]:
                values.append(None)
            elif rng.random() < 0.5:
                values.append(TEXTS[int(rng.integers(len(TEXTS)))])
            else:
                low, high = (0x1F300, 0x1F650) if rng.random() < 0.2 else (0x20, 0x2FFF)
                values.append("".join(map(chr, rng.integers(low, high, int(rng.integers(1, 12))))))
        return pd.Series(values, dtype=object)
    if kind == "bool":
        return rng.random(rows) < 0.5
    if kind == "nullable bool":
        return pd.arrays.BooleanArray(rng.random(rows) < 0.5, missing)
    first, last = (FIRST_SECOND, LAST_SECOND) if kind == "wide date" else (NS_FIRST, NS_LAST)
    seconds = rng.integers(first, last + 1, rows).astype("datetime64[s]")
    seconds[missing] = np.datetime64("NaT")
    return seconds if kind == "wide date" else seconds.astype("datetime64[ns]")


@dataclass
class Column:
    name: str
    type: str
    values: Any  # float64 array (Float), int64 seconds (Date), else a list


def _missing(value: Any) -> bool:
    return value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value))


def canonical(frame: pd.DataFrame) -> list[Column]:
    """A table as the application keeps it: numbers as float64, dates as whole seconds (NaT as
    the int64 minimum), booleans and text as lists with None for missing values."""
    columns = []
    for position, name in enumerate(frame.columns):
        series = frame.iloc[:, position]
        dtype = series.dtype
        if pd.api.types.is_bool_dtype(dtype):
            values = [None if _missing(v) else bool(v) for v in series.tolist()]
            columns.append(Column(name, "Bool", values))
        elif pd.api.types.is_datetime64_any_dtype(dtype):
            seconds = series.to_numpy().astype("datetime64[s]").view(np.int64)
            columns.append(Column(name, "Date", seconds))
        elif pd.api.types.is_numeric_dtype(dtype):
            columns.append(Column(name, "Float", series.to_numpy(np.float64, na_value=np.nan)))
        else:
            # Anything but text or a missing value stays itself, so that it differs.
            values = [v if isinstance(v, str) else None if _missing(v) else ("not text", v)
                      for v in series.tolist()]
            columns.append(Column(name, "String", values))
    return columns


def canonical_from_session(columns: list[dict]) -> list[Column]:
    """The table of a session file (GetData's column form) in the same canonical form."""
    result = []
    for column in columns:
        name, kind, data = column["name"], column["type"], column["data"]
        if kind == "Float":
            values = np.array([np.nan if v is None else float(v) for v in data], np.float64)
        elif kind == "Date":
            values = np.array(["NaT" if v is None else v for v in data],
                              "datetime64[s]").view(np.int64)
        else:
            values = list(data)
        result.append(Column(name, kind, values))
    return result


def subset(columns: list[Column], marks: list[bool]) -> list[Column]:
    """The records marked True."""
    chosen = np.array(marks, bool)
    return [Column(c.name, c.type, c.values[chosen] if isinstance(c.values, np.ndarray)
                   else [v for v, keep in zip(c.values, marks) if keep]) for c in columns]


def difference(expected: list[Column], actual: list[Column]) -> str | None:
    """The first way `actual` differs from `expected`, or None. Floats are compared bit for
    bit (so -0.0 is not 0.0), NaN with NaN."""
    names = [c.name for c in expected], [c.name for c in actual]
    if names[0] != names[1]:
        return f"columns {names[1]!r}, sent {names[0]!r}"
    for want, got in zip(expected, actual):
        where = f"column {want.name!r}"
        if want.type != got.type:
            return f"{where}: type {got.type}, sent {want.type}"
        if len(want.values) != len(got.values):
            return f"{where}: {len(got.values)} rows, sent {len(want.values)}"
        if want.type == "Float":
            a, b = want.values, got.values
            gap_a, gap_b = np.isnan(a), np.isnan(b)
            wrong = (gap_a != gap_b) | (~gap_a & ~gap_b & (a.view(np.uint64) != b.view(np.uint64)))
        elif want.type == "Date":
            wrong = want.values != got.values
        else:
            wrong = np.array([x != y or type(x) is not type(y)
                              for x, y in zip(want.values, got.values)], bool)
        if wrong.any():
            row = int(np.argmax(wrong))
            return f"{where}, row {row}: {got.values[row]!r}, sent {want.values[row]!r}"
    return None


def marker_of(columns: list[Column]) -> str | None:
    for column in columns:
        if column.name == MARKER and len(column.values) and isinstance(column.values[0], str):
            return column.values[0]
    return None


class Tables:
    """Expected tables by marker; the last few are kept, since readers meet them again."""

    def __init__(self, max_rows: int) -> None:
        self.max_rows = max_rows
        self._kept: collections.OrderedDict[str, list[Column]] = collections.OrderedDict()

    def expected(self, marker: str) -> list[Column]:
        if marker not in self._kept:
            self._kept[marker] = canonical(table_for(marker, self.max_rows))
            while len(self._kept) > 16:
                self._kept.popitem(last=False)
        self._kept.move_to_end(marker)
        return self._kept[marker]

    def clear(self) -> None:
        self._kept.clear()


def session_file_problems(path: str, tables: Tables) -> tuple[str | None, dict, list[str]]:
    """The marker of the table a session file holds, the file's content, and what is wrong
    with it: not JSON, not a session, a table other than its marker's, record marks that do not
    fit the table."""
    try:
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
    except (OSError, ValueError) as error:
        return None, {}, [f"{os.path.basename(path)} cannot be read: {error}"]
    problems = []
    try:
        if document["Format"] != "orvalith-emulator-session" or document["Mode"] != "Embedded":
            problems.append(f"format {document['Format']!r}, mode {document['Mode']!r}")
        table = document["Table"]
        actual = canonical_from_session(table["Columns"])
        marker = marker_of(actual)
        if marker is None:
            return None, document, [*problems, "its table has no marker"]
        found = difference(tables.expected(marker), actual)
        if found:
            problems.append(f"table {marker}: {found}")
        rows = table["Rows"]
        marks = {"Focus": document["Focus"]["Records"], "Filter": document["Filter"]}
        marks.update({f"condition {c['Name']!r}": c["Records"] for c in document["Conditions"]})
        for what, records in marks.items():
            if len(records) != rows or set(records) - {"0", "1"}:
                problems.append(f"{what}: {len(records)} marks for {rows} rows")
    except (KeyError, TypeError, ValueError, IndexError) as error:
        return None, document, [*problems, f"not a whole session: {error!r}"]
    return marker, document, [f"{os.path.basename(path)}: {p}" for p in problems]


# --- the table lock ---------------------------------------------------------------------------

class TableLock:
    """A readers-writer lock for the client processes, served by the soak over a Unix socket,
    first come first served. A client that dies keeps what it held until the soak lets go of
    it: its last command may still be running in the emulator, and would land in the next
    writer's table. (A lock of the kernel's would be given up at the death itself.)

    Lines: "H <pid>" once, then "S" (shared) or "X" (exclusive), answered "G" when granted,
    and "U", which gives up what the connection holds and is answered "R"."""

    class Member:
        def __init__(self, pid: int) -> None:
            self.pid = pid
            self.dead = False

    def __init__(self, path: str) -> None:
        self.changed = threading.Condition()
        self.members: dict[int, TableLock.Member] = {}  # the live connection of each pid
        self.holders: dict[TableLock.Member, str] = {}
        self.waiting: list[tuple[TableLock.Member, str]] = []  # in order of arrival
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _grantable(self, request: tuple[Member, str]) -> bool:
        member, mode = request
        if member.dead:
            return True  # to be dropped
        before = self.waiting[:self.waiting.index(request)]
        if mode == "X":
            return not before and not self.holders
        return (all(other == "S" for _, other in before)
                and all(held == "S" for held in self.holders.values()))

    def _serve(self, connection: socket.socket) -> None:
        # A client killed in mid-line resets its connection: that ends it like any end.
        with connection, connection.makefile("rb") as lines, contextlib.suppress(OSError):
            hello = lines.readline().split()
            if len(hello) != 2 or hello[0] != b"H":
                return
            member = TableLock.Member(int(hello[1]))
            with self.changed:
                self.members[member.pid] = member
            for line in lines:
                word = line.strip().decode()
                with self.changed:
                    if member.dead:
                        return
                    if word in ("S", "X"):
                        request = (member, word)
                        self.waiting.append(request)
                        self.changed.wait_for(lambda request=request: self._grantable(request))
                        self.waiting.remove(request)
                        if member.dead:
                            return
                        self.holders[member] = word
                        answer = b"G\n"
                    elif word == "U":
                        self.holders.pop(member, None)
                        answer = b"R\n"
                    else:
                        return
                    self.changed.notify_all()
                connection.sendall(answer)

    def mark_dead(self, pid: int) -> str | None:
        """A client is gone: what it waited for is dropped, what it held stays held. Returns
        "S", "X" or None: what it held."""
        with self.changed:
            member = self.members.pop(pid, None)
            if member is None:
                return None
            member.dead = True
            self.changed.notify_all()
            return self.holders.get(member)

    def forget(self, pid: int) -> None:
        """Gives up what a dead client held."""
        with self.changed:
            for member in [m for m in self.holders if m.pid == pid and m.dead]:
                del self.holders[member]
            self.changed.notify_all()

    def close(self) -> None:
        self.listener.close()


class TableLockClient:
    def __init__(self, path: str) -> None:
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(f"H {os.getpid()}\n".encode())
        self.lines = self.sock.makefile("rb")
        self.asked = False  # a request was sent that no "U" has ended yet

    def _until(self, answer: bytes) -> None:
        # Answers come in the order of the requests; one of an interrupted request may come
        # first.
        while True:
            line = self.lines.readline()
            if not line:
                raise ConnectionError("the soak's lock service is gone")
            if line == answer:
                return

    def acquire(self, exclusive: bool) -> None:
        self.asked = True
        self.sock.sendall(b"X\n" if exclusive else b"S\n")
        self._until(b"G\n")

    def release(self) -> None:
        self.sock.sendall(b"U\n")
        self._until(b"R\n")
        self.asked = False


# --- the client process -----------------------------------------------------------------------

class CheckFailed(Exception):
    """What was read back is not what was sent."""


class OpTimeout(Exception):
    """An operation ran past its bound."""


class Client:
    """One client process: a handle of its own to the emulator, a toolbar button of its own,
    and the loop of operations. Each operation is reported as one line on the report pipe."""

    OPERATIONS = {"write": 2, "read": 3, "selection": 2, "session": 1, "click": 2}

    def __init__(self, options: argparse.Namespace) -> None:
        self.slot, self.pid = options.slot, os.getpid()
        self.options = options
        self.report = options.report_fd
        self.rng = random.Random(f"{options.seed}/{self.slot}/{self.pid}")
        self.tables = Tables(options.max_rows)
        self.sequence = 0
        self.stopping = threading.Event()
        self.table_lock = TableLockClient(os.path.join(options.workdir, "lock"))
        self.sessions = os.path.join(options.workdir, "sessions")
        self.clicks = 0
        self.clicks_asked = 0
        self.strange_clicks: list[Any] = []
        self.clicked = threading.Condition()
        self.label = f"soak {self.slot}.{self.pid} ⚙"
        self.probes = 0
        self.bound_ran_out = False

    def emit(self, event: str, **fields: Any) -> None:
        line = {"ev": event, "slot": self.slot, "pid": self.pid, "t": time.monotonic(), **fields}
        if "error" in line:
            line["error"] = str(line["error"])[:1500]
        os.write(self.report, (json.dumps(line) + "\n").encode()[:PIPE_BUF])

    @contextlib.contextmanager
    def bound(self, seconds: float) -> Iterator[None]:
        """Ends what runs inside after `seconds`: waits for replies and for locks check for
        signals, and the handler raises."""
        self.bound_ran_out = False

        def ran_out(*_: Any) -> None:
            self.bound_ran_out = True
            raise OpTimeout(f"still running after {seconds:.0f} s")

        signal.signal(signal.SIGALRM, ran_out)
        signal.setitimer(signal.ITIMER_REAL, seconds)
        try:
            yield
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)

    @contextlib.contextmanager
    def locked(self, exclusive: bool) -> Iterator[None]:
        self.table_lock.acquire(exclusive)
        try:
            yield
        finally:
            self.table_lock.release()

    def unlock(self) -> None:
        """After a failed operation: the bound may have run out while the lock was asked for
        or given back. Bounded, since it runs outside the operation's bound."""
        if self.table_lock.asked:
            with self.bound(self.options.op_timeout):
                self.table_lock.release()

    def check(self, what: str, expected: list[Column], actual: list[Column]) -> None:
        found = difference(expected, actual)
        if found:
            raise CheckFailed(f"{what}: {found}")

    def marks(self, rows: int) -> list[bool]:
        share = self.rng.random()
        marks = [self.rng.random() < share for _ in range(rows)]
        marks[self.rng.randrange(rows)] = True  # a selection of nothing reads back no marker
        return marks

    def new_marker(self) -> str:
        self.sequence += 1
        return f"{self.slot}.{self.pid}.{self.sequence}"

    def table_here(self) -> tuple[str, list[Column]]:
        """The emulator's table, checked against its marker."""
        back = canonical(self.handle.get_data())
        marker = marker_of(back)
        if marker is None:
            raise CheckFailed(f"the table has no marker: columns {[c.name for c in back]}")
        self.check(f"table {marker}", self.tables.expected(marker), back)
        return marker, back

    # The operations ----------------------------------------------------------------------

    def write(self) -> None:
        marker = self.new_marker()
        frame = table_for(marker, self.options.max_rows)
        expected = self.tables.expected(marker)
        rows = len(frame)
        with self.locked(exclusive=True):
            with warnings.catch_warnings(record=True) as warned:
                warnings.simplefilter("always")
                self.handle.send_data(frame, mode="replace")
            if warned:
                raise CheckFailed(f"send_data warned: {warned[0].message}")
            self.check(f"table {marker} read back", expected, canonical(self.handle.get_data()))
            focus = self.marks(rows)
            self.handle.set_selection(focus, f"Focus of {marker} ü")
            if self.handle.get_selection() != focus:
                raise CheckFailed(f"the Focus of table {marker} read back differs")
            self.check(f"Focus of table {marker}", subset(expected, focus),
                       canonical(self.handle.get_data(limitToFocus=True)))

    def read(self) -> None:
        self.table_here()

    def selection(self) -> None:
        name = f"soak {self.slot}.{self.pid} Auswahl ü{self.sequence % 3}"
        self.sequence += 1
        with self.locked(exclusive=False):
            rows = self.handle.send_command("RowCount")
            marks = self.marks(rows)
            self.handle.set_selection(marks, "named by the soak", name=name)
            if self.handle.get_selection(name) != marks:
                raise CheckFailed(f"selection {name!r} read back differs")
            chosen = canonical(self.handle.get_data(selectionName=name))
        marker = marker_of(chosen)
        if marker is None:
            raise CheckFailed(f"the records of selection {name!r} carry no marker")
        self.check(f"selection {name!r} of table {marker}",
                   subset(self.tables.expected(marker), marks), chosen)

    def session(self) -> None:
        self.sequence += 1
        path = os.path.join(self.sessions, f"{self.slot}-{self.pid}-{self.sequence % 3}.session")
        name = f"soak {self.slot}.{self.pid} kept"
        with self.locked(exclusive=False):
            rows = self.handle.send_command("RowCount")
            marks = self.marks(rows)
            self.handle.set_selection(marks, "kept in a session", name=name)
            marker, _ = self.table_here()
            self.handle.save_session(path, "Embedded")
        saved, document, problems = session_file_problems(path, self.tables)
        if problems:
            raise CheckFailed("; ".join(problems))
        if saved != marker:
            raise CheckFailed(f"{path} holds table {saved}, saved while {marker} was loaded")
        kept = {c["Name"]: c["Records"] for c in document["Conditions"]}
        if kept.get(name) != "".join("1" if m else "0" for m in marks):
            raise CheckFailed(f"{path}: condition {name!r} is not the one set")
        focus = [mark == "1" for mark in document["Focus"]["Records"]]
        with self.locked(exclusive=True):
            self.handle.load_session(path, self.rng.choice(["auto", "fromEmbedded"]))
            loaded, _ = self.table_here()
            if loaded != marker:
                raise CheckFailed(f"loading {path} gave table {loaded}, not {marker}")
            if self.handle.get_selection(name) != marks:
                raise CheckFailed(f"loading {path} did not restore {name!r}")
            if self.handle.get_selection() != focus:
                raise CheckFailed(f"loading {path} did not restore its Focus")

    def on_click(self, slot: int, pid: int) -> None:
        with self.clicked:
            if (slot, pid) != (self.slot, self.pid):
                self.strange_clicks.append((slot, pid))
            self.clicks += 1
            self.clicked.notify_all()

    def click(self) -> None:
        with self.clicked:
            if self.clicks != self.clicks_asked or self.strange_clicks:
                raise CheckFailed(f"{self.clicks} clicks arrived for {self.clicks_asked} asked, "
                                  f"arguments {self.strange_clicks[:3]}")
        times = self.rng.randint(1, 20)
        answer = self.handle.send_command("ClickToolbarButton", self.label, times=times)
        if answer != times:
            raise CheckFailed(f"ClickToolbarButton answered {answer!r} for {times} clicks")
        self.clicks_asked += times
        with self.clicked:
            if not self.clicked.wait_for(lambda: self.clicks >= self.clicks_asked,
                                         self.options.op_timeout / 2):
                raise CheckFailed(f"{self.clicks} of {self.clicks_asked} clicks arrived")

    # The loop ----------------------------------------------------------------------------

    def connect(self) -> None:
        deadline = time.monotonic() + self.options.op_timeout
        while True:
            try:
                with self.bound(max(1.0, deadline - time.monotonic())):
                    self.handle = raduviroda.connect("127.0.0.1", self.options.port)
                    self.handle.add_toolbar_button(self.on_click, (self.slot, self.pid),
                                                   label=self.label, icon="gtk-ok",
                                                   tooltip="counts its clicks: ✓")
                return
            except Exception as error:
                if time.monotonic() >= deadline or isinstance(error, OpTimeout):
                    raise
                self.emit("retry", op="connect", error=repr(error))
                time.sleep(0.5)

    def run(self) -> int:
        threading.Thread(target=self._watch_stdin, daemon=True).start()
        started = time.monotonic()
        try:
            self.connect()
        except Exception as error:
            self.emit("fail", op="connect", kind="error", error=repr(error))
            return 3
        self.emit("ready", ms=(time.monotonic() - started) * 1000)
        names, weights = list(self.OPERATIONS), list(self.OPERATIONS.values())
        while not self.stopping.is_set():
            operation = self.rng.choices(names, weights)[0]
            began = time.monotonic()
            try:
                with self.bound(self.options.op_timeout):
                    getattr(self, operation)()
                self.emit("op", op=operation, ms=(time.monotonic() - began) * 1000)
            except CheckFailed as error:
                self.emit("fail", op=operation, kind="check", error=error)
            except BaseException as error:
                self.unlock()
                # A bound that ran out may surface as another error (a native call that was
                # interrupted raises its own).
                if self.bound_ran_out or isinstance(error, OpTimeout):
                    self.emit("fail", op=operation, kind="timeout",
                              error=f"{operation} still ran after {self.options.op_timeout} s")
                elif isinstance(error, Exception):
                    cause = error.__cause__ or error.__context__
                    self.emit("fail", op=operation, kind="error",
                              error=f"{error!r}" + (f" from {cause!r}" if cause else ""))
                else:
                    raise
            self.probe()
        return 0

    def probe(self) -> None:
        """A small command, timed: its latency with and without the flood."""
        began = time.monotonic()
        try:
            with self.bound(self.options.op_timeout):
                self.handle.get_columns()
            self.emit("probe", ms=(time.monotonic() - began) * 1000)
        except BaseException as error:
            if not isinstance(error, Exception):
                raise
            self.emit("fail", op="probe", kind="timeout" if self.bound_ran_out else "error",
                      error=repr(error))
        self.probes += 1
        if self.probes % 50 == 0:
            self.count_blocks()

    def count_blocks(self) -> None:
        """Python's allocated blocks with nothing of the last operation left: the resident
        size also grows as the allocator's pieces scatter, these only when objects are kept."""
        self.tables.clear()
        gc.collect()
        self.emit("blocks", blocks=sys.getallocatedblocks())

    def _watch_stdin(self) -> None:
        # The soak ends a client by closing its standard input; so does the soak's death.
        while sys.stdin.buffer.read(1024):
            pass
        self.stopping.set()


def die_with_parent() -> None:
    """Linux: this process is killed when the process that started it ends."""
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def client_main(options: argparse.Namespace) -> int:
    die_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the soak ends its clients itself
    faulthandler.enable()
    faulthandler.register(signal.SIGUSR1, all_threads=True)  # the watchdog's stack dump
    return Client(options).run()


# --- the soak: processes, sampling, flood, kills ----------------------------------------------

@dataclass
class Sample:
    t: float
    rss: int
    fds: int
    sockets: int
    threads: int


@dataclass
class Peer:
    """A long-lived process whose memory, descriptors and threads are sampled from /proc."""

    label: str
    pid: int
    started: float
    samples: list[Sample] = field(default_factory=list)
    blocks: list[tuple[float, int]] = field(default_factory=list)  # a client's, at rest

    def sample(self, now: float) -> None:
        try:
            with open(f"/proc/{self.pid}/statm") as statm:
                rss = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
            with open(f"/proc/{self.pid}/status") as status:
                threads = int(next(line for line in status if line.startswith("Threads:"))
                              .split()[1])
            sockets = fds = 0
            for fd in os.listdir(f"/proc/{self.pid}/fd"):
                fds += 1
                with contextlib.suppress(OSError):
                    sockets += os.readlink(f"/proc/{self.pid}/fd/{fd}").startswith("socket:")
        except (OSError, StopIteration):
            return  # gone between two looks
        self.samples.append(Sample(now, rss, fds, sockets, threads))


@dataclass
class ClientProcess:
    slot: int
    process: subprocess.Popen
    peer: Peer
    last_progress: float
    ready: bool = False
    connection_closed_s: float | None = None  # after its death, when the emulator let go
    ended: float | None = None


def percentile(values: list[float], share: float) -> float | None:
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def growth(points: list[tuple[float, float]], start: float, end: float
           ) -> tuple[float, float] | None:
    """(median of the last third - median of the first third, the first third's median) of
    the (time, value) points in [start, end]; None with fewer than 6 of them."""
    window = [value for t, value in points if start <= t <= end]
    if len(window) < 6:
        return None
    third = len(window) // 3
    first = statistics.median(window[:third])
    return statistics.median(window[-third:]) - first, first


def tenths(values: list[float]) -> list[list[float]]:
    """`values` in ten consecutive parts (fewer when there are fewer values)."""
    parts = min(10, len(values))
    return [values[len(values) * i // parts:len(values) * (i + 1) // parts] for i in range(parts)]


def tcp_connections() -> list[tuple[int, int, int]]:
    """(local port, remote port, inode) of every IPv4 TCP socket on the machine."""
    found = []
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            found.append((int(fields[1].rpartition(":")[2], 16),
                          int(fields[2].rpartition(":")[2], 16), int(fields[9])))
    return found


def socket_inodes(pid: int) -> set[int]:
    inodes = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(int(target[8:-1]))
    return inodes


class Soak:
    def __init__(self, options: argparse.Namespace) -> None:
        self.options = options
        self.rng = random.Random(options.seed)
        self.keep_workdir = options.workdir is not None
        self.workdir = options.workdir or tempfile.mkdtemp(prefix="raduviroda-soak-")
        os.makedirs(os.path.join(self.workdir, "sessions"), exist_ok=True)
        self.table_lock = TableLock(os.path.join(self.workdir, "lock"))
        self.tables = Tables(options.max_rows)
        self.events: queue.Queue = queue.Queue()
        self.clients: dict[int, ClientProcess] = {}
        self.peers: dict[int, Peer] = {}  # clients', by pid
        self.retired: list[ClientProcess] = []
        self.operations: collections.Counter = collections.Counter()
        self.failures: collections.Counter = collections.Counter()
        self.failure_details: list[dict] = []
        self.successes: dict[int, list[float]] = collections.defaultdict(list)  # by pid
        # by pid: (time, operation, kind, error)
        self.failed_at: dict[int, list[tuple]] = collections.defaultdict(list)
        self.connects: list[tuple[float, float]] = []  # (time, ms) of each client's connect
        self.probes: list[tuple[float, float]] = []
        self.raw_probes: list[tuple[float, float]] = []
        self.kills: list[dict] = []
        self.unexpected_exits = 0
        self.stalls = 0
        self.checks: list[dict] = []
        self.emulator: subprocess.Popen | None = None
        self.attacker: subprocess.Popen | None = None
        self.attacker_status: dict = {}
        self.attacker_result: dict | None = None
        self.attacker_identity = ""
        self.fence: Any = None
        self.phases: dict[str, float] = {}
        self.drained_after: float | None = None
        self.report_read, self.report_write = os.pipe()

    # Processes ----------------------------------------------------------------------------

    def start_emulator(self) -> None:
        limit = self.options.emulator_descriptors

        def as_on_a_desktop() -> None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            die_with_parent()

        log = open(os.path.join(self.workdir, "emulator.stderr"), "wb")
        # Started before any thread of ours exists: preexec_fn is safe only then.
        self.emulator = subprocess.Popen(
            [raduviroda.emulator.emulator_path(), "--log",
             os.path.join(self.workdir, "emulator.log")],
            stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, text=True,
            preexec_fn=as_on_a_desktop, start_new_session=True,
            env=dict(os.environ, PROGRAMDATA=self.workdir))
        line = self.emulator.stdout.readline()
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not found:
            raise RuntimeError(f"the emulator did not start: {line!r}")
        self.port = int(found.group(1))
        threading.Thread(target=self._drain, args=(self.emulator.stdout,), daemon=True).start()
        self.emulator_peer = Peer("emulator", self.emulator.pid, time.monotonic())
        # One connection of our own, made before the flood: the fence's and the raw probe's.
        self.fence = dial(self.port, timeout=30)

    @staticmethod
    def _drain(stream: Any) -> None:
        for _ in stream:
            pass

    def emulator_info(self) -> bool:
        """GetEmulatorInfo on the soak's own connection: a command behind everything the
        emulator received before it. Its latency is the raw probe; a failure fails the run."""
        command = {"JsonCommand": [{"Name": "GetEmulatorInfo"}, {"Param": {"MessageID": "1"}},
                                   {"Data": {}}]}
        began = time.monotonic()
        try:
            self.fence.sendall(encode_frame("JsonNetworkCommand", json.dumps(command)))
            reply = read_frame(self.fence)
            if reply is None or not reply.json()["JsonCommand"][1]["Param"]["Success"]:
                raise ValueError(f"the reply was {reply!r}")
        except (OSError, ValueError, KeyError, IndexError, FrameError) as error:
            self.fail_check("no hangs", f"GetEmulatorInfo on the soak's own connection: "
                            f"{error!r}")
            return False
        self.raw_probes.append((began, (time.monotonic() - began) * 1000))
        return True

    def start_client(self, slot: int) -> None:
        log = open(os.path.join(self.workdir, f"client-{slot}.log"), "ab")
        o = self.options
        process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "client", "--slot", str(slot),
             "--port", str(self.port), "--workdir", self.workdir,
             "--report-fd", str(self.report_write), "--max-rows", str(o.max_rows),
             "--op-timeout", str(o.op_timeout), "--seed", str(o.seed)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log,
            pass_fds=(self.report_write,), start_new_session=True)
        log.close()
        now = time.monotonic()
        peer = Peer(f"client {slot}", process.pid, now)
        self.peers[process.pid] = peer
        self.clients[slot] = ClientProcess(slot, process, peer, now)

    def start_flood(self) -> None:
        o = self.options
        command = [sys.executable, ATTACKER, "churn"]
        if os.geteuid() == 0 and shutil.which("setpriv"):
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                       *command, f"file:{secret_path()}"]
            self.attacker_identity = "another user (nobody)"
        else:
            command.append("guess")
            self.attacker_identity = "a program of this user without the secret"
        seconds = self.phases["flood_end"] - time.monotonic() + 60  # SIGTERM ends it sooner
        command += [str(self.port), str(o.flood_connections), f"{seconds:.0f}",
                    str(o.flood_rate)]
        self.attacker = subprocess.Popen(
            command, stdout=subprocess.PIPE, text=True, cwd="/", start_new_session=True,
            stderr=open(os.path.join(self.workdir, "attacker.stderr"), "wb"),
            stdin=subprocess.DEVNULL)
        threading.Thread(target=self._read_attacker, daemon=True).start()

    def _read_attacker(self) -> None:
        for line in self.attacker.stdout:
            with contextlib.suppress(ValueError):
                value = json.loads(line)
                if "status" in value:
                    self.attacker_status = value["status"]
                elif isinstance(value, dict):
                    self.attacker_result = value

    def stop_flood(self) -> None:
        if self.attacker is None or self.attacker.poll() is not None:
            return
        self.attacker.terminate()
        try:
            self.attacker.wait(15)
        except subprocess.TimeoutExpired:
            self.attacker.kill()
            self.attacker.wait(5)

    def read_reports(self) -> None:
        with os.fdopen(self.report_read, "rb") as reports:
            for line in reports:
                with contextlib.suppress(ValueError):
                    self.events.put(json.loads(line))

    # Events -------------------------------------------------------------------------------

    def take_events(self) -> None:
        while True:
            try:
                event = self.events.get_nowait()
            except queue.Empty:
                return
            client = self.clients.get(event["slot"])
            if client is not None and client.process.pid == event["pid"]:
                client.last_progress = time.monotonic()
                if event["ev"] == "ready":
                    client.ready = True
                    self.connects.append((event["t"], event["ms"]))
            kind = event["ev"]
            if kind == "op":
                self.operations[event["op"]] += 1
                self.successes[event["pid"]].append(event["t"])
            elif kind == "probe":
                self.operations["probe"] += 1
                self.probes.append((event["t"], event["ms"]))
                self.successes[event["pid"]].append(event["t"])
            elif kind == "blocks":
                self.peers[event["pid"]].blocks.append((event["t"], event["blocks"]))
            elif kind == "fail":
                self.failures[f"{event['op']} ({event['kind']})"] += 1
                self.failed_at[event["pid"]].append(
                    (event["t"], event["op"], event["kind"], event["error"]))
                if len(self.failure_details) < 50:
                    self.failure_details.append(
                        {key: event[key] for key in ("slot", "pid", "op", "kind", "error")}
                        | {"at_s": round(event["t"] - self.phases.get("start", event["t"]), 1)})

    # Kills --------------------------------------------------------------------------------

    def kill_one(self) -> None:
        """Kills a client (not slot 0) with SIGKILL and starts another in its place."""
        candidates = [c for c in self.clients.values() if c.slot != 0 and c.ready]
        if not candidates:
            return
        victim = self.rng.choice(candidates)
        ports = self.connection_ports(victim)
        killed_at = time.monotonic()
        victim.process.kill()
        victim.process.wait(10)
        held = self.bury(victim, ports)
        self.kills.append({"t": killed_at, "slot": victim.slot, "pid": victim.process.pid,
                           "lock": held, "fenced": time.monotonic(),
                           "connection_closed_s": victim.connection_closed_s,
                           "others": [c.process.pid for c in self.clients.values()
                                      if c is not victim and c.ready]})
        self.start_client(victim.slot)

    def connection_ports(self, client: ClientProcess) -> set[int]:
        """The client's own ports of its connections to the emulator."""
        inodes = socket_inodes(client.process.pid)
        return {local for local, remote, inode in tcp_connections()
                if inode in inodes and remote == self.port}

    def bury(self, client: ClientProcess, ports: set[int]) -> str | None:
        """After a client's death: the emulator must close the client's connection (from
        `ports`; unknown when empty). The table lock the client held is given up once the
        emulator has also answered a command sent after that: by then it has finished what
        the client sent. Returns what the client held."""
        client.ended = time.monotonic()
        client.process.stdin.close()
        self.retired.append(client)
        held = self.table_lock.mark_dead(client.process.pid)
        deadline = time.monotonic() + 30
        while any(local == self.port and remote in ports and inode
                  for local, remote, inode in tcp_connections()):
            if time.monotonic() > deadline:
                self.fail_check("kills leave the others alone", f"the emulator still holds the "
                                f"connection of client {client.slot} (pid {client.process.pid}) "
                                "30 s after its death")
                break
            time.sleep(0.01)
        client.connection_closed_s = time.monotonic() - client.ended
        if held:
            self.emulator_info()
            # A command still on its way through the emulator's handler threads (file work
            # outside its command lock included) finishes within this.
            time.sleep(self.options.fence_grace)
        self.table_lock.forget(client.process.pid)
        return held

    # Checks ------------------------------------------------------------------------------

    def fail_check(self, name: str, detail: str) -> None:
        self.checks.append({"check": name, "passed": False, "detail": detail})

    def pass_check(self, name: str, detail: str) -> None:
        self.checks.append({"check": name, "passed": True, "detail": detail})

    def watch(self, now: float) -> None:
        """The watchdog: a client without progress for `stall` seconds is stuck; so is one
        that ended by itself."""
        for slot, client in list(self.clients.items()):
            code = client.process.poll()
            if code is not None:
                self.unexpected_exits += 1
                self.fail_check("clients stay up", f"client {slot} (pid {client.process.pid}) "
                                f"ended with status {code}; see client-{slot}.log")
                self.bury(client, set())
                self.start_client(slot)
            elif now - client.last_progress > self.options.stall:
                self.stalls += 1
                self.fail_check("no hangs", f"client {slot} (pid {client.process.pid}) made no "
                                f"progress for {self.options.stall:.0f} s; its threads' stacks "
                                f"are in client-{slot}.log")
                client.process.send_signal(signal.SIGUSR1)
                with contextlib.suppress(subprocess.TimeoutExpired):
                    client.process.wait(2)  # time to write the stacks; it is killed anyway
                ports = self.connection_ports(client)
                client.process.kill()
                client.process.wait(10)
                self.bury(client, ports)
                self.start_client(slot)

    def sample(self, now: float) -> None:
        self.emulator_peer.sample(now)
        for client in self.clients.values():
            client.peer.sample(now)
        self.emulator_info()

    # The run ------------------------------------------------------------------------------

    def run(self) -> dict:
        o = self.options
        self.start_emulator()
        threading.Thread(target=self.read_reports, daemon=True).start()
        # The soak's own handle: the first table, so that no reader ever meets an empty one,
        # and the loads of every session file at the end.
        with contextlib.redirect_stdout(io.StringIO()):
            self.handle = raduviroda.connect("127.0.0.1", self.port)
            self.handle.send_data(table_for("seed", o.max_rows), mode="replace")
        for slot in range(o.clients):
            self.start_client(slot)
        deadline = time.monotonic() + 120
        while not all(c.ready for c in self.clients.values()):
            self.take_events()
            self.watch(time.monotonic())
            if time.monotonic() > deadline:
                raise RuntimeError("the clients did not connect within 120 s")
            time.sleep(0.05)

        start = time.monotonic()
        lead = min(120.0, max(3.0, 0.1 * o.duration))
        tail = min(120.0, max(5.0, 0.1 * o.duration))
        flooding = o.flood_connections > 0 and o.duration > lead + tail
        self.phases = {"start": start, "flood_start": start + lead,
                       "flood_end": start + o.duration - tail if flooding else start + lead,
                       "end": start + o.duration}
        next_sample = next_kill = next_print = start
        next_kill += self.rng.uniform(0.5, 1.5) * o.kill_every
        while True:
            now = time.monotonic()
            if now >= self.phases["end"]:
                break
            self.take_events()
            if self.emulator.poll() is not None:
                self.fail_check("emulator stays up",
                                f"the emulator ended with status {self.emulator.returncode}")
                break
            if flooding and self.attacker is None and now >= self.phases["flood_start"]:
                self.start_flood()
            if self.attacker is not None and self.drained_after is None and (
                    now >= self.phases["flood_end"]):
                self.stop_flood()
                self.drain()
            if now >= next_sample:
                next_sample = now + o.sample_every
                self.sample(now)
                self.watch(now)
            if o.kill_every > 0 and now >= next_kill and now < self.phases["end"] - tail:
                self.kill_one()
                next_kill = time.monotonic() + self.rng.uniform(0.5, 1.5) * o.kill_every
            if now >= next_print:
                next_print = now + o.print_every
                self.print_progress(now)
            time.sleep(0.05)
        return self.finish()

    def drain(self) -> None:
        """After the flood: the emulator must give back the flood's descriptors."""
        ended = time.monotonic()
        baseline = [s.sockets for s in self.emulator_peer.samples
                    if s.t < self.phases["flood_start"]]
        allowed = (max(baseline) if baseline else 0) + 4
        deadline = ended + 30
        while True:
            self.take_events()
            self.emulator_peer.sample(time.monotonic())
            latest = self.emulator_peer.samples[-1].sockets
            if latest <= allowed:
                self.drained_after = time.monotonic() - ended
                self.pass_check("flood's descriptors given back",
                                f"{latest} sockets {self.drained_after:.1f} s after the flood "
                                f"(at most {allowed}: before it, plus 4)")
                return
            if time.monotonic() > deadline:
                self.drained_after = math.inf
                self.fail_check("flood's descriptors given back",
                                f"{latest} sockets 30 s after the flood, more than {allowed}")
                return
            time.sleep(0.1)

    def print_progress(self, now: float) -> None:
        latest = self.emulator_peer.samples[-1] if self.emulator_peer.samples else None
        flood = self.attacker_status
        print(f"soak {now - self.phases['start']:6.0f} s: {sum(self.operations.values())} "
              f"operations, {sum(self.failures.values())} failed, {len(self.kills)} kills; "
              f"flood holds {flood.get('held', 0)}, {flood.get('forged_frames', 0)} forged "
              f"frames; emulator "
              + (f"{latest.rss / MiB:.0f} MiB, {latest.fds} descriptors" if latest else "?"),
              flush=True)

    def stop_clients(self) -> None:
        for client in self.clients.values():
            with contextlib.suppress(OSError):
                client.process.stdin.close()
        deadline = time.monotonic() + self.options.op_timeout + 15
        for client in self.clients.values():
            try:
                client.process.wait(max(0.1, deadline - time.monotonic()))
                if client.process.returncode != 0:
                    self.fail_check("clients stay up", f"client {client.slot} ended with status "
                                    f"{client.process.returncode}")
            except subprocess.TimeoutExpired:
                self.fail_check("no hangs", f"client {client.slot} did not stop within the "
                                "operation bound")
                client.process.kill()
                client.process.wait(10)
            client.ended = time.monotonic()
            self.retired.append(client)
        self.clients = {}
        self.take_events()

    def sweep_sessions(self) -> tuple[int, int]:
        """Every session file written during the run must be whole and load to its table."""
        folder = os.path.join(self.workdir, "sessions")
        files = sorted(os.listdir(folder))
        temporary = [name for name in files if not name.endswith(".session")]
        if temporary:
            self.fail_check("session files", f"left in the folder: {temporary[:5]}")
        loaded = 0
        for name in files:
            if name in temporary:
                continue
            path = os.path.join(folder, name)
            marker, _, problems = session_file_problems(path, self.tables)
            if problems:
                self.fail_check("session files", "; ".join(problems)[:1000])
                continue
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    self.handle.load_session(path, "auto")
                back = canonical(self.handle.get_data())
            except Exception as error:
                self.fail_check("session files", f"{name} does not load: {error!r}")
                continue
            found = difference(self.tables.expected(marker), back)
            if found:
                self.fail_check("session files", f"{name} loads as another table: {found}")
            loaded += 1
        return len(files), loaded

    def finish(self) -> dict:
        ended = time.monotonic()
        self.stop_flood()
        self.stop_clients()
        files = loaded = 0
        if self.emulator.poll() is None:
            files, loaded = self.sweep_sessions()
        self.emulator.terminate()
        try:
            code = self.emulator.wait(15)
        except subprocess.TimeoutExpired:
            code = None
        if code != 0:
            self.fail_check("emulator stays up", f"the emulator ended with {code}")
        return self.figures(ended, files, loaded)

    # Figures ------------------------------------------------------------------------------

    def judge_peer(self, peer: Peer, start: float, end: float, emulator: bool) -> dict:
        o = self.options
        samples = peer.samples
        figures: dict[str, Any] = {
            "pid": peer.pid, "samples": len(samples),
            "max_rss_mib": round(max((s.rss for s in samples), default=0) / MiB, 1),
            "descriptors": [min((s.fds for s in samples), default=0),
                            max((s.fds for s in samples), default=0)],
            "threads": [min((s.threads for s in samples), default=0),
                        max((s.threads for s in samples), default=0)]}
        rss = growth([(s.t, s.rss) for s in samples], start, end)
        if rss is None:
            figures["judged"] = "too few samples after warm-up"
            return figures
        grown, first = rss
        figures["rss_growth_mib"] = round(grown / MiB, 2)
        figures["rss_mib_by_tenth"] = [round(statistics.median(part) / MiB, 1)
                                       for part in tenths([s.rss for s in samples
                                                           if start <= s.t <= end])]
        limit = max(o.rss_growth_mib * MiB, 0.1 * first)
        if grown > limit:
            self.fail_check("memory flat", f"{peer.label} (pid {peer.pid}): resident memory "
                            f"grew {grown / MiB:.1f} MiB from {first / MiB:.0f} MiB "
                            f"(limit {limit / MiB:.0f} MiB)")
        # The emulator's sockets follow the flood; its other descriptors must stay put.
        fds_grown, _ = growth([(s.t, s.fds - s.sockets if emulator else s.fds)
                               for s in samples], start, end)
        threads_grown, _ = growth([(s.t, s.threads) for s in samples], start, end)
        figures["descriptor_growth" + ("_besides_sockets" if emulator else "")] = fds_grown
        figures["thread_growth"] = threads_grown
        if fds_grown > (1 if emulator else 4):
            self.fail_check("descriptors flat", f"{peer.label} (pid {peer.pid}): "
                            f"{fds_grown:+.0f} descriptors")
        if threads_grown > 2:
            self.fail_check("threads flat", f"{peer.label} (pid {peer.pid}): "
                            f"{threads_grown:+.0f} threads")
        blocks_grown = growth(peer.blocks, start, end)
        if blocks_grown is not None:
            grown, first = blocks_grown
            figures["python_blocks_growth"] = grown
            if grown > max(5000, 0.05 * first):
                self.fail_check("Python objects flat", f"{peer.label} (pid {peer.pid}): "
                                f"{grown:+.0f} allocated blocks at rest, from {first:.0f}")
        figures["judged"] = f"{end - start:.0f} s"
        return figures

    def figures(self, ended: float, files: int, loaded: int) -> dict:
        o = self.options
        phases = self.phases
        # Warm-up is the quiet first phase; the flood's first tenth is its ramp.
        judged_from = phases["flood_start"] + 0.1 * (phases["flood_end"] - phases["flood_start"])
        peers = {"emulator": self.judge_peer(self.emulator_peer, judged_from, ended, True)}
        # Clients that lived a minute or more are judged like the emulator, after a warm-up.
        clients = {}
        for client in sorted(self.retired, key=lambda c: (c.slot, c.peer.started)):
            life = (client.ended or ended) - client.peer.started
            clients[f"client {client.slot} pid {client.peer.pid}"] = (
                self.judge_peer(client.peer, client.peer.started + min(30.0, 0.2 * life),
                                client.ended or ended, False)
                if client.slot == 0 or life > 60 else
                {"pid": client.peer.pid, "judged": f"lived {life:.0f} s"})
        peers.update({name: figures for name, figures in clients.items()
                      if name.startswith("client 0 ")})
        others = [c for c in self.retired if c.slot != 0]
        judged = [clients[f"client {c.slot} pid {c.peer.pid}"] for c in others]
        judged = [figures for figures in judged if "rss_growth_mib" in figures]
        peers["the other clients"] = {
            "processes": len(others), "judged": len(judged),
            "max_rss_mib": round(max((s.rss for c in others for s in c.peer.samples),
                                     default=0) / MiB, 1),
            "most_rss_growth_mib": max((f["rss_growth_mib"] for f in judged), default=None),
            "most_python_blocks_growth": max((f.get("python_blocks_growth", 0)
                                              for f in judged), default=None),
            "descriptors": max((s.fds for c in others for s in c.peer.samples), default=0)}

        failing = sum(self.failures.values())
        if failing:
            self.fail_check("operations", f"{failing} failed: " + ", ".join(
                f"{kind} {count}" for kind, count in sorted(self.failures.items())))
        else:
            self.pass_check("operations", f"{sum(self.operations.values())} operations, every "
                            "read-back equal to what was sent")
        if not any(c["check"] == "session files" for c in self.checks):
            self.pass_check("session files", f"{files} files, each whole and loaded back "
                            f"({loaded} loads at the end)")
        affected = self.kill_effects(ended)
        if affected:
            self.fail_check("kills leave the others alone", "; ".join(affected[:5]))
        elif self.kills:
            self.pass_check("kills leave the others alone",
                            f"{len(self.kills)} kills; every other client went on without fault")
        flood = self.attacker_result or self.attacker_status or {}
        if self.attacker is not None:
            if flood.get("messages", 0):
                self.fail_check("flood gets nothing", f"{flood['messages']} messages came back "
                                "to connections that did not prove the secret")
            else:
                self.pass_check("flood gets nothing", "no message answered a flood connection")

        def latency(samples: list[tuple[float, float]]) -> dict:
            quiet = [ms for t, ms in samples if t < phases["flood_start"] or (
                self.drained_after is not None and t > phases["flood_end"] + (
                    self.drained_after if math.isfinite(self.drained_after) else 30))]
            flooded = [ms for t, ms in samples if judged_from <= t <= phases["flood_end"]]
            if self.attacker is None:
                quiet = [ms for _, ms in samples]
            result: dict[str, Any] = {}
            for name, values in (("quiet", quiet), ("flood", flooded)):
                result[name] = {"n": len(values), "p50": percentile(values, 0.5),
                                "p99": percentile(values, 0.99)}
            for share in ("p50", "p99"):
                q, f = result["quiet"][share], result["flood"][share]
                result[f"{share}_ratio"] = round(f / q, 2) if q and f else None
            return result

        passed = all(check["passed"] for check in self.checks)
        return {
            "passed": passed,
            "settings": {key: value for key, value in vars(o).items()
                         if key not in ("command", "json")},
            "workdir": self.workdir,
            "run_s": round(ended - phases["start"], 1),
            "phases_s": {name: round(value - phases["start"], 1)
                         for name, value in phases.items()},
            "operations": dict(sorted(self.operations.items())),
            "failures": dict(sorted(self.failures.items())),
            "failure_details": self.failure_details,
            "injected": {
                "kills": len(self.kills),
                "kills_holding_the_table_lock": collections.Counter(
                    k["lock"] or "none" for k in self.kills),
                "emulator_closed_a_killed_clients_connection_within_s": max(
                    (k["connection_closed_s"] for k in self.kills), default=None),
                "unexpected_client_exits": self.unexpected_exits,
                "stalled_clients": self.stalls,
                "flood_by": self.attacker_identity,
                "flood": flood,
            },
            "sessions": {"files": files, "loaded_at_the_end": loaded},
            "client_connect_ms": {
                "n": len(self.connects),
                "p50": percentile([ms for _, ms in self.connects], 0.5),
                "max": max((ms for _, ms in self.connects), default=None),
                "max_under_the_flood": max(
                    (ms for t, ms in self.connects
                     if phases["flood_start"] <= t <= phases["flood_end"]), default=None)},
            "flood_descriptors_given_back_s": self.drained_after,
            "peers": peers,
            "clients": clients,
            "latency_ms": {"get_columns (clients)": latency(self.probes),
                           "GetEmulatorInfo (raw socket)": latency(self.raw_probes)},
            "checks": self.checks,
        }

    def kill_effects(self, ended: float) -> list[str]:
        """After each kill, every other client must complete an operation within `window`
        seconds of the emulator having finished with the dead one, and fail none in a way that
        is not also seen away from kills (those failures are the operations' check's)."""
        window = min(30.0, self.options.kill_every)
        spans = [(kill["t"], kill["fenced"] + window) for kill in self.kills]
        elsewhere = {(op, kind) for failures in self.failed_at.values()
                     for t, op, kind, _ in failures
                     if not any(start <= t <= end for start, end in spans)}
        found = []
        for kill in self.kills:
            for pid in kill["others"]:
                if any(k["pid"] == pid and kill["t"] <= k["t"] <= kill["fenced"] + window
                       for k in self.kills):
                    continue  # itself killed in the window
                end = min(kill["fenced"] + window, ended)
                if end - kill["fenced"] < 1:
                    continue
                new = [f"{op} ({kind}): {error[:200]}"
                       for t, op, kind, error in self.failed_at[pid]
                       if kill["t"] <= t <= end and (op, kind) not in elsewhere]
                if new:
                    found.append(f"client pid {pid} after the kill of pid {kill['pid']}: "
                                 f"{new[0]}")
                elif not any(kill["fenced"] < t <= end for t in self.successes[pid]):
                    found.append(f"client pid {pid} did nothing for {end - kill['fenced']:.0f} s "
                                 f"after the kill of pid {kill['pid']}")
        return found

    def close(self) -> None:
        """Ends every process of the run, whatever happened."""
        self.stop_flood()
        for client in list(self.clients.values()):
            with contextlib.suppress(OSError):
                client.process.kill()
                client.process.wait(10)
        if self.emulator is not None and self.emulator.poll() is None:
            self.emulator.kill()
            self.emulator.wait(10)
        if self.fence is not None:
            self.fence.close()
        self.table_lock.close()


def print_figures(figures: dict) -> None:
    print("\n== soak: " + ("PASSED" if figures["passed"] else "FAILED") +
          f" after {figures['run_s']} s (work folder {figures['workdir']})")
    print("operations: " + ", ".join(f"{k} {v}" for k, v in figures["operations"].items()))
    if figures["failures"]:
        print("failures:   " + ", ".join(f"{k} {v}" for k, v in figures["failures"].items()))
        for detail in figures["failure_details"][:10]:
            print(f"  at {detail['at_s']} s, client {detail['slot']} ({detail['op']}, "
                  f"{detail['kind']}): {detail['error'][:300]}")
    injected = figures["injected"]
    flood = injected["flood"]
    closed = injected["emulator_closed_a_killed_clients_connection_within_s"]
    print(f"injected:   {injected['kills']} kills (holding the table lock: "
          f"{dict(injected['kills_holding_the_table_lock'])}; the emulator let go of a dead "
          f"client's connection within {closed if closed is None else round(closed, 2)} s); "
          f"flood by {injected['flood_by'] or 'nobody'}: "
          f"{flood.get('opened', 0)} connections opened, at most {flood.get('held_max', 0)} "
          f"held, {flood.get('closed_by_server', 0)} closed by the emulator, "
          f"{flood.get('connect_timeouts', 0)} connects timed out, "
          f"{flood.get('forged_frames', 0)} forged frames, "
          f"{flood.get('messages', 0)} answered")
    print(f"sessions:   {figures['sessions']['files']} files, "
          f"{figures['sessions']['loaded_at_the_end']} loaded back at the end")
    connects = figures["client_connect_ms"]

    def whole(value: float | None) -> str:
        return "-" if value is None else f"{value:.0f}"

    print(f"connects:   {connects['n']} clients connected and added their button: p50 "
          f"{whole(connects['p50'])} ms, max {whole(connects['max'])} ms, max under the "
          f"flood {whole(connects['max_under_the_flood'])} ms")
    print("peers:")
    for name, peer in figures["peers"].items():
        print(f"  {name:32} " + ", ".join(f"{k} {v}" for k, v in peer.items() if k != "pid"))
    print("latency (ms):")
    for name, figure in figures["latency_ms"].items():
        q, f = figure["quiet"], figure["flood"]

        def ms(value: float | None) -> str:
            return "-" if value is None else f"{value:.2f}"

        print(f"  {name:30} quiet p50 {ms(q['p50'])} p99 {ms(q['p99'])} (n={q['n']}); "
              f"flood p50 {ms(f['p50'])} p99 {ms(f['p99'])} (n={f['n']}); "
              f"ratio p50 {figure['p50_ratio']}, p99 {figure['p99_ratio']}")
    print("checks:")
    by_name: dict[str, list[dict]] = collections.defaultdict(list)
    for check in figures["checks"]:
        by_name[check["check"]].append(check)
    for name, checks in by_name.items():
        failed = [check for check in checks if not check["passed"]]
        for check in (failed or checks)[:5]:
            print(f"  {'ok  ' if check['passed'] else 'FAIL'} {name}: {check['detail']}")
        if len(failed) > 5:
            print(f"  FAIL {name}: {len(failed) - 5} more")


def parse(arguments: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command")
    client = sub.add_parser("client", help="one client process (started by the soak)")
    for name, kind in (("--slot", int), ("--port", int), ("--workdir", str),
                       ("--report-fd", int), ("--max-rows", int), ("--op-timeout", float),
                       ("--seed", int)):
        client.add_argument(name, type=kind, required=True)
    parser.add_argument("--duration", type=float, default=1800, help="seconds (default 1800)")
    parser.add_argument("--short", action="store_true",
                        help="about 25 s with small numbers, as the test suite runs it")
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--flood-connections", type=int, default=2000,
                        help="connections the hostile process holds (0: no flood)")
    parser.add_argument("--flood-rate", type=float, default=1000,
                        help="new flood connections a second, at most")
    parser.add_argument("--kill-every", type=float, default=20,
                        help="mean seconds between kills of a client (0: none)")
    parser.add_argument("--max-rows", type=int, default=20000, help="rows of the largest table")
    parser.add_argument("--op-timeout", type=float, default=45,
                        help="seconds an operation may take before it counts as hung")
    parser.add_argument("--stall", type=float, default=60,
                        help="seconds without progress after which the watchdog fails a client")
    parser.add_argument("--sample-every", type=float, default=2,
                        help="seconds between samples of memory and descriptors")
    parser.add_argument("--print-every", type=float, default=60)
    parser.add_argument("--rss-growth-mib", type=float, default=32,
                        help="resident memory growth (MiB, or 10%% when more) that fails a peer")
    parser.add_argument("--emulator-descriptors", type=int, default=1024,
                        help="the emulator's RLIMIT_NOFILE")
    parser.add_argument("--fence-grace", type=float, default=1.0,
                        help="seconds the table lock stays closed after a killed client's "
                        "connection ended, for its last command to finish")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--workdir", help="where logs and session files go (kept)")
    parser.add_argument("--json", help="write the figures to this file")
    options = parser.parse_args(arguments)
    if options.command is None:
        if options.short:
            for name, value in (("duration", 25), ("clients", 3), ("flood_connections", 300),
                                ("kill_every", 5), ("max_rows", 2000), ("op_timeout", 20),
                                ("stall", 25), ("sample_every", 1), ("print_every", 10)):
                if getattr(options, name) == parser.get_default(name):
                    setattr(options, name, value)
        if options.seed is None:
            options.seed = random.randrange(1 << 30)
    return options


def main(arguments: list[str]) -> int:
    options = parse(arguments)
    if options.command == "client":
        return client_main(options)
    if sys.platform != "linux":
        print("the soak samples /proc and asks the kernel who dies with whom: Linux only",
              file=sys.stderr)
        return 2

    def terminated(*_: Any) -> None:
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, terminated)
    soak = Soak(options)
    print(f"soak: {options.duration:.0f} s, {options.clients} clients, flood of "
          f"{options.flood_connections} connections, a kill every ~{options.kill_every:.0f} s, "
          f"seed {options.seed}, work folder {soak.workdir}", flush=True)
    try:
        figures = soak.run()
    finally:
        soak.close()
    print_figures(figures)
    if options.json:
        with open(options.json, "w", encoding="utf-8") as file:
            json.dump(figures, file, indent=1, default=str)
    if figures["passed"] and not soak.keep_workdir:
        shutil.rmtree(soak.workdir, ignore_errors=True)
    return 0 if figures["passed"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
