"""The emulator and the launcher service as careful programs.

Every attack comes from a process of its own that speaks the protocol by hand, as any program
on the machine could, against a real emulator or launcher: links planted where they write,
files a command names for them to read (FIFOs, devices, huge files, private files), a large
file read while other clients wait, input nested past any stack, row counts that would take
the machine's memory, and starts with options of the attacker's choosing or in numbers. Each
test says what the peer does instead, and that the work of its user is unharmed."""

import contextlib
import json
import os
import stat
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from support.children import TESTS, child_env, python_command
from support.emulator_client import EMULATOR
from support.process_facts import peak_resident_bytes
from support.scripted_peer import dial, encode_frame, read_frame
from support.waiting import Background

import raduviroda
import raduviroda.emulator

if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)

POSIX = sys.platform != "win32"
NO_LINKS = "a link needs a privilege on Windows; files are created there with CREATE_NEW"
NO_FIFOS = "Windows has no FIFOs in its file system"

# What an attack may add to the peer's memory (its peak resident set), from a few bytes of
# request.
MEMORY_BOUND = 64 << 20
NESTING = 100_000
SECRET = "SECRET-hunter2"

POWER, SITES = [1.5, 2.5, 4.0], ["north", "south", None]
TABLE = pd.DataFrame({"power": POWER, "site": pd.Series(SITES, dtype=object)})


# --- the attacker ------------------------------------------------------------------------------

# Runs the steps it reads on standard input over one connection to the port it is given and
# prints what came back: {"send": [name, param, data text]} sends a command and waits for its
# reply (MessageID: the step's number, unless the step gives one), {"link": [target, link]}
# plants a link, where "{pid}" in the link's path stands for the Pid a reply reported.
ATTACKER = r'''
import json, os, sys
from support.scripted_peer import dial, encode_frame, read_frame

port, wait = int(sys.argv[1]), float(sys.argv[2])
replies, pid = [], None
with dial(port, timeout=wait) as sock:
    for number, step in enumerate(json.load(sys.stdin), 1):
        if "link" in step:
            target, link = step["link"]
            os.symlink(target, link.format(pid=pid))
            continue
        name, param, data = step["send"]
        param = {"MessageID": str(number), **param}
        payload = ('{"JsonCommand": [{"Name": %s}, {"Param": %s}, {"Data": %s}]}'
                   % (json.dumps(name), json.dumps(param), data))
        try:
            sock.sendall(encode_frame("JsonNetworkCommand", payload))
            frame = read_frame(sock)
        except OSError as error:
            replies.append({"no reply": repr(error)})
            break
        if frame is None:
            replies.append({"no reply": "the connection ended"})
            break
        replies.append(frame.json())
        pid = replies[-1]["JsonCommand"][1]["Param"].get("Pid", pid)
print(json.dumps(replies))
'''


