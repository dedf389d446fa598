"""The `raduviroda` command run as users run it (`python -m raduviroda ...`, a process of its
own) against real emulators: help, bad command lines, send and get in every file type, the
programs, and the secret. `doctor` has test_doctor.py."""

import os
import secrets
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from support.command_line import cli_in_child, doctor_checks, only, raduviroda_cli
from support.emulator_client import EMULATOR

import raduviroda

if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)

pa = pytest.importorskip("pyarrow")
import pyarrow.csv as pcsv  # noqa: E402
import pyarrow.feather as feather  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

TABLE = pd.DataFrame({
    "amount": [1.5, np.nan, 3.25],
    "label": ["a", "b ü", None],
    "when": pd.to_datetime(["2024-01-02 03:04:05", "2024-02-03 00:00:00", "1999-12-31 23:59:59"]),
    "flag": [True, False, True],
})

WRITERS = {
    "csv": lambda table, path: pcsv.write_csv(table, path),
    "parquet": lambda table, path: pq.write_table(table, path),
    "feather": lambda table, path: feather.write_feather(table, path),
    "arrow": lambda table, path: feather.write_feather(table, path, compression="uncompressed"),
}
READERS = {
    "csv": lambda path: pcsv.read_csv(path).to_pandas(),
    "parquet": lambda path: pq.read_table(path).to_pandas(),
    "feather": lambda path: feather.read_table(path).to_pandas(),
    "arrow": lambda path: feather.read_table(path).to_pandas(),
}


def texts(values):
    """Text values, with every kind of missing (None, NaN, an empty text) as None."""
    return [v if isinstance(v, str) and v else None for v in values]


def same_table(got, expected=TABLE):
    """The values of `expected` (missing text may come back as missing or empty)."""
    assert list(got.columns) == list(expected.columns)
    np.testing.assert_allclose(got["amount"].to_numpy(float), expected["amount"].to_numpy(float))
    assert texts(got["label"]) == texts(expected["label"])
    assert list(pd.to_datetime(got["when"])) == list(expected["when"])
    assert [bool(v) for v in got["flag"]] == list(expected["flag"])


# The parser is the same Python on every platform. Under Wine each process start costs more
# than a second, so there only the cases that reach a program or the file system run.
parser_only = pytest.mark.skipif(sys.platform == "win32",
                                 reason="the parser alone, as on Linux; processes are slow here")


@pytest.mark.parametrize("command", [
    pytest.param(command, marks=parser_only) for command in ("", "doctor", "send", "get", "secret")
] + ["emulator", "starter"])
def test_every_command_has_help(command):
    result = raduviroda_cli(*filter(None, [command]), "--help")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"usage: raduviroda {command}".rstrip()), result.stdout
    assert result.stderr == ""
    if command in ("emulator", "starter"):
        # The programs' own options follow ours.
        program = "orvalith-emulator" if command == "emulator" else "OrvalithStarter"
        assert f"\noptions of {program}:\nusage: {program} " in result.stdout


@pytest.fixture
def table_file(tmp_path):
    def make(extension, table=TABLE):
        path = tmp_path / f"table ü.{extension}"
        WRITERS.get(extension, WRITERS["csv"])(pa.Table.from_pandas(table, preserve_index=False),
                                               str(path))
        return path
    return make


# (arguments, words of the error); the cases that look at files run on every platform.
BAD_COMMAND_LINES = {
    "no command": ([], "the following arguments are required: COMMAND"),
    "unknown command": (["frobnicate"], "invalid choice: 'frobnicate'"),
    "unknown option": (["doctor", "--fast"], "unrecognized arguments: --fast"),
    "send without a file": (["send"], "the following arguments are required: FILE"),
    "send a missing file": (["send", "missing.csv"], "missing.csv: no such file"),
    "send a file of unknown type": (["send", "table ü.txt"],
                                    "cannot be told from its extension '.txt'"),
    "send to port 0": (["send", "table ü.csv", "--port", "0"], "'0' is not a port (1 to 65535)"),
    "send to a host without a port": (["send", "table ü.csv", "--host", "127.0.0.1"],
                                      "--host needs --port"),
    "send in another mode": (["send", "table ü.csv", "--mode", "upsert"],
                             "invalid choice: 'upsert'"),
    "get without --out": (["get"], "the following arguments are required: --out"),
    "get into a file of unknown type": (["get", "--out", "out.xlsx"],
                                        "cannot be told from its extension '.xlsx'"),
    "get into a missing folder": (["get", "--out", os.path.join("no folder", "out.csv")],
                                  "does not exist"),
    "get the Focus and a selection": (["get", "--out", "out.csv", "--focus", "--selection", "S"],
                                      "not allowed with argument"),
    "secret with an argument": (["secret", "now"], "unrecognized arguments: now"),
}


