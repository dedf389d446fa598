import os
import tempfile

import pytest
from scripted_peer import ScriptedPeer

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
