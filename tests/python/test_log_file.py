"""Where the connector's log goes: beside the package when this user may write there (see
test_connect.py), else in the user's own folder, or in the file RADUVIRODA_LOG_FILE names; and
`raduviroda doctor` names the very file the session writes."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from support.children import TESTS, child_env, python_command
from support.command_line import doctor_checks, only

import raduviroda
from raduviroda import _paths

# Starts the session, which opens its log, then runs doctor. Nothing listens on port 1: the
# connection fails, which does not matter here.
SESSION_THEN_DOCTOR = """
    import sys
    sys.path.insert(0, sys.argv[1])
    import raduviroda
    assert raduviroda.__file__.startswith(sys.argv[1]), raduviroda.__file__
    try:
        raduviroda.connect("127.0.0.1", 1)
    except SystemError:
        pass
    from raduviroda._cli import main
    sys.exit(main(["doctor"]))
"""


def run_session(site, env, user=()):
    result = subprocess.run([*user, *python_command(SESSION_THEN_DOCTOR, site)],
                            capture_output=True, text=True, encoding="utf-8", errors="replace",
                            env=child_env(PYTHONIOENCODING="utf-8", **env), cwd=TESTS, timeout=60)
    assert result.stdout, result.stderr
    return only(doctor_checks(result.stdout), "log")


def copy_of_the_package(folder):
    site = Path(folder, "site-packages")
    shutil.copytree(Path(raduviroda.__file__).parent, site / "raduviroda",
                    ignore=shutil.ignore_patterns("raduviroda.log*", "__pycache__"))
    return site


def test_the_file_the_variable_names(tmp_path):
    log = tmp_path / "logs ü" / "mine.log"
    log.parent.mkdir()
    check = run_session(str(copy_of_the_package(tmp_path)), {"RADUVIRODA_LOG_FILE": str(log)})
    assert "listening on 127.0.0.1:" in log.read_text(encoding="utf-8")
    assert check["mark"] == "ok"
    assert check["text"] == f"{log} (named by RADUVIRODA_LOG_FILE) is writable"
    assert not (tmp_path / "site-packages" / "raduviroda" / "raduviroda.log").exists()


@pytest.mark.skipif(sys.platform == "win32",
                    reason="a folder closed to the user needs an access list there")
def test_a_package_folder_the_user_may_not_write():
    # Root may write anywhere: then the session runs as nobody, which may not write into a
    # package folder of root's.
    as_root = os.geteuid() == 0
    if as_root and shutil.which("setpriv") is None:
        pytest.skip("needs setpriv to run as nobody when the tests run as root")
    scratch = tempfile.mkdtemp(prefix="raduviroda-log-")  # others may enter, unlike tmp_path
    try:
        os.chmod(scratch, 0o755)
        site = copy_of_the_package(scratch)
        cache = Path(scratch, "cache")
        cache.mkdir()
        user = ()
        if as_root:
            import pwd

            nobody = pwd.getpwnam("nobody")
            os.chown(cache, nobody.pw_uid, nobody.pw_gid)
            user = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")
        else:
            os.chmod(site / "raduviroda", 0o555)
        check = run_session(str(site), {"XDG_CACHE_HOME": str(cache), "PROGRAMDATA": scratch},
                            user)
        log = cache / "raduviroda" / "raduviroda.log"
        assert "listening on 127.0.0.1:" in log.read_text()
        assert os.stat(log.parent).st_mode & 0o777 == 0o700
        assert not (site / "raduviroda" / "raduviroda.log").exists()
        assert check["mark"] == "ok"
        assert check["text"] == (f"{log} (in your own folder: the package's folder "
                                 f"{site / 'raduviroda'} is not writable for you) is writable")
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.chmod(Path(scratch, "site-packages", "raduviroda"), 0o755)
        shutil.rmtree(scratch)


@pytest.mark.parametrize("variables, expected", [
    ({"XDG_CACHE_HOME": "/elsewhere/cache", "HOME": "/home/u"}, "/elsewhere/cache/raduviroda"),
    # A relative value is to be ignored, as the XDG rules say.
    ({"XDG_CACHE_HOME": "cache", "HOME": "/home/u"}, "/home/u/.cache/raduviroda"),
    ({"XDG_CACHE_HOME": "", "HOME": "/home/u"}, "/home/u/.cache/raduviroda"),
    ({"LOCALAPPDATA": "C:\\Users\\u\\AppData\\Local"}, "C:\\Users\\u\\AppData\\Local\\raduviroda"),
], ids=["XDG_CACHE_HOME", "relative XDG_CACHE_HOME", "empty XDG_CACHE_HOME", "LOCALAPPDATA"])
def test_the_users_own_folder(monkeypatch, variables, expected):
    if ("LOCALAPPDATA" in variables) != (sys.platform == "win32"):
        pytest.skip("a rule of the other platform")
    for name, value in variables.items():
        monkeypatch.setenv(name, value)
    assert _paths.user_folder() == expected
