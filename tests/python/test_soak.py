"""The soak (benchmarks/soak.py) in the suite: a short run against one emulator with clients
that are killed and a flood, which must pass; and its checks of tables and session files,
which must see a damaged value or file."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from support.emulator_client import EMULATOR

if sys.platform != "linux":
    pytest.skip("the soak samples /proc and locks with flock", allow_module_level=True)
if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)

BENCHMARKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "benchmarks")
sys.path.insert(0, BENCHMARKS)
import soak  # noqa: E402

OPERATIONS = ("write", "read", "selection", "session", "click", "probe")


def test_a_short_soak_passes(tmp_path):
    figures_file = tmp_path / "soak.json"
    run = subprocess.run([sys.executable, os.path.join(BENCHMARKS, "soak.py"), "--short",
                          "--json", str(figures_file), "--workdir", str(tmp_path / "work")],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-3000:]
    figures = json.loads(figures_file.read_text())
    failed = [check for check in figures["checks"] if not check["passed"]]
    assert figures["passed"] and not failed, failed
    # It did what it claims: every kind of operation, kills, a flood that was refused.
    assert all(figures["operations"].get(name, 0) > 0 for name in OPERATIONS), figures
    assert figures["injected"]["kills"] >= 1
    flood = figures["injected"]["flood"]
    assert flood["held_max"] > 0 and flood["forged_frames"] > 0 and flood["messages"] == 0
    assert figures["sessions"]["files"] > 0
    assert figures["sessions"]["loaded_at_the_end"] == figures["sessions"]["files"]
    assert "rss_growth_mib" in figures["peers"]["emulator"]


TABLE = pd.DataFrame({
    soak.MARKER: ["m", "m"],
    "x": [0.0, np.nan],
    "text": pd.Series(["", "ü"], dtype=object),
    "flag": [True, False],
    "when": np.array(["2020-01-01 00:00:00", "NaT"], dtype="datetime64[ns]"),
})
DAMAGES = {
    "zero's sign": lambda t: t.assign(x=[-0.0, np.nan]),
    "a number where one was missing": lambda t: t.assign(x=[0.0, 1.0]),
    "empty text as missing": lambda t: t.assign(text=pd.Series([None, "ü"], dtype=object)),
    "another letter": lambda t: t.assign(text=pd.Series(["", "u"], dtype=object)),
    "a boolean flipped": lambda t: t.assign(flag=[True, True]),
    "a second later": lambda t: t.assign(when=t["when"] + pd.Timedelta(seconds=1)),
    "a row lost": lambda t: t.iloc[:1],
    "columns in another order": lambda t: t[["x", soak.MARKER, "text", "flag", "when"]],
    "a column renamed": lambda t: t.rename(columns={"flag": "Flag"}),
    "numbers as text": lambda t: t.assign(x=pd.Series(["0.0", None], dtype=object)),
}


@pytest.mark.parametrize("damage", DAMAGES)
def test_a_damaged_table_differs(damage):
    expected = soak.canonical(TABLE)
    assert soak.difference(expected, soak.canonical(TABLE.copy())) is None
    assert soak.difference(expected, soak.canonical(DAMAGES[damage](TABLE))) is not None


def _other(value):
    """A value of the same kind that differs from `value` (a date stays a date)."""
    if isinstance(value, bool):
        return not value
    if isinstance(value, str) and re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", value):
        return "2000-01-01 00:00:00" if value != "2000-01-01 00:00:00" else "2000-01-01 00:00:01"
    if isinstance(value, str):
        return value + "!"
    return 7.5 if value != 7.5 else 8.5


def _change_a_value(document):
    column = next(c for c in document["Table"]["Columns"] if c["name"] != soak.MARKER)
    column["data"][-1] = _other(column["data"][-1])


def _another_marker(document):
    column = next(c for c in document["Table"]["Columns"] if c["name"] == soak.MARKER)
    column["data"] = ["another table"] * len(column["data"])


def _one_more_row(document):
    document["Table"]["Rows"] += 1


def _a_mark_less(document):
    document["Focus"]["Records"] = document["Focus"]["Records"][:-1]


SESSION_DAMAGES = {
    "cut short": lambda text: text[: len(text) // 2],
    "not a session": lambda text: "{}",
    "a value changed": _change_a_value,
    "the table of another marker": _another_marker,
    "a row count that does not fit": _one_more_row,
    "a Focus a mark short": _a_mark_less,
}


@pytest.fixture(scope="module")
def saved_session(tmp_path_factory):
    """A session file of the emulator's holding a soak table with a Focus, and its marker."""
    import raduviroda

    marker = "session-check"
    table = soak.table_for(marker, 300)
    path = str(tmp_path_factory.mktemp("session") / "saved.session")
    handle = raduviroda.start_orvalith(path=EMULATOR)
    try:
        handle.send_data(table, mode="replace")
        handle.set_selection([row % 2 == 0 for row in range(len(table))], "even rows")
        handle.save_session(path, "Embedded")
    finally:
        handle.close()
    return path, marker


@pytest.mark.parametrize("damage", [None, *SESSION_DAMAGES])
def test_the_session_check_finds_a_damaged_file(saved_session, tmp_path, damage):
    path, marker = saved_session
    tables = soak.Tables(300)
    if damage is None:
        found, _, problems = soak.session_file_problems(path, tables)
        assert (found, problems) == (marker, [])
        return
    with open(path, encoding="utf-8") as file:
        text = file.read()
    if damage in ("cut short", "not a session"):
        text = SESSION_DAMAGES[damage](text)
    else:
        document = json.loads(text)
        SESSION_DAMAGES[damage](document)
        text = json.dumps(document)
    damaged = tmp_path / "damaged.session"
    damaged.write_text(text, encoding="utf-8")
    _, _, problems = soak.session_file_problems(str(damaged), tables)
    assert problems, f"{damage}: no problem found"
    if damage == "a value changed":
        assert "table session-check: column" in problems[0], problems
