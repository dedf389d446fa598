"""`raduviroda doctor` on a machine set up well, and with each fault it finds: the secret file,
the log's folder, the port files, the launcher, an instance that has ended or does not share
the secret, and programs missing from the install. Run as users run it, against real
emulators and launchers."""

import contextlib
import os
import secrets
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest
from support.command_line import cli_in_child, doctor_checks, only, raduviroda_cli
from support.emulator_client import EMULATOR
from support.machine_folders import DOCUMENTS, NOT_OWN_FOLDERS, OWN_FOLDERS, PROGRAM_DATA

import raduviroda

if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)


class Folders:
    """The machine folders a doctor run looks into, empty at the start: the port file of the
    last instance, the launcher's, and the environment that points a child at them."""

    def __init__(self, program_data, documents, env):
        self.instance_file = Path(program_data, "orvalith", "LastOrvalithPort.ini")
        self.starter_file = Path(documents, "OrvalithStarter", "OrvalithStarterPort.ini")
        self.env = env

    def plant(self, which, text):
        path = self.instance_file if which == "instance" else self.starter_file
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.fixture
def folders(tmp_path):
    if sys.platform != "win32":
        yield Folders(tmp_path / "programdata", tmp_path / "documents",
                      {"PROGRAMDATA": str(tmp_path / "programdata"),
                       "XDG_DOCUMENTS_DIR": str(tmp_path / "documents")})
        return
    # Windows takes both folders from the shell: the run's own ones, emptied.
    if not OWN_FOLDERS:
        pytest.skip(NOT_OWN_FOLDERS)
    planted = Folders(PROGRAM_DATA, DOCUMENTS, {})
    for path in (planted.instance_file, planted.starter_file):
        with contextlib.suppress(FileNotFoundError):
            path.unlink()
    yield planted
    for path in (planted.instance_file, planted.starter_file):
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def doctor(env=None):
    result = raduviroda_cli("doctor", env=env)
    assert result.stdout.startswith(f"raduviroda {raduviroda.__version__} in "), result.stderr
    return result.returncode, doctor_checks(result.stdout)


