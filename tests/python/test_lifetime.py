"""Emulators and launcher services that live as long as a block, or as the process that
started them: raduviroda.emulator.running() and starter()."""

import contextlib
import os
import signal
import socket
import subprocess

import pytest
from support.children import child_env, python_command
from support.emulator_client import EMULATOR, emulator_info
from support.waiting import Background

import raduviroda
import raduviroda.emulator

pytestmark = pytest.mark.skipif(EMULATOR is None, reason="the emulator was not installed")

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = [{"name": "x", "type": "Float", "data": [1.0, 2.0, 3.0]}]


class Boom(Exception):
    pass


@pytest.mark.parametrize("raises", [False, True], ids=["block ends", "block raises"])
def test_the_emulator_ends_with_its_block(raises):
    emulator = raduviroda.emulator.running()
    with pytest.raises(Boom) if raises else contextlib.nullcontext():
        with emulator as orv:
            process = emulator.process
            orv.send_data(TABLE)
            assert orv.send_command("RowCount") == 3
            if raises:
                raise Boom
    # Ended through CloseOrvalith, its own clean way out, and waited for.
    assert process.returncode == 0
    assert not emulator.running and emulator.handle is None
    assert orv._port == -1


def test_options_reach_the_command_line(tmp_path):
    log = tmp_path / "connector.log"
    with raduviroda.emulator.running(page=False, memory_budget=32, log=log) as orv:
        arguments = emulator_info(orv)["Arguments"]
        assert arguments[1:] == ["--no-page", "--memory-budget", "32", "--log", str(log),
                                 "--parent-pid", str(os.getpid())]
    assert log.exists()


@pytest.mark.parametrize("make, options, error, named", [
    ("running", {"prot": 5}, TypeError, "'prot'"),
    ("running", {"port": 70000}, ValueError, "port"),
    ("running", {"port": "80"}, TypeError, "port"),
    ("running", {"page": 0}, TypeError, "page"),
    ("running", {"memory_budget": 15}, ValueError, "memory_budget"),
    ("running", {"log": ""}, ValueError, "log"),
    ("running", {"timeout": -1}, ValueError, "timeout"),
    ("starter", {"allow_options": "--title"}, TypeError, "allow_options"),
    ("starter", {"allow_flags": ["--TCP-Notify"]}, ValueError, "--TCP-Notify"),
    ("starter", {"start_timeout": 0}, ValueError, "start_timeout"),
    ("starter", {"page": False}, TypeError, "'page'"),
])
def test_bad_options_are_refused_before_anything_starts(make, options, error, named):
    with pytest.raises(error, match=named):
        getattr(raduviroda.emulator, make)(**options)


def test_an_emulator_that_cannot_start_says_so():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        emulator = raduviroda.emulator.running(port=taken.getsockname()[1])
        with pytest.raises(raduviroda.StartFailed, match="exit status 1 before it reported"):
            emulator.start()
    assert emulator.process is None


def test_the_starter_and_its_instances_end_with_the_block():
    with raduviroda.emulator.starter() as service:
        process = service.process
        orv = service.start_orvalith(data=TABLE)
        assert orv.send_command("RowCount") == 3
        # The instance runs for this process too.
        assert emulator_info(orv)["Arguments"][1:3] == ["--parent-pid", str(os.getpid())]
    assert orv._port == -1
    assert process.poll() is not None
    if os.name != "nt":
        # SIGTERM, its clean end. Windows has no clean way to end it from outside unless it
        # shares this console (Ctrl-Break); TerminateProcess takes nothing from a service
        # that removes nothing when it ends.
        assert process.returncode == 0


# A fresh interpreter starts the program with running() or starter(), prints its pid and then
# waits to be killed, or ends on its own. Its standard error is a pipe that the program
# inherits: the pipe reaches its end once both have ended, and carries what the program said.
CHILD = """
    import sys
    import raduviroda.emulator
    program = getattr(raduviroda.emulator, sys.argv[1])()
    program.start()
    print("pid", program.pid, flush=True)
    if sys.argv[2] == "killed":
        sys.stdin.read()
"""


@pytest.mark.parametrize("make, name", [("running", "orvalith-emulator"),
                                        ("starter", "OrvalithStarter")])
@pytest.mark.parametrize("end", ["killed", "exits"])
def test_the_program_ends_with_the_process_that_started_it(make, name, end):
    child = subprocess.Popen(python_command(CHILD, make, end), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env(),
                             cwd=HERE)
    said = Background(child.stderr.read)
    pid = None
    try:
        started = Background(lambda: next(line for line in child.stdout
                                          if line.startswith(b"pid ")))
        pid = int(started.outcome(60).split()[1])
        if end == "killed":
            child.kill()  # SIGKILL; TerminateProcess on Windows: no atexit, no finally
        child.wait(60)
        # Both ends closed: the child's and the program's.
        stderr = said.outcome(30).decode("utf-8", "replace")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if pid is not None and not said.finished():  # the program runs on: a failure
            os.kill(pid, getattr(signal, "SIGKILL", signal.SIGTERM))
    ran_for = f"{name}: the process {child.pid} it ran for has ended: closing"
    if end == "killed":
        assert ran_for in stderr, stderr
    else:
        # atexit ended it before the process did, so it never had to notice.
        assert ran_for not in stderr, stderr
