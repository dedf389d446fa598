"""start_orvalith: the decision between the ways of starting, the direct start with its command
line and start notification, and what follows a start (handshake, first table, first cockpit).

The direct start runs a small stand-in instance (an executable Python script) that records
its command line, announces itself like the application does and answers as the scripted
peer does. Windows runs no script as a program: there a command file starts the script with
this interpreter."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pandas as pd
import pytest

import raduviroda

HERE = pathlib.Path(__file__).parent

INSTANCE = """\
#!{python}
import json, os, sys, threading
sys.path.insert(0, {here!r})
if sys.platform == "win32":
    del sys.argv[0]  # the command file passes its own path first, standing for the program
from support.scripted_peer import NoReply, ScriptedPeer

record = os.environ["FAKE_INSTANCE_RECORD"]
with open(record + ".argv.part", "w") as f:
    json.dump(sys.argv, f)
os.replace(record + ".argv.part", record + ".argv")
if os.environ.get("FAKE_INSTANCE_EXIT_EARLY"):
    sys.exit(3)
args = sys.argv[1:]
notify = args[args.index("--TCP-Notify") + 1]
message_id = args[args.index("--TCP-Notify-MessageID") + 1]
closed = threading.Event()

def on_close(command):
    closed.set()
    return NoReply()

with ScriptedPeer() as peer:
    peer.set_default("CloseOrvalith", on_close)
    peer.set_default("GetSelection", lambda c: None)
    host, port = notify.rsplit(":", 1)
    notification = {{"JsonCommand": [{{"Name": "StartNotification"}},
                                     {{"Param": {{"Port": peer.port, "Address": "127.0.0.1"}}}},
                                     {{"Data": {{}}}}]}}
    peer.send_to_server(host, int(port), "JsonNetworkResponse:" + message_id,
                        json.dumps(notification))
    closed.wait(60)
    # Written under another name first: the test reads the file as soon as it exists.
    with open(record + ".commands.part", "w") as f:
        json.dump([c.envelope for c in peer.commands if c.frame_name == "JsonNetworkCommand"], f)
    os.replace(record + ".commands.part", record + ".commands")
