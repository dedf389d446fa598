"""Other programs on the machine against the user's session: a hostile process (attacker.py,
a process of its own) tries what a second local user could, and gets nothing.

Who attacks, in the tables below:
- "guessing": a program that does not know the user's secret;
- "another user": the same program run as `nobody` (through setpriv, when the tests run as
  root), which first tries to read the user's secret file;
- "same user": a program of the user's own, which knows the secret. It is as trusted as the
  user, but still may not answer for a connection it does not own.
"""

import json
import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from support.emulator_client import EMULATOR, emulator_info
from support.process_facts import resident_bytes
from support.scripted_peer import FrameError, dial, encode_frame, read_frame, secret_path

import raduviroda

HERE = os.path.dirname(os.path.abspath(__file__))
ATTACKER = os.path.join(HERE, "support", "attacker.py")
MiB = 1 << 20

if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)


def can_run_as_nobody():
    return (sys.platform != "win32" and os.geteuid() == 0
            and subprocess.run(["which", "setpriv"], capture_output=True).returncode == 0)


NOBODY_REASON = "another user needs root and setpriv to run the attacker as nobody"

ATTACKERS = {
    "guessing": "guess",
    "another user": "nobody",
    "same user": "user",
}


class Attack:
    """An attacker process running in the background."""

    def __init__(self, who, *arguments):
        key = ATTACKERS[who]
        command = [sys.executable, ATTACKER]
        if key == "nobody":
            if not can_run_as_nobody():
                pytest.skip(NOBODY_REASON)
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                       *command]
            key = f"file:{secret_path()}"
        self.process = subprocess.Popen([*command, arguments[0], key, *map(str, arguments[1:])],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, cwd="/" if key.startswith("file:") else HERE)

    def ready(self):
        """Waits until the attack is under way."""
        assert self.process.stdout.readline().strip() == "ready", self.process.stderr.read()
        return self

    def result(self, timeout=60):
        # Read through the same buffered stream as ready(): it may hold the result already.
        self.process.wait(timeout)
        out, err = self.process.stdout.read(), self.process.stderr.read()
        assert self.process.returncode == 0, err
        return json.loads(out.strip().splitlines()[-1])


def attack(who, *arguments, timeout=60):
    return Attack(who, *arguments).result(timeout)


def own_server_port(handle):
    """The port of this process's own server, as any process can read it off the command line
    of the instance it started."""
    arguments = emulator_info(handle)["Arguments"]
    return int(arguments[arguments.index("--TCP-Notify") + 1].rpartition(":")[2])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


linux_only = pytest.mark.skipif(sys.platform != "linux", reason="reads other processes in /proc")


# --- forged replies and clicks -----------------------------------------------------------------

@pytest.mark.parametrize("who", ATTACKERS)
def test_forged_replies_do_not_replace_a_table(orv, who):
    table = pd.DataFrame({"x": np.arange(200_000, dtype=float)})
    orv.send_data(table)
    spray = Attack(who, "spray", own_server_port(orv), 6).ready()
    try:
        for _ in range(5):
            back = orv.get_data()
            assert back["x"].tolist() == table["x"].tolist()
    finally:
        result = spray.result()
    if who == "same user":
        assert result["frames"] > 0, "the program of the user's own did get through"
    else:
        assert result["frames"] == 0 and result["refused"] > 0
    if who == "another user":
        assert result["key"].startswith("unreadable")


@pytest.mark.parametrize("who", ATTACKERS)
def test_forged_clicks_do_not_reach_a_callback(orv, who):
    calls = []
    orv.add_toolbar_button(lambda: calls.append("click"), label="Go")
    # Every id of the last 10 s: the button's is among them.
    result = attack(who, "spray", own_server_port(orv), 1.5, 10_000)
    assert result["frames"] > 0 if who == "same user" else result["frames"] == 0
    # A real click still arrives.
    assert orv.send_command("ClickToolbarButton", "Go") == 1
    deadline = time.monotonic() + 10
    while not calls and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    assert calls == ["click"]


# --- start hijack ------------------------------------------------------------------------------

STARTS = {
    "direct": (3, lambda: raduviroda.start_orvalith(path=EMULATOR)),
    "through the launcher": (2, lambda: raduviroda.start_orvalith(local_orvalith=False)),
}


