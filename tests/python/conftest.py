import contextlib
import os
import sys

import pytest
from support.emulator_client import EMULATOR
from support.machine_folders import NOT_OWN_FOLDERS, OWN_FOLDERS, PROGRAM_DATA
from support.scripted_peer import ScriptedPeer

import raduviroda
import raduviroda.emulator


@pytest.fixture
def program_data(tmp_path):
    """A program data folder for a fresh interpreter: (the folder, the environment that makes
    it the child's). On POSIX an empty folder of the test's own; on Windows the machine's, with
    no last-instance port file in it before and after the test."""
    if sys.platform != "win32":
        yield str(tmp_path), {"PROGRAMDATA": str(tmp_path)}
        return
    if not OWN_FOLDERS:
        pytest.skip(NOT_OWN_FOLDERS)
    port_file = os.path.join(PROGRAM_DATA, "orvalith", "LastOrvalithPort.ini")
    with contextlib.suppress(FileNotFoundError):
        os.remove(port_file)
    yield PROGRAM_DATA, {}
    with contextlib.suppress(FileNotFoundError):
        os.remove(port_file)


@pytest.fixture
def peer():
    """A scripted application peer listening on a loopback port of the system's choice."""
    with ScriptedPeer() as scripted:
        yield scripted


@pytest.fixture
def orv(monkeypatch):
    """A handle to an emulator started for the test, closed afterwards."""
    if EMULATOR is None:  # pragma: no cover - the package was built without it
        pytest.skip("orvalith-emulator is not installed with the package")
    for name in ("ORVALITH_LOCATION", "ORVALITH_DISCOVERY_LOCATION", "ORVALITH_FREE_LOCATION"):
        monkeypatch.delenv(name, raising=False)
    handle = raduviroda.start_orvalith(path=EMULATOR)
    yield handle
    if handle._port > 0:
        try:
            handle.close()
        except SystemError:
            pass


@pytest.fixture
def starter(request):
    """A running OrvalithStarter (arguments from the test's `starter_arguments` marker); its
    port is the process's `port`."""
    import subprocess

    marker = request.node.get_closest_marker("starter_arguments")
    arguments = list(marker.args) if marker else []
    process = subprocess.Popen([raduviroda.emulator.starter_path(), *arguments],
                               stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("OrvalithStarter listening on 127.0.0.1:"), line
        process.port = int(line.rsplit(":", 1)[1])
        yield process
    finally:
        process.terminate()
        process.wait(10)