FILE_CASES = ("send a missing file", "send a file of unknown type", "get into a missing folder")


@pytest.mark.parametrize("arguments, message", [
    pytest.param(*case, marks=() if name in FILE_CASES else parser_only)
    for name, case in BAD_COMMAND_LINES.items()], ids=BAD_COMMAND_LINES.keys())
def test_a_bad_command_line_is_one_line_and_writes_nothing(tmp_path, table_file, arguments,
                                                           message):
    table_file("csv")
    (tmp_path / "table ü.txt").write_text("a,b\n1,2\n")
    before = sorted(os.listdir(tmp_path))
    result = raduviroda_cli(*arguments, cwd=tmp_path)
    assert result.returncode == 2, result
    assert result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith("raduviroda"), line
    assert ": error: " in line and message in line, line
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("extension", WRITERS)
def test_send_then_get_each_file_type(orv, table_file, tmp_path, extension):
    path = table_file(extension)
    # Without --port the table goes to the instance started last on this machine: orv's.
    target = [] if extension == "csv" else ["--port", orv._port]
    sent = raduviroda_cli("send", path, *target)
    assert sent.returncode == 0, sent.stderr
    assert sent.stdout == f"sent 3 rows and 4 columns of {path} to 127.0.0.1:{orv._port}\n"
    assert sent.stderr == "", "no progress bar where standard error is no terminal"
    same_table(orv.get_data())

    out = tmp_path / f"back.{extension}"
    got = raduviroda_cli("get", "--out", out, *target)
    assert got.returncode == 0, got.stderr
    assert got.stdout == (f"wrote 3 rows and 4 columns (the table of 127.0.0.1:{orv._port}) "
                          f"to {out}\n")
    same_table(READERS[extension](out))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, out.name]), \
        "no temporary file is left"


def test_get_the_focus_or_a_selection(orv, tmp_path):
    orv.send_data(TABLE)
    orv.set_selection([True, False, True], name="Ends")
    orv.set_selection([False, True, False])
    port = ["--port", orv._port]
    for flags, rows in ((["--focus"], [1]), (["--selection", "Ends"], [0, 2])):
        out = tmp_path / "part.parquet"
        result = raduviroda_cli("get", "--out", out, *flags, *port)
        assert result.returncode == 0, result.stderr
        same_table(pq.read_table(out).to_pandas(), TABLE.iloc[rows].reset_index(drop=True))


def test_a_failed_get_leaves_the_old_file_alone(orv, tmp_path):
    out = tmp_path / "kept.csv"
    out.write_text("what was there\n")
    result = raduviroda_cli("get", "--out", out, "--selection", "No such", "--port", orv._port)
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert line.startswith("raduviroda get: error: the selection 'No such' of 127.0.0.1:"), line
    assert 'no condition named "No such"' in line
    assert out.read_text() == "what was there\n"
    assert [p.name for p in tmp_path.iterdir()] == ["kept.csv"]


def test_files_that_cannot_be_sent(orv, tmp_path, table_file):
    orv.send_data(TABLE)
    broken = tmp_path / "broken.parquet"
    broken.write_bytes(b"PAR1 this is no parquet file")
    empty = table_file("csv", TABLE.iloc[:0])
    for path, message in ((broken, "broken.parquet cannot be read as Parquet: "),
                          (empty, "was not sent: nothing to send: the table has no rows")):
        result = raduviroda_cli("send", path, "--port", orv._port)
        assert result.returncode == 1, result
        (line,) = result.stderr.splitlines()
        assert line.startswith("raduviroda send: error: ") and message in line, line
    same_table(orv.get_data())  # the instance's table is as it was


def test_nothing_answers(tmp_path, table_file):
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    result = raduviroda_cli("send", table_file("csv"), "--port", port)
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"raduviroda send: error: cannot reach 127.0.0.1:{port}: "), line
    assert "raduviroda doctor" in line


HIDE_PYARROW = "sys.modules['pyarrow'] = None  # as if it were not installed"


def test_without_pyarrow(orv, tmp_path, table_file):
    csv = table_file("csv")
    result = cli_in_child(HIDE_PYARROW, "send", str(csv), "--port", str(orv._port))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("sent 3 rows and 4 columns")
    sent = orv.get_data()
    assert texts(sent["label"]) == texts(TABLE["label"])
    assert sent["when"].tolist()[0].startswith("2024-01-02 03:04:05"), "pandas leaves dates as text"
    back = tmp_path / "back.csv"
    result = cli_in_child(HIDE_PYARROW, "get", "--out", str(back), "--port", str(orv._port))
    assert result.returncode == 0, result.stderr
    assert pd.read_csv(back)["amount"].tolist()[0] == 1.5
    for arguments in (["send", str(table_file("parquet"))], ["get", "--out", "x.parquet"]):
        result = cli_in_child(HIDE_PYARROW, *arguments, "--port", str(orv._port))
        assert result.returncode == 1
        assert "needs the package pyarrow, which is not installed: pip install pyarrow" in \
            result.stderr
    assert not os.path.exists(os.path.join(os.path.dirname(__file__), "x.parquet"))


