import os
import tempfile

import pytest
from emulator_client import EMULATOR
from scripted_peer import ScriptedPeer

import raduviroda

# The programs under test write port files into the machine-wide data folder and the user's
# Documents folder: keep those of this test run in a folder of its own.
_FOLDERS = tempfile.mkdtemp(prefix="raduviroda-tests-")
os.environ["PROGRAMDATA"] = os.path.join(_FOLDERS, "programdata")
os.environ["XDG_DOCUMENTS_DIR"] = os.path.join(_FOLDERS, "documents")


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