def attack(port, steps, wait=15.0):
    """Runs the attacker as a process of its own; the replies, one per command sent (the last
    one is {"no reply": why} when none came within `wait` seconds)."""
    result = subprocess.run(python_command(ATTACKER, port, wait), input=json.dumps(steps),
                            capture_output=True, text=True, env=child_env(), cwd=TESTS,
                            timeout=wait * len(steps) + 60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def send(name, param=None, data="{}"):
    return {"send": [name, param or {}, data]}


def param_of(reply):
    assert "no reply" not in reply, reply["no reply"]
    return reply["JsonCommand"][1]["Param"]


def error_of(reply):
    param = param_of(reply)
    assert param["Success"] is False, param
    return param["ErrorMessage"]


# --- the peers ---------------------------------------------------------------------------------

if POSIX:
    def guard_memory():
        # For the machine's sake, not a check: a peer that takes memory without bound (as they
        # did before the budget and the file checks) fails its allocations at 4 GiB instead of
        # taking the memory of everything else on the machine.
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
else:
    guard_memory = None


def launch(program, *arguments, env=None):
    """Starts `program` and waits for its line `... listening on 127.0.0.1:P`: (process, P)."""
    process = subprocess.Popen([program, *arguments], stdout=subprocess.PIPE, text=True,
                               env=env, preexec_fn=guard_memory)
    line = process.stdout.readline()
    if "listening on 127.0.0.1:" not in line:
        process.kill()
        raise AssertionError(f"{program} did not start: {line!r}")
    return process, int(line.rsplit(":", 1)[1])


def end(process):
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:  # stuck in a file it was made to open, say
        process.kill()
        process.wait(10)


class Victim:
    """An emulator and its user: a table loaded, the Overview cockpit open."""

    def __init__(self, process, port, pid, handle):
        self.process, self.port, self.pid, self.handle = process, port, pid, handle

    def assert_unharmed(self):
        """The emulator runs, answers at once, and holds its user's table."""
        assert self.process.poll() is None, f"the emulator ended with {self.process.returncode}"
        back = Background(self.handle.get_data).outcome(timeout=15)
        assert back["power"].tolist() == POWER
        assert back["site"].tolist() == SITES


@pytest.fixture
def victim(tmp_path):
    env = dict(os.environ, PROGRAMDATA=str(tmp_path / "programdata"))
    process, port = launch(EMULATOR, env=env)
    try:
        handle = raduviroda.connect("127.0.0.1", port)
        handle.send_data(TABLE)
        handle.start_dashboard("Overview")
        pid = param_of(attack(port, [send("GetEmulatorInfo")])[0])["Pid"]
        yield Victim(process, port, pid, handle)
    finally:
        end(process)


def close_instance(port):
    with contextlib.suppress(OSError), dial(port) as sock:
        command = {"JsonCommand": [{"Name": "CloseOrvalith"}, {"Param": {}}, {"Data": {}}]}
        sock.sendall(encode_frame("JsonNetworkCommand", json.dumps(command)))
        # No reply: the instance closes the connection as it ends.
        with contextlib.suppress(OSError):
            read_frame(sock)


# --- files ---------------------------------------------------------------------------------------

@pytest.mark.skipif(not POSIX, reason=NO_LINKS)
class TestLinksPlantedWhereThePeersWrite:
    """A file is written only into a new file of the emulator's own, then renamed: a link that
    another program planted at the name the emulator once wrote through (`<path>.tmp-<pid>`)
    or at the port file in the shared folder is never written through."""

    @pytest.mark.parametrize("link, written", [
        pytest.param("sessions/s.json.tmp-{pid}", "sessions/s.json",
                     id="SaveSession at its old temporary name"),
        pytest.param("shared/orvalith/LastOrvalithPort.ini", "shared/orvalith/LastOrvalithPort.ini",
                     id="the port file of the next emulator"),
    ])
    def test_the_linked_file_is_left_alone(self, victim, tmp_path, link, written):
        precious = tmp_path / "precious.txt"
        precious.write_text("the user's own file\n")
        for folder in ("sessions", "shared/orvalith"):
            (tmp_path / folder).mkdir(parents=True)
        steps = [send("GetEmulatorInfo"), {"link": [str(precious), str(tmp_path / link)]}]
        if link.startswith("sessions"):
            steps.append(send("SaveSession", {"FilePath": str(tmp_path / written)}))
        replies = attack(victim.port, steps)
        assert all(param_of(reply)["Success"] for reply in replies), replies
        if link.startswith("shared"):
            process, port = launch(EMULATOR, env=dict(os.environ,
                                                      PROGRAMDATA=str(tmp_path / "shared")))
            end(process)

        assert precious.read_text() == "the user's own file\n"
        target = tmp_path / written
        assert stat.S_ISREG(os.lstat(target).st_mode), "the link was kept in the file's place"
        assert stat.S_IMODE(os.lstat(target).st_mode) == 0o600
        if link.startswith("sessions"):
            assert json.loads(target.read_text())["Format"] == "orvalith-emulator-session"
        else:
            assert target.read_text() == f"{port}\n"
        assert not [name for name in os.listdir(target.parent) if name.endswith(".tmp")]
        victim.assert_unharmed()


def _fifo(path, cap):
    os.mkfifo(path)
    return str(path)


def _device(path, cap):
    return "/dev/zero" if POSIX else "NUL"


def _larger_than_the_cap(path, cap):
    with open(path, "wb") as file:
        file.truncate(cap + 1)  # sparse where the file system can
    return str(path)


def _text(content):
    def make(path, cap):
        path.write_text(content)
        return str(path)
    return make


SESSION_CAP = 2 << 30
STYLE_CAP = 64 << 10
POSIX_ONLY = pytest.mark.skipif(not POSIX, reason=NO_FIFOS)


class TestFilesACommandNames:
    """LoadSession and ExportViewImage read only a regular file of bounded size, never wait for
    a FIFO's writer or read a device, and never quote what a file holds. What they are refused
    is said at once, and the emulator's other clients are answered meanwhile."""

    @pytest.mark.parametrize("command, make, reason", [
        pytest.param("LoadSession", _fifo, "it is a FIFO", marks=POSIX_ONLY, id="session FIFO"),
        pytest.param("ExportViewImage", _fifo, "it is a FIFO", marks=POSIX_ONLY,
                     id="style FIFO"),
        pytest.param("LoadSession", _device, "it is a device", id="session device"),
        pytest.param("ExportViewImage", _device, "it is a device", id="style device"),
        pytest.param("LoadSession", _larger_than_the_cap, f"more than the {SESSION_CAP}",
                     id="session beyond its cap"),
        pytest.param("ExportViewImage", _larger_than_the_cap, f"more than the {STYLE_CAP}",
                     id="style beyond its cap"),
        pytest.param("ExportViewImage", _text(f"{SECRET} first line\n"),
                     'the line is not "key = value"', id="style: a private first line"),
        pytest.param("ExportViewImage", _text(f"background = {SECRET}\n"),
                     "the value of background is not a colour", id="style: a private value"),
        pytest.param("ExportViewImage", _text(f"{SECRET} = 1\n"),
                     "a key that is none of background", id="style: a private key"),
        pytest.param("LoadSession", _text(f'{{"{SECRET}": "\\udce9"}}'),
                     "it holds a text that is not valid Unicode", id="session: a private key"),
    ])
    def test_what_is_refused_and_what_is_said(self, victim, tmp_path, command, make, reason):
        cap = SESSION_CAP if command == "LoadSession" else STYLE_CAP
        named = make(tmp_path / "named", cap)
        picture = tmp_path / "picture.png"
        if command == "LoadSession":
            step = send("LoadSession", {"Filename": named})
        else:
            step = send("ExportViewImage", {"ViewName": "Table", "FilePath": str(picture),
                                            "StylePath": named})
        before = peak_resident_bytes(victim.pid)
        reply = attack(victim.port, [step])[0]

        said = param_of(reply).get("ErrorMessage") or param_of(reply).get("WarningMessage")
        assert reason in (said or ""), param_of(reply)
        assert SECRET not in json.dumps(reply)
        assert peak_resident_bytes(victim.pid) - before < MEMORY_BOUND
        if param_of(reply)["Success"]:  # an unknown key is skipped with a warning
            assert picture.exists()
        else:
            assert not picture.exists()
        victim.assert_unharmed()


# While one connection loads a session, another asks for the version again and again until the
# load is answered; printed: how long the load took and the longest wait of the other commands.
LOADER = r'''
import json, select, sys, time
from support.scripted_peer import dial, encode_frame, read_frame

port, filename = int(sys.argv[1]), sys.argv[2]

def command(name, param, number):
    return encode_frame("JsonNetworkCommand", json.dumps(
        {"JsonCommand": [{"Name": name}, {"Param": dict(param, MessageID=str(number))},
                         {"Data": {}}]}))

with dial(port, timeout=300) as loader, dial(port, timeout=300) as other:
    started = time.monotonic()
    loader.sendall(command("LoadSession", {"Filename": filename, "RestoreData": "no"}, 1))
    waits = []
    while not select.select([loader], [], [], 0)[0]:
        asked = time.monotonic()
        other.sendall(command("GetVersionInfo", {}, len(waits) + 2))
        assert read_frame(other).json()["JsonCommand"][1]["Param"]["Success"]
        waits.append(time.monotonic() - asked)
    load = read_frame(loader).json()["JsonCommand"][1]["Param"]
    print(json.dumps({"load": load, "seconds": time.monotonic() - started, "waits": waits}))
'''


class TestFileWorkOutsideTheLock:
    """Commands run one at a time, but their file work runs beside the others: while a large
    session file is read and checked, every other client is answered at once. (The load held
    the one lock of all commands for its whole run.)"""

    def test_other_clients_are_answered_while_a_session_file_is_read(self, victim, tmp_path):
        rows = 2_000_000
        victim.handle.send_data(pd.DataFrame({f"x{i}": np.linspace(0, 1, rows) * (i + 1)
                                              for i in range(4)}))
        session = tmp_path / "large.session"
        assert param_of(attack(victim.port, [send("SaveSession",
                                                  {"FilePath": str(session)})])[0])["Success"]
        victim.handle.send_data(TABLE)

        result = subprocess.run(python_command(LOADER, victim.port, session),
                                capture_output=True, text=True, env=child_env(), cwd=TESTS,
                                timeout=300)
        assert result.returncode == 0, result.stderr
        outcome = json.loads(result.stdout)
        assert outcome["load"]["Success"], outcome["load"]
        assert outcome["waits"], "the load was answered before any other command was sent"
        # Answered at once: far sooner than the load took, which the lock used to hold them for.
        assert max(outcome["waits"]) < outcome["seconds"] / 4, outcome
        victim.assert_unharmed()


# --- nesting -------------------------------------------------------------------------------------

def _nested_lists(depth):
    return "[" * depth + "]" * depth


def _nested_objects(depth):
    return '{"k": ' * depth + "1" + "}" * depth


class TestNestedInput:
    """Whatever the emulator parses (a command, the JSON texts of script arguments, a session
    file) nests at most 512 levels deep: beyond that it is refused by name, the emulator runs
    on, and its user's table is kept. Echo's arguments, 100,000 levels deep, used to overflow
    the stack and take the emulator and its table down."""

    @pytest.mark.parametrize("step", [
        pytest.param(send("RunScriptCommand", {"Command": "Echo", "ScriptLanguage": "Python",
                                               "Args": _nested_lists(NESTING)}),
                     id="Echo's Args"),
        pytest.param(send("RunScriptCommand", {"Command": "Echo", "ScriptLanguage": "Python",
                                               "KeywordArgs": _nested_objects(NESTING)}),
                     id="Echo's KeywordArgs"),
        pytest.param(send("GetVersionInfo", {}, '{"x": ' + _nested_lists(NESTING) + "}"),
                     id="a command's Data"),
        pytest.param(send("LoadSession", {"Filename": "deep.json"}), id="a session file"),
    ])
    def test_beyond_the_depth_limit_is_refused(self, victim, tmp_path, step):
        (tmp_path / "deep.json").write_text(_nested_objects(NESTING))
        attack(victim.port, [send("SetDefaultSaveSessionPath", {"FilePath": str(tmp_path)})])
        reply = attack(victim.port, [step])[0]
        assert "nested more than 512 levels deep" in error_of(reply)
        victim.assert_unharmed()


# --- memory --------------------------------------------------------------------------------------

ROWS = 100_000_000


def _begin(rows, mode="Replace"):
    return send("BeginModifyTable", {"NumOfEntries": rows, "Mode": mode})


class TestRowBudget:
    """A row count is a number in a request of a few hundred bytes, and a column without values
    is filled at once. The emulator refuses what would go beyond its memory budget before it
    allocates anything: its memory stays within 64 MiB of idle, and its user's table is kept.
    (BeginModifyTable of 100,000,000 rows and two empty columns used to take 3.9 GiB.)"""

    @pytest.mark.parametrize("steps", [
        pytest.param([_begin(ROWS), send("AddColumn", {"NameOfColumn": "x"}),
                      send("AddColumn", {"NameOfColumn": "y"})],
                     id="two empty Float columns"),
        pytest.param([_begin(ROWS), send("AddColumn", {"NameOfColumn": "s",
                                                       "TypeOfColumn": "String"})],
                     id="an empty String column"),
        pytest.param([_begin(ROWS), send("AddColumn", {
            "NameOfColumn": "b", "TypeOfColumn": "Bool", "MetaInfoNames": ["m1", "m2", "m3"],
            "MetaInfoTypes": ["Float", "Float", "Float"]})], id="empty meta-columns"),
        pytest.param([_begin(25_000_000),
                      send("AddColumn", {"NameOfColumn": "f", "TypeOfColumn": "Bool"}),
                      send("WriteValuesToColumn", {"NameOfColumn": "f", "StartIndex": 0,
                                                   "TypeOfColumn": "1DCurve"}, '{"f": [null]}')],
                     id="an empty column retyped by WriteValuesToColumn"),
        pytest.param([_begin(ROWS, "Append"), send("AddColumn", {"NameOfColumn": "power"}),
                      send("AddColumn", {"NameOfColumn": "site", "TypeOfColumn": "String"}),
                      send("EndModifyTable")],
                     id="Append to the user's table"),
    ])
    def test_storage_beyond_the_budget_is_refused_before_it_is_made(self, victim, steps):
        before = peak_resident_bytes(victim.pid)
        replies = attack(victim.port, steps, wait=60.0)
        grown = peak_resident_bytes(victim.pid) - before
        refusals = [param_of(reply)["ErrorMessage"] for reply in replies
                    if not param_of(reply)["Success"]]
        assert any("more than the emulator's memory budget" in text for text in refusals), replies
        assert grown < MEMORY_BOUND, f"the emulator took {grown >> 20} MiB more"
        victim.assert_unharmed()

    def test_a_large_upload_fits_the_default_budget(self, victim):
        # 10,000,000 rows of 8 Float columns, as the large upload benchmark sends them.
        rows = 10_000_000
        frame = pd.DataFrame({f"x{i}": np.arange(rows, dtype=np.float64) * (i + 1)
                              for i in range(8)})
        victim.handle.send_data(frame)
        del frame
        info = param_of(attack(victim.port, [send("GetEmulatorInfo")])[0])
        assert info["Rows"] == rows


# --- the launcher --------------------------------------------------------------------------------

@pytest.fixture
def launcher(tmp_path):
    """A running OrvalithStarter (its instances leave their port files in a folder of the
    test's own); the ports of the instances the test saw started are closed afterwards."""
    env = dict(os.environ, PROGRAMDATA=str(tmp_path / "programdata"))
    process, port = launch(raduviroda.emulator.starter_path(), env=env)
    started = []
    try:
        yield port, started
    finally:
        for instance in started:
            close_instance(instance)
        if POSIX:
            # Instances the test did not see started (it failed halfway, say) end with it too.
            children = []
            with contextlib.suppress(OSError):  # a kernel without the children lists
                for task in os.listdir(f"/proc/{process.pid}/task"):
                    with open(f"/proc/{process.pid}/task/{task}/children") as listed:
                        children += listed.read().split()
            for child in children:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(child), 15)
        end(process)