@linux_only
@pytest.mark.parametrize("how", STARTS)
@pytest.mark.parametrize("who", ["guessing", "another user"])
def test_only_the_started_instance_can_announce_itself(request, who, how):
    starts, start = STARTS[how]
    if how == "through the launcher":
        request.getfixturevalue("starter")
    hijack = Attack(who, "hijack-start", 60, starts).ready()
    handles = []
    try:
        for _ in range(starts):
            handle = start()
            handles.append(handle)
            assert emulator_info(handle)["Pid"] > 0  # the real instance answers
    finally:
        result = hijack.result()
        for handle in handles:
            handle.close()
    assert result["seen"] >= starts, result
    assert result["sent"] == 0 and result["reached"] == 0, result


# --- commands as the user ----------------------------------------------------------------------

COMMANDS = {
    "SaveSession over a file": ("SaveSession", {"Path": "{target}", "Mode": "Overwrite"}),
    "LoadSession of a private file": ("LoadSession", {"Path": "{target}"}),
    "CloseOrvalith": ("CloseOrvalith", {}),
    "ExportViewImage with a style": ("ExportViewImage", {"StylePath": "{target}",
                                                         "ViewName": "View 1"}),
}


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("who", ["guessing", "another user"])
def test_commands_without_the_secret_get_nothing(orv, tmp_path, who, command):
    name, param = COMMANDS[command]
    target = tmp_path / "private.txt"
    target.write_text("first line of a private file\n")
    param = json.loads(json.dumps(param).replace("{target}", str(target).replace("\\", "\\\\")))
    result = attack(who, "command", orv._port, name, json.dumps(param))
    assert not result["handshake"] and result["reply"] is None, result
    assert target.read_text() == "first line of a private file\n"
    assert emulator_info(orv)["Pid"] > 0  # still there, still answering


@pytest.mark.parametrize("who", ["guessing", "another user"])
def test_the_launcher_takes_no_commands_without_the_secret(starter, tmp_path, who):
    target = tmp_path / "injected.log"
    param = {"Arguments": f"--log {target}"}
    result = attack(who, "command", starter.port, "StartOrvalith", json.dumps(param))
    assert not result["handshake"] and result["reply"] is None, result
    check = attack("same user", "command", starter.port, "CheckOrvalithStartup", "{}")
    assert check["reply"]["JsonCommand"][1]["Param"]["Success"] is True
    assert not target.exists()


# --- memory from tiny requests, descriptors ----------------------------------------------------

@linux_only
@pytest.mark.parametrize("who", ["guessing", "same user"])
def test_an_announced_gigabyte_takes_no_memory(orv, starter, who):
    pid = emulator_info(orv)["Pid"]
    targets = {"emulator": (orv._port, lambda: resident_bytes(pid)),
               "launcher": (starter.port, lambda: resident_bytes(starter.pid)),
               "this process": (own_server_port(orv), lambda: resident_bytes(os.getpid()))}
    for where, (port, rss) in targets.items():
        before = rss()
        attacks = [Attack(who, "big-header", port, 2) for _ in range(8)]
        for each in attacks:
            each.ready()
        during = rss()
        for each in attacks:
            result = each.result()
            assert result["handshake"] == (who == "same user"), where
        assert during - before < 64 * MiB, f"{where}: {(during - before) / MiB:.0f} MiB"


@linux_only
def test_a_flood_of_clicks_is_bounded(peer):
    """The application (a peer of the user's) clicks a button far faster than its callback
    runs: the clicks that wait are bounded, the rest are dropped, memory stays flat."""
    import threading

    handle = raduviroda.connect(peer.address, peer.port)
    release = threading.Event()
    calls = []

    def slow_callback():
        calls.append(1)
        release.wait(30)

    handle.add_toolbar_button(slow_callback, label="Go")
    (added,) = [c for c in peer.commands if c.command_name() == "AddToolbarButton"]
    name = f"JsonNetworkResponse:{added.param['CallbackID']}"
    click = json.dumps({"JsonCommand": [{"Name": "ToolbarButtonClicked"},
                                        {"Param": {"Label": "Go", "Pad": "p" * 200}},
                                        {"Data": {}}]})
    log = Path(raduviroda.__file__).with_name("raduviroda.log")
    log_before = log.stat().st_size
    before = resident_bytes(os.getpid())
    for _ in range(300_000):
        peer.send_to_client(name, click, added.connection_id)
    during = resident_bytes(os.getpid())
    release.set()
    assert during - before < 64 * MiB, f"{(during - before) / MiB:.0f} MiB"
    # The log counts the dropped clicks instead of writing a line for each: it stays small and
    # keeps what came before (the connection to this peer, say).
    summary = re.compile(rf"dropped ([\d,]+) messages named {re.escape(name)}: .* in the last 1 s")
    deadline = time.monotonic() + 10
    while not summary.search(log.read_text(errors="replace")):
        assert time.monotonic() < deadline, "no summary of the dropped clicks"
        time.sleep(0.1)
    text = log.read_text(errors="replace")
    assert log.stat().st_size - log_before < MiB, log.stat().st_size - log_before
    assert f"dialled connection to {peer.address}:{peer.port}: connected" in text
    # The waiting clicks run now; then no more come.
    deadline, seen = time.monotonic() + 60, -1
    while seen != len(calls) and time.monotonic() < deadline:
        seen = len(calls)
        time.sleep(0.5)
    assert 2 <= len(calls) < 300_000, len(calls)