"""

STARTING = "Starting up Orvalith... this may take a bit... \r"
DONE = "Done" + " " * 55 + "\n"
FROM_PATH_FAILED = "Could not start Orvalith from the given path. Does it exist in that location?"
NO_INSTALLATION = ("Could not find a local Orvalith installation. Use the 'path' parameter of "
                   "start_orvalith() to specify the location of orvalith.exe.\nstart_orvalith() "
                   "also starts Orvalith through its launcher service, OrvalithStarter, when that "
                   "runs (the emulator's: 'raduviroda starter' or 'python -m raduviroda.emulator "
                   "--starter').")
STARTER_NOT_RUNNING = ("Could not find a running OrvalithStarter process. \nEnsure that you have "
                       "it correctly installed and running.")


def location_message(variable, value):
    return (f"Tried to start Orvalith using the {variable} environment variable, but could not "
            f"start executable at: '{value}'.\nYou can also use the 'path' parameter of "
            f"start_orvalith() to specify the location of orvalith.exe.")


@pytest.fixture
def clean_environment(monkeypatch, tmp_path):
    for name in ("ORVALITH_LOCATION", "ORVALITH_DISCOVERY_LOCATION", "ORVALITH_FREE_LOCATION"):
        monkeypatch.delenv(name, raising=False)
    return tmp_path


@pytest.fixture
def instance(clean_environment, monkeypatch):
    """The path of a stand-in instance, and the records it leaves."""
    folder = clean_environment
    script = folder / "fake-orvalith"
    script.write_text(INSTANCE.format(python=sys.executable, here=str(HERE)))
    script.chmod(0o755)
    if sys.platform == "win32":
        program = folder / "fake-orvalith.cmd"
        program.write_text(f'@"{sys.executable}" "{script}" "%~f0" %*\n')
        script = program
    record = folder / "record"
    monkeypatch.setenv("FAKE_INSTANCE_RECORD", str(record))

    class Instance:
        path = str(script)

        @staticmethod
        def argv():
            return json.loads((folder / "record.argv").read_text())

        @staticmethod
        def commands(handle):
            """Closes the instance and returns the commands it received."""
            handle.close()
            done = folder / "record.commands"
            deadline = time.monotonic() + 10
            while not done.exists() and time.monotonic() < deadline:
                time.sleep(0.02)
            return [envelope["JsonCommand"] for envelope in json.loads(done.read_text())]

    return Instance


def names(commands):
    return [c[0]["Name"] for c in commands]


class TestDirectStart:
    @pytest.mark.parametrize("how", ["path", "ORVALITH_LOCATION", "ORVALITH_FREE_LOCATION"])
    def test_start_runs_the_handshake(self, instance, monkeypatch, capsys, how):
        if how == "path":
            handle = raduviroda.start_orvalith(path=instance.path)
        else:
            monkeypatch.setenv("ORVALITH_LOCATION", "")  # empty counts as not set
            monkeypatch.setenv(how, instance.path)
            handle = raduviroda.start_orvalith()
        out = capsys.readouterr().out
        assert out.startswith(STARTING + DONE)
        argv = instance.argv()
        assert argv[0] == instance.path
        assert argv[1:5] == ["-n", "--TCP-Notify", argv[3], "--TCP-Notify-MessageID"]
        assert argv[3].startswith("127.0.0.1:") and argv[5].isdigit() and len(argv) == 6
        assert handle._address == b"127.0.0.1" and handle._port > 0
        assert names(instance.commands(handle)) == ["RegisterClient", "CloseOrvalith"]

    def test_arguments_come_before_the_notify_options(self, instance):
        handle = raduviroda.start_orvalith(path=instance.path, arguments="--x 1")
        assert instance.argv()[1:4] == ["--x", "1", "-n"]
        instance.commands(handle)

    def test_first_table_and_cockpit(self, instance):
        frame = pd.DataFrame({"a": [1.0, 2.0]})
        handle = raduviroda.start_orvalith(path=instance.path, data=frame, cockpit="A",
                                           dashboard="B")
        commands = instance.commands(handle)
        assert names(commands) == ["RegisterClient", "BeginModifyTable", "AddColumn",
                                   "EndModifyTable", "StartDashboard", "CloseOrvalith"]
        assert commands[4][1]["Param"]["ID"] == "B"

    def test_cockpit_by_keyword(self, instance):
        handle = raduviroda.start_orvalith(path=instance.path, cockpit="A")
        assert instance.commands(handle)[1][1]["Param"]["ID"] == "A"

    def test_data_none_is_handed_to_send_data(self, instance):
        with pytest.raises(SystemError, match="Could not determine the number of entries"):
            raduviroda.start_orvalith(path=instance.path, data=None)

    def test_an_instance_that_ends_before_announcing_itself_fails_at_once(self, instance,
                                                                          monkeypatch):
        monkeypatch.setenv("FAKE_INSTANCE_EXIT_EARLY", "1")
        start = time.monotonic()
        with pytest.raises(SystemError) as raised:
            raduviroda.start_orvalith(path=instance.path)
        assert str(raised.value) == FROM_PATH_FAILED
        assert time.monotonic() - start < 10


class TestDecision:
    def test_missing_path(self, clean_environment, capsys):
        with pytest.raises(SystemError) as raised:
            raduviroda.start_orvalith(path=str(clean_environment / "nothing-here"))
        assert str(raised.value) == FROM_PATH_FAILED
        assert STARTING not in capsys.readouterr().out

    def test_missing_location_variable_target(self, clean_environment, monkeypatch):
        target = str(clean_environment / "nothing-here")
        monkeypatch.setenv("ORVALITH_DISCOVERY_LOCATION", target)
        with pytest.raises(SystemError) as raised:
            raduviroda.start_orvalith()
        assert str(raised.value) == location_message("ORVALITH_DISCOVERY_LOCATION", target)

    @pytest.mark.parametrize("kwargs, message", [
        ({}, NO_INSTALLATION),
        ({"local_orvalith": False}, STARTER_NOT_RUNNING),
        ({"local_orvalith": False, "path": "/x/orvalith"}, NO_INSTALLATION),
        ({"local_orvalith": None}, NO_INSTALLATION),
        ({"local_orvalith": 1, "path": "/x/orvalith"}, NO_INSTALLATION),
    ])
    def test_without_installation_or_service(self, clean_environment, kwargs, message):
        with pytest.raises(SystemError) as raised:
            raduviroda.start_orvalith(**kwargs)
        assert str(raised.value) == message

    def test_a_given_path_is_not_started_unless_local(self, clean_environment, monkeypatch):
        monkeypatch.setenv("ORVALITH_LOCATION", "/opt/orvalith/orvalith")
        with pytest.raises(SystemError) as raised:
            raduviroda.start_orvalith(local_orvalith=False, path="/x/orvalith")
        assert str(raised.value) == location_message("ORVALITH_LOCATION", "/opt/orvalith/orvalith")

    def test_rejected_arguments(self):
        with pytest.raises(RuntimeWarning) as raised:
            raduviroda.start_orvalith(path=5)
        assert str(raised.value) == "unable to parse arguments for start_orvalith failed"


@pytest.mark.skipif(sys.platform == "win32",
                    reason="zombies are a POSIX matter: Windows keeps no entry of an ended "
                           "process for its parent to reap (the detached start closes its handle)")
def test_no_zombie_is_left_behind(instance):
    # The started instance is detached: when it ends it must not linger as a zombie.
    handle = raduviroda.start_orvalith(path=instance.path)
    instance.commands(handle)
    code = textwrap.dedent("""
        import os
        zombies = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    stat = open(f"/proc/{pid}/stat").read()
                except OSError:
                    continue
                fields = stat.rsplit(")", 1)[1].split()
                if fields[0] == "Z" and int(fields[1]) == PARENT:
                    zombies.append(pid)
        print(zombies)
    """).replace("PARENT", str(os.getpid()))
    deadline = time.monotonic() + 5
    while True:
        zombies = subprocess.run([sys.executable, "-c", code], capture_output=True,
                                 text=True).stdout.strip()
        if zombies == "[]" or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert zombies == "[]"


@pytest.mark.parametrize("output", ["nowhere", "a file"])
def test_a_started_instance_never_holds_the_starting_scripts_output(tmp_path, program_data,
                                                                     output):
    """A script that starts the emulator and ends, run with its output captured: the capture
    ends with the script, not with the emulator, which runs on. Its own lines go to the file
    that RADUVIRODA_INSTANCE_OUTPUT names, if any."""
    from support.emulator_client import EMULATOR, emulator_info

    if EMULATOR is None:  # pragma: no cover - the package was built without it
        pytest.skip("orvalith-emulator is not installed with the package")
    _, environment = program_data
    environment = {**os.environ, **environment}
    for name in ("ORVALITH_LOCATION", "ORVALITH_DISCOVERY_LOCATION", "ORVALITH_FREE_LOCATION",
                 "RADUVIRODA_INSTANCE_OUTPUT"):
        environment.pop(name, None)
    written = tmp_path / "instance output.txt"
    if output == "a file":
        environment["RADUVIRODA_INSTANCE_OUTPUT"] = str(written)
    script = (f"import raduviroda\nhandle = raduviroda.start_orvalith(path={EMULATOR!r})\n"
              "print('port', handle._port)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, env=environment)
    assert done.returncode == 0, done.stderr
    port = int(done.stdout.split("port ")[1])
    handle = raduviroda.connect("127.0.0.1", port)
    try:
        assert emulator_info(handle)["Pid"] > 0, "the emulator runs on"
    finally:
        handle.close()
    if output == "a file":
        deadline = time.monotonic() + 10
        while f"listening on 127.0.0.1:{port}" not in (
                written.read_text() if written.exists() else ""):
            assert time.monotonic() < deadline, "the emulator's lines are not in the file"
            time.sleep(0.05)