@pytest.mark.skipif(sys.platform == "win32", reason="a pseudo-terminal is a POSIX device")
def test_progress_bar_on_a_terminal(orv, table_file):
    import pty

    path = table_file("parquet")
    controller, terminal = pty.openpty()
    try:
        process = subprocess.Popen([sys.executable, "-m", "raduviroda", "send", str(path),
                                    "--port", str(orv._port)], stderr=terminal,
                                   stdout=subprocess.PIPE, text=True)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the terminal's other side is closed: the command ended
                break
            if not chunk:
                break
            shown += chunk
        assert process.wait(60) == 0
    finally:
        os.close(controller)
    assert b"[##############################] 100.0%  3 rows read" in shown, shown


def test_the_emulator_runs_in_the_foreground():
    process = subprocess.Popen([sys.executable, "-m", "raduviroda", "emulator", "--no-page"],
                               stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("orvalith-emulator listening on 127.0.0.1:"), line
        handle = raduviroda.connect("127.0.0.1", int(line.rsplit(":", 1)[1]))
        handle.close()
        assert process.wait(30) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def test_the_programs_exit_codes_pass_through():
    paths = raduviroda_cli("emulator", "--path")
    assert (paths.returncode, paths.stdout.splitlines()) == (
        0, [raduviroda.emulator.emulator_path(), raduviroda.emulator.starter_path()])
    refused = raduviroda_cli("starter", "--max-instances", "0")
    assert refused.returncode == 2
    assert "--max-instances" in refused.stderr


@pytest.mark.parametrize("typo", ["--prot", "--no-pages=1", "-x"])
def test_the_emulator_refuses_options_it_does_not_know(typo):
    # The program itself would run on, taking the typo for an argument of the application's.
    result = raduviroda_cli("emulator", "--no-page", typo, "5")
    assert result.returncode == 2
    assert f"unknown option {typo} of the emulator" in result.stderr
    assert result.stdout == ""


def test_secret_shows_the_path_never_the_key(tmp_path):
    secret = tmp_path / "secret"
    key = secrets.token_hex(32)
    secret.write_text(key + "\n")
    result = raduviroda_cli("secret", env={"RADUVIRODA_SECRET_FILE": str(secret)})
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{secret}\n", "")


def test_secret_rotate(tmp_path, program_data):
    folder, env = program_data
    keys = tmp_path / "keys"
    keys.mkdir()
    secret = keys / "secret"
    secret.write_text(secrets.token_hex(32) + "\n")
    if sys.platform != "win32":
        os.chmod(secret, 0o600)
    env = {**env, "RADUVIRODA_SECRET_FILE": str(secret)}
    emulator = subprocess.Popen([EMULATOR, "--no-page"], stdout=subprocess.PIPE, text=True,
                                env={**os.environ, **env})
    try:
        assert emulator.stdout.readline().startswith("orvalith-emulator listening on")
        if sys.platform != "win32":
            os.chmod(secret, 0o644)  # others could read it: time for a new one
        old = secret.read_text()
        result = raduviroda_cli("secret", "--rotate", env=env)
        assert result.returncode == 0, result.stderr
        assert result.stdout == f"wrote a new secret to {secret} (readable by you alone)\n"
        assert result.stderr.startswith("warning: the old secret no longer works.")
        assert "must be restarted" in result.stderr
        new = secret.read_text()
        assert new != old and len(bytes.fromhex(new.strip())) == 32
        assert [p.name for p in keys.iterdir()] == ["secret"], "no temporary file is left"
        # The file is protected as a new one is; the running emulator reads it afresh for the
        # next connection, which shares the new secret.
        checks = doctor_checks(raduviroda_cli("doctor", env=env).stdout)
        assert only(checks, "secret")["mark"] == "ok", checks
        if sys.platform != "win32":
            assert os.stat(secret).st_mode & 0o777 == 0o600
        assert "shares your secret" in only(checks, "instance")["text"], checks
    finally:
        emulator.terminate()
        emulator.wait(10)


def test_secret_rotate_into_a_missing_folder(tmp_path):
    named = tmp_path / "no folder" / "secret"
    result = raduviroda_cli("secret", "--rotate", env={"RADUVIRODA_SECRET_FILE": str(named)})
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert line == (f"raduviroda secret: error: no new secret was written: the folder "
                    f"{named.parent} of the secret file {named} does not exist")
    assert list(tmp_path.iterdir()) == []
