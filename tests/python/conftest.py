import pytest
from scripted_peer import ScriptedPeer


@pytest.fixture
def peer():
    """A scripted application peer listening on a loopback port of the system's choice."""
    with ScriptedPeer() as scripted:
        yield scripted