def _started_ports(replies):
    return [param_of(reply)["Port"] for reply in replies
            if "no reply" not in reply and param_of(reply)["Success"]]


class TestLauncher:
    """StartOrvalith passes on only the options every client may give an instance (-n and
    --port N by default): --log would make the instance write anywhere its user may, and the
    notify options are the launcher's own. Anything else is refused by name and nothing is
    started. And the launcher runs at most 8 instances at once (by default)."""

    @pytest.mark.parametrize("arguments, reason", [
        ("--log {log}", "the option --log is not one"),
        ("--log={log}", "the option --log is not one"),
        ("-n --port 0 --log {log}", "the option --log is not one"),
        ("--TCP-Notify 127.0.0.1:9 --TCP-Notify-MessageID 1", "the option --TCP-Notify is not one"),
        ('"{log}"', "is neither an option nor the value of one"),
        ("-n --port 0", None),
    ])
    def test_only_allowed_options_reach_an_instance(self, launcher, tmp_path, arguments, reason):
        port, started = launcher
        log = tmp_path / "written-anywhere.log"
        # A MessageID with a line end: in a log the instance kept, it would start a line of
        # the attacker's.
        replies = attack(port, [send("StartOrvalith", {
            "Arguments": arguments.format(log=log), "MessageID": "7\nforged log line"})])
        started += _started_ports(replies)
        if reason is None:
            assert len(started) == 1, replies
            return
        assert reason in error_of(replies[0])
        assert "it passes on -n and --port VALUE" in error_of(replies[0])
        assert not log.exists()
        if POSIX:
            # An instance leaves its port file before it reports, and the launcher answers a
            # start only after the report: none was started. (On Windows instances leave it in
            # the shell's ProgramData, which the test cannot give them.)
            assert not (tmp_path / "programdata" / "orvalith" / "LastOrvalithPort.ini").exists()

    def test_no_more_instances_run_at_once_than_the_limit(self, launcher):
        port, started = launcher
        replies = attack(port, [send("StartOrvalith") for _ in range(11)], wait=60.0)
        started += _started_ports(replies)
        assert len(started) == 8, replies
        for reply in replies[8:]:
            assert "8 instances started by this starter are running" in error_of(reply)