def free_port():
    """A loopback port nothing listens on (it did a moment ago)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_a_machine_set_up_well(orv, starter):
    code, checks = doctor()
    assert code == 0, checks
    assert {check["mark"] for check in checks} == {"ok"}, checks
    assert [check["topic"] for check in checks] == [
        "secret", "log", "programs", "programs", "launcher", "instance"]
    assert "holds a key of 32 bytes and only you may read it" in only(checks, "secret")["text"]
    assert "(beside the package) is writable" in only(checks, "log")["text"]
    assert f"port {starter.port} " in only(checks, "launcher")["text"]
    instance = only(checks, "instance")["text"]
    assert f"127.0.0.1:{orv._port} " in instance
    assert f"shares your secret: {orv._productName} {orv._versionName}" in instance


def _secret_file(content, mode=0o600):
    def setup(tmp_path, folders):
        path = tmp_path / "secret"
        if content is not None:
            path.write_text(content)
            if sys.platform != "win32":
                os.chmod(path, mode)
        return {"RADUVIRODA_SECRET_FILE": str(path)}
    return setup


def _log_file_in_a_missing_folder(tmp_path, folders):
    return {"RADUVIRODA_LOG_FILE": str(tmp_path / "no such folder" / "raduviroda.log")}


def _port_file(which, text):
    def setup(tmp_path, folders):
        folders.plant(which, text() if callable(text) else text)
        return {}
    return setup


def _nothing(tmp_path, folders):
    return {}


posix_only = pytest.mark.skipif(sys.platform == "win32",
                                 reason="POSIX modes; Windows access lists are checked by the "
                                        "connector test of the secret")

# (what is wrong, topic, mark, words of the check, words of its fix)
FAULTS = {
    "secret named but missing": (
        _secret_file(None), "secret", "FAIL",
        "(named by RADUVIRODA_SECRET_FILE) does not exist", "unset RADUVIRODA_SECRET_FILE"),
    "secret readable by others": pytest.param(
        _secret_file(secrets.token_hex(32), 0o644), "secret", "FAIL",
        "may be used by other users (mode 0644)", "raduviroda secret --rotate",
        marks=posix_only),
    "secret that is no key": (
        _secret_file("not hexadecimal at all, and short"), "secret", "FAIL",
        "does not hold at least 32 bytes as hexadecimal text", "raduviroda secret --rotate"),
    "log folder missing": (
        _log_file_in_a_missing_folder, "log", "FAIL",
        "(named by RADUVIRODA_LOG_FILE) cannot be written: its folder", "RADUVIRODA_LOG_FILE"),
    "no instance port file": (
        _nothing, "instance", "warn",
        "no instance has started on this machine", "raduviroda emulator"),
    "garbled instance port file": (
        _port_file("instance", "port=5000\n"), "instance", "FAIL",
        "is garbled: its first line 'port=5000' is not a port number", "remove it"),
    "instance port out of range": (
        _port_file("instance", "70000\n"), "instance", "FAIL",
        "names '70000', which is not a port (1 to 65535)", "remove it"),
    "instance that has ended": (
        _port_file("instance", lambda: f"{free_port()}\n"), "instance", "warn",
        "the last instance has ended: nothing answers on 127.0.0.1:", "raduviroda emulator"),
    "garbled launcher port file": (
        _port_file("starter", "\n"), "launcher", "FAIL",
        "is garbled: its first line '' is not a port number", "the launcher writes it anew"),
}


@pytest.mark.parametrize("setup, topic, mark, text, fix", FAULTS.values(), ids=FAULTS.keys())
def test_each_fault_is_found_and_explained(tmp_path, folders, setup, topic, mark, text, fix):
    code, checks = doctor({**folders.env, **setup(tmp_path, folders)})
    check = only(checks, topic)
    assert check["mark"] == mark, check
    assert text in check["text"], check
    assert fix in check["fix"], check
    # Only faults fail the run; a warning says that nothing usable runs.
    assert code == (1 if mark == "FAIL" else 0), checks
    assert [c for c in checks if c["mark"] == "FAIL"] == ([check] if mark == "FAIL" else [])


def test_a_launcher_without_this_users_port_file(starter, folders):
    # The process runs, but the port file is not where this user's clients look.
    code, checks = doctor(folders.env)
    check = only(checks, "launcher")
    assert check["mark"] == "warn"
    assert "an OrvalithStarter runs, but your port file" in check["text"]
    assert str(folders.starter_file) in check["text"]
    assert code == 0


def test_an_instance_with_another_secret(tmp_path, folders):
    other = tmp_path / "other-secret"
    other.write_text(secrets.token_hex(32) + "\n")
    if sys.platform != "win32":
        os.chmod(other, 0o600)
    emulator = subprocess.Popen([EMULATOR, "--no-page"], stdout=subprocess.PIPE, text=True,
                                env={**os.environ, **folders.env,
                                     "RADUVIRODA_SECRET_FILE": str(other)})
    try:
        line = emulator.stdout.readline()
        assert line.startswith("orvalith-emulator listening on 127.0.0.1:"), line
        port = int(line.rsplit(":", 1)[1])
        code, checks = doctor(folders.env)
    finally:
        emulator.terminate()
        emulator.wait(10)
    check = only(checks, "instance")
    assert code == 1 and check["mark"] == "FAIL", checks
    assert f"127.0.0.1:{port} " in check["text"]
    assert "share the secret" in check["fix"]
    assert "authentication failed" in check["text"].lower()


def test_programs_missing_from_the_install(tmp_path):
    # A copy of the installed package without its programs, as a build without RapidJSON
    # leaves it.
    site = tmp_path / "site-packages"
    shutil.copytree(Path(raduviroda.__file__).parent, site / "raduviroda",
                    ignore=shutil.ignore_patterns("bin", "raduviroda.log*", "__pycache__"))
    result = cli_in_child(f"sys.path.insert(0, {str(site)!r})", "doctor")
    checks = doctor_checks(result.stdout)
    programs = [check for check in checks if check["topic"] == "programs"]
    assert [check["mark"] for check in programs] == ["FAIL", "FAIL"], checks
    for check, name in zip(programs, ("orvalith-emulator", "OrvalithStarter")):
        assert check["text"].startswith(f"{name} was not installed with raduviroda (looked for "
                                        f"{site / 'raduviroda' / 'bin' / name}")
        assert "reinstall raduviroda" in check["fix"]
    assert result.returncode == 1
