"""The Python side's events on logging.getLogger("raduviroda")."""

import logging
import subprocess
import sys

import pandas as pd
import pytest
from support.emulator_client import EMULATOR

import raduviroda


def test_the_logger_is_silent_unless_configured():
    # A fresh interpreter with no logging set up prints nothing of ours to stderr.
    code = ("import logging, raduviroda\n"
            "logger = logging.getLogger('raduviroda')\n"
            "assert any(isinstance(h, logging.NullHandler) for h in logger.handlers)\n"
            "raduviroda._log.event('nobody listens')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr


@pytest.mark.skipif(EMULATOR is None, reason="orvalith-emulator is not installed")
def test_starts_connects_uploads_and_reads_are_logged(caplog, monkeypatch):
    for name in ("ORVALITH_LOCATION", "ORVALITH_DISCOVERY_LOCATION", "ORVALITH_FREE_LOCATION"):
        monkeypatch.delenv(name, raising=False)
    caplog.set_level(logging.INFO, logger="raduviroda")
    orv = raduviroda.start_orvalith(path=EMULATOR)
    try:
        where = f"127.0.0.1:{orv._port}"
        raduviroda.connect("127.0.0.1", orv._port)
        orv.send_data(pd.DataFrame({"a": [1.5, 2.5, 3.5], "b": ["x", "y", "z"]}))
        assert orv.get_data().shape == (3, 2)
    finally:
        orv.close()
    messages = [r.getMessage() for r in caplog.records if r.name == "raduviroda"]
    expected = [f"started Orvalith at {where} from {EMULATOR} in ",
                f"connected to Orvalith at {where} in ",
                "sent 3 rows x 2 columns (",
                f"read 3 rows x 2 columns from Orvalith at {where} into pandas in ",
                f"asked Orvalith at {where} to close"]
    for start in expected:
        assert any(m.startswith(start) for m in messages), (start, messages)
    sent = next(m for m in messages if m.startswith("sent "))
    assert f"MB of JSON) to Orvalith at {where} in " in sent and sent.endswith(" s")