@linux_only
def test_a_client_that_does_not_read_is_let_go(orv):
    orv.send_data(pd.DataFrame({"x": np.arange(20_000, dtype=float)}))
    pid = emulator_info(orv)["Pid"]
    before = resident_bytes(pid)
    flood = Attack("same user", "flood", orv._port, 3000, 3).ready()
    during = resident_bytes(pid)
    result = flood.result()
    assert result["closed"], result
    assert during - before < 64 * MiB, f"{(during - before) / MiB:.0f} MiB"
    assert len(orv.get_data()) == 20_000


@linux_only
def test_out_of_descriptors_the_server_waits_instead_of_spinning(tmp_path):
    import resource

    log = tmp_path / "emulator.log"

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    process = subprocess.Popen([EMULATOR, "--log", str(log)], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, preexec_fn=few_descriptors,
                               env=dict(os.environ, PROGRAMDATA=str(tmp_path)))
    try:
        port = int(re.search(r":(\d+)", process.stdout.readline()).group(1))
        page_port = int(re.search(r"127\.0\.0\.1:(\d+)/", process.stdout.readline()).group(1))
        holder = Attack("guessing", "hold", port, 100, 4).ready()
        # Its page's listener meets the same shortage.
        waiting_at_the_page = [socket.create_connection(("127.0.0.1", page_port), timeout=5)
                               for _ in range(20)]
        cpu_before, log_before = cpu_seconds(process.pid), log.stat().st_size
        time.sleep(2)
        cpu_used = cpu_seconds(process.pid) - cpu_before
        log_grown = log.stat().st_size - log_before
        assert holder.result()["held"] >= 48
        assert cpu_used < 0.5, f"{cpu_used:.2f} s of CPU in 2 s"
        assert log_grown < 64 * 1024, f"the log grew by {log_grown} bytes in 2 s"
        for sock in waiting_at_the_page:
            sock.close()
        # Descriptors back, it serves again.
        deadline = time.monotonic() + 10
        while True:
            try:
                with dial(port) as sock:
                    command = {"JsonCommand": [{"Name": "GetEmulatorInfo"},
                                               {"Param": {"MessageID": "1"}}, {"Data": {}}]}
                    sock.sendall(encode_frame("JsonNetworkCommand", json.dumps(command)))
                    assert read_frame(sock).json()["JsonCommand"][1]["Param"]["Success"]
                break
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.1)
    finally:
        process.terminate()
        process.wait(10)


# --- connections held to starve a peer ---------------------------------------------------------

SIEGE = 2000  # connections, about twice the usual descriptor limit


