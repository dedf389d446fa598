"""The errors a user meets: the exception classes, and a refused secret said as such."""

import os
import subprocess
import sys

import pytest
from support.emulator_client import EMULATOR

import raduviroda

# Each class, the built-in type it also is, and a class it must not be.
HIERARCHY = [
    ("InvalidArgument", RuntimeWarning, raduviroda.Error),
    ("InvalidHandle", RuntimeWarning, raduviroda.InvalidArgument),
    ("InvalidValue", ValueError, raduviroda.Error),
    ("InvalidTable", SystemError, raduviroda.Error),
    ("ConnectionFailed", SystemError, raduviroda.Error),
    ("AuthenticationFailed", SystemError, raduviroda.ConnectionFailed),
    ("AuthenticationFailed", RuntimeWarning, raduviroda.ConnectionFailed),
    ("ReplyTimeout", SystemError, raduviroda.ConnectionFailed),
    ("ConnectionLost", RuntimeWarning, raduviroda.ConnectionFailed),
    ("InstanceNotFound", RuntimeWarning, raduviroda.Error),
    ("InstanceNotFound", SystemError, raduviroda.Error),
    ("StartFailed", SystemError, raduviroda.Error),
    ("InvalidReply", SystemError, raduviroda.Error),
    ("InvalidReply", RuntimeWarning, raduviroda.Error),
    ("CommandRefused", SystemError, raduviroda.ApplicationError),
    ("CommandRefused", RuntimeWarning, raduviroda.ApplicationError),
    ("CommandFailed", RuntimeError, raduviroda.ApplicationError),
]


@pytest.mark.parametrize(("name", "builtin", "parent"), HIERARCHY)
def test_each_class_is_an_error_of_its_old_type(name, builtin, parent):
    cls = getattr(raduviroda, name)
    assert name in raduviroda.__all__
    assert issubclass(cls, raduviroda.Error) and issubclass(cls, parent)
    assert issubclass(cls, builtin)
    assert f"{cls.__module__}.{cls.__qualname__}" == f"raduviroda.{name}"


def test_the_extension_keeps_no_error_type_of_its_own():
    import gc

    from raduviroda import _core, experimental

    for module in (_core, experimental):
        assert not [o for o in gc.get_referents(module)
                    if isinstance(o, type) and issubclass(o, BaseException)]


@pytest.mark.parametrize(("call", "cls", "message"), [
    (lambda: raduviroda.get_filter(object()), raduviroda.InvalidHandle,
     "^Given instance of Orvalith is not valid$"),
    (lambda: raduviroda.connect(1, 2), raduviroda.InvalidArgument,
     "^unable to parse arguments for connect$"),
    (lambda: raduviroda.start_orvalith(path="/no/such/orvalith"), raduviroda.StartFailed,
     "^Could not start Orvalith from the given path"),
])
def test_paths_raise_their_class_with_their_message(call, cls, message):
    with pytest.raises(cls, match=message):
        call()


def test_a_lost_connection_says_why_in_its_cause():
    import socket

    with socket.socket() as placeholder:
        placeholder.bind(("127.0.0.1", 0))
        port = placeholder.getsockname()[1]  # nothing listens once it is closed
    with pytest.raises(raduviroda.ConnectionFailed,
                       match="^TIMEOUT when waiting for response...\n$") as caught:
        raduviroda.connect("127.0.0.1", port)
    assert not isinstance(caught.value, raduviroda.ReplyTimeout)
    assert isinstance(caught.value.__cause__, ConnectionError)
    assert f"127.0.0.1:{port}" in str(caught.value.__cause__)


def test_an_object_json_cannot_write_is_the_cause():
    class Opaque:
        pass

    orv = raduviroda.OrvPy.OrvPy()
    orv._address, orv._port = "127.0.0.1", 1
    with pytest.raises(raduviroda.InvalidTable,
                       match="^json.dumps\\(\\) returned NULL\n$") as caught:
        raduviroda.experimental.send_command(orv, "Echo", value=Opaque())
    assert isinstance(caught.value.__cause__, TypeError)


# ---------------------------------------------------------------------------------------------
# A refused secret


def write_secret(path, key="ab" * 32, mode=0o600):
    path.write_text(key + "\n")
    os.chmod(path, mode)
    return str(path)


@pytest.fixture
def emulator(tmp_path, program_data):
    """An emulator of its own secret (a file in the test's folder), that this process has never
    dialled: (port, the emulator's secret file). It writes its port file into `program_data`."""
    if EMULATOR is None:  # pragma: no cover - the package was built without it
        pytest.skip("orvalith-emulator is not installed with the package")
    secret = write_secret(tmp_path / "emulator-secret")
    env = {**os.environ, **program_data[1], "RADUVIRODA_SECRET_FILE": secret}
    process = subprocess.Popen([EMULATOR, "--no-page", "--port", "0"], stdout=subprocess.PIPE,
                               text=True, env=env)
    try:
        line = process.stdout.readline()
        assert line.startswith("orvalith-emulator listening on 127.0.0.1:"), line
        yield int(line.rsplit(":", 1)[1]), secret
    finally:
        process.terminate()
        process.wait(10)


def own_secret(tmp_path, case):
    """This process's secret file for `case`, and what the message must say about it."""
    path = tmp_path / "my-secret"
    if case == "another key":
        return write_secret(path, "cd" * 32), "the instance must use the same secret"
    if case == "readable by others":
        return write_secret(path, mode=0o644), "chmod 600"
    if case == "too short":
        return write_secret(path, "ab" * 8), "does not hold at least 32 bytes"
    return str(path), "does not exist"  # "missing"


CASES = ["another key", "missing", "too short",
         pytest.param("readable by others", marks=pytest.mark.skipif(
             sys.platform == "win32", reason="an access list, not a mode, guards it there"))]


@pytest.mark.parametrize("case", CASES)
def test_a_refused_secret_says_so_and_names_the_file(emulator, tmp_path, monkeypatch, case):
    port, _ = emulator
    path, advice = own_secret(tmp_path, case)
    monkeypatch.setenv("RADUVIRODA_SECRET_FILE", path)
    with pytest.raises(raduviroda.AuthenticationFailed) as caught:
        raduviroda.connect("127.0.0.1", port)
    message = str(caught.value)
    assert f"Orvalith at 127.0.0.1:{port}: authentication failed: " in message
    assert path in message and advice in message
    assert "raduviroda doctor" in message
    assert isinstance(caught.value, SystemError)  # what this path has always raised


def test_connect_local_passes_a_refused_secret_on(emulator, tmp_path, monkeypatch):
    port, _ = emulator
    path, _ = own_secret(tmp_path, "another key")
    monkeypatch.setenv("RADUVIRODA_SECRET_FILE", path)
    with pytest.raises(raduviroda.AuthenticationFailed, match="authentication failed") as caught:
        raduviroda.connect_local(port)
    assert path in str(caught.value)
    assert isinstance(caught.value, RuntimeWarning)  # what connect_local has always raised


def test_the_same_secret_still_gets_in(emulator, monkeypatch):
    port, secret = emulator
    monkeypatch.setenv("RADUVIRODA_SECRET_FILE", secret)
    orv = raduviroda.connect("127.0.0.1", port)
    assert orv.get_columns() == []