def serve_with_descriptors(command, environment, descriptors=1024):
    """A server of ours as a process with the usual limit of descriptors, and its port (from
    the line it prints first)."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True, preexec_fn=limit, env=dict(os.environ, **environment))
    line = process.stdout.readline()
    match = re.search(r"127\.0\.0\.1:(\d+)", line)
    assert match, line
    return process, int(match.group(1))


def besieger():
    """Who holds the connections: another user where the machine allows it."""
    return "another user" if can_run_as_nobody() else "guessing"


def round_trip(port, name, param):
    """Dials `port` as a program of the user, sends one command and reads its reply."""
    with dial(port, timeout=10) as sock:
        command = {"JsonCommand": [{"Name": name}, {"Param": {"MessageID": "1", **param}},
                                   {"Data": {}}]}
        sock.sendall(encode_frame("JsonNetworkCommand", json.dumps(command)))
        return read_frame(sock).json()["JsonCommand"][1]["Param"]


@linux_only
@pytest.mark.parametrize("server", ["emulator", "launcher"])
def test_connections_held_without_the_secret_keep_no_client_out(tmp_path, server):
    """Another user holds 2,000 connections to the server and opens a new one for each that
    is closed: a client of the user still gets in, and gets its answer within a second."""
    if server == "emulator":
        command = [EMULATOR, "--no-page", "--log", str(tmp_path / "server.log")]
        name, param = "GetEmulatorInfo", {}
    else:
        command = [raduviroda.emulator.starter_path(), "--log", str(tmp_path / "server.log")]
        name, param = "CheckOrvalithStartup", {}
    process, port = serve_with_descriptors(
        command, {"PROGRAMDATA": str(tmp_path), "XDG_DOCUMENTS_DIR": str(tmp_path)})
    try:
        siege = Attack(besieger(), "besiege", port, SIEGE, 8, "plain").ready()
        times = []
        for _ in range(5):
            start = time.monotonic()
            reply = round_trip(port, name, param)
            times.append(time.monotonic() - start)
            assert reply.get("Success", True) is not False, reply
        result = siege.result()
        assert result["opened"] >= SIEGE and result["closed"] >= SIEGE - 64, result
        assert max(times) < 1.0, [f"{t:.3f}" for t in times]
        # The flood left a trace that a person can read: counts, not a line per connection.
        log = (tmp_path / "server.log").read_text()
        assert "in the last 1 s" in log
        assert log.count("\n") < 2000, log.count("\n")
    finally:
        process.terminate()
        process.wait(10)


@linux_only
def test_connections_held_to_the_sessions_own_server_keep_no_instance_out(orv):
    """The same against this process's own server: an instance started meanwhile still
    reaches it with its start notification."""
    siege = Attack(besieger(), "besiege", own_server_port(orv), SIEGE, 10, "plain").ready()
    handles = []
    try:
        start = time.monotonic()
        handles.append(raduviroda.start_orvalith(path=EMULATOR))
        took = time.monotonic() - start
        assert emulator_info(handles[0])["Pid"] > 0
        assert emulator_info(orv)["Pid"] > 0, "the first instance is still reached"
    finally:
        result = siege.result()
        for handle in handles:
            handle.close()
    assert result["opened"] >= SIEGE, result
    assert took < 2.0, f"{took:.2f} s"


@linux_only
def test_the_users_own_connections_beyond_the_bound_are_refused_not_hung(tmp_path):
    """A program of the user's own that holds more authenticated connections than the bound
    has the excess refused at once; the server serves on."""
    process, port = serve_with_descriptors(
        [EMULATOR, "--no-page", "--max-connections", "20", "--log", str(tmp_path / "e.log")],
        {"PROGRAMDATA": str(tmp_path)})
    held = []
    try:
        for _ in range(20):
            held.append(dial(port, timeout=5))
        assert round_trip_on(held[0])["Success"]
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=5) as refused:
            assert refused.recv(1) == b"", "closed without a word"
        assert time.monotonic() - start < 1.0
        held.pop().close()
        deadline = time.monotonic() + 5
        while True:
            try:
                assert round_trip(port, "GetEmulatorInfo", {})["Success"]
                break
            except (OSError, FrameError):
                assert time.monotonic() < deadline, "no room after one left"
        assert "refused" in (tmp_path / "e.log").read_text()
    finally:
        for sock in held:
            sock.close()
        process.terminate()
        process.wait(10)


def round_trip_on(sock):
    command = {"JsonCommand": [{"Name": "GetEmulatorInfo"}, {"Param": {"MessageID": "2"}},
                               {"Data": {}}]}
    sock.sendall(encode_frame("JsonNetworkCommand", json.dumps(command)))
    return read_frame(sock).json()["JsonCommand"][1]["Param"]


@linux_only
def test_the_secret_file_is_the_users_alone():
    path = secret_path()
    if os.environ.get("RADUVIRODA_SECRET_FILE"):
        pytest.skip("the secret is a file of the environment's choice")
    facts, folder = os.stat(path), os.stat(os.path.dirname(path))
    assert (facts.st_mode & 0o777, folder.st_mode & 0o777) == (0o600, 0o700)
    assert facts.st_uid == folder.st_uid == os.geteuid()
