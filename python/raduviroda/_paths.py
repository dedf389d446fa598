"""Where the connector's log goes: the one rule that the extension (when its session starts)
and ``raduviroda doctor`` both follow.

1. ``RADUVIRODA_LOG_FILE``, when set and not empty, names the file (its folder is not created).
2. Otherwise ``raduviroda.log`` beside the installed package, when this user may write there.
3. Otherwise ``raduviroda.log`` in the user's own folder, created for the user alone when
   missing: ``$XDG_CACHE_HOME/raduviroda`` (when that variable holds an absolute path) or
   ``~/.cache/raduviroda`` on POSIX, ``%LOCALAPPDATA%\\raduviroda`` on Windows.

A system-wide install (``/usr/lib/python3/dist-packages``, ``C:\\Program Files\\Python``) is
not writable for its users, and a log that nobody can write is no log at all.
"""

from __future__ import annotations

import os
import sys
import tempfile
from typing import NamedTuple

LOG_VARIABLE = "RADUVIRODA_LOG_FILE"
LOG_NAME = "raduviroda.log"
PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))


class LogPlace(NamedTuple):
    """Where the log goes and why."""

    #: The file, absolute; None when no folder for it can be named.
    path: str | None
    #: "variable" (RADUVIRODA_LOG_FILE), "package" (beside the package) or "user" (the
    #: user's own folder, because the package's folder is not writable).
    chosen_by: str


def user_folder() -> str | None:
    """The user's own folder for the log (not created here), or None when there is none."""
    if sys.platform == "win32":
        base = os.environ.get("LOCALAPPDATA", "")
        if not os.path.isabs(base):
            base = os.path.join(os.path.expanduser("~"), "AppData", "Local")
    else:
        # The XDG rules: a relative value is to be ignored.
        base = os.environ.get("XDG_CACHE_HOME", "")
        if not os.path.isabs(base):
            base = os.path.join(os.path.expanduser("~"), ".cache")
    if not os.path.isabs(base):  # no home folder either
        return None
    return os.path.join(base, "raduviroda")


def can_write(path: str) -> bool:
    """Whether this process may create ``path`` and rename it (what the log does when it
    starts a new file), or append to it when it exists.

    Tried, not deduced from modes: Windows decides by access lists, which ``os.access`` does
    not read, and root may write where the mode says no.
    """
    folder = os.path.dirname(path)
    try:
        descriptor, probe = tempfile.mkstemp(dir=folder, prefix=".raduviroda-", suffix=".probe")
    except OSError:
        return False
    os.close(descriptor)
    try:
        os.remove(probe)
    except OSError:
        pass
    if not os.path.lexists(path):
        return True
    try:
        # Opening for appending changes nothing in the file.
        with open(path, "ab"):
            pass
    except OSError:
        return False
    return True


def log_place(create: bool = True) -> LogPlace:
    """Where the connector's log goes, following the rule above. With ``create`` the user's
    own folder is made (mode 0700) when it is the one chosen and does not exist yet."""
    named = os.environ.get(LOG_VARIABLE, "")
    if named:
        return LogPlace(os.path.abspath(named), "variable")
    beside = os.path.join(PACKAGE_FOLDER, LOG_NAME)
    if can_write(beside):
        return LogPlace(beside, "package")
    folder = user_folder()
    if folder is None:
        return LogPlace(None, "user")
    if create:
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
        except OSError:
            pass  # the log is then off; doctor says why
    return LogPlace(os.path.join(folder, LOG_NAME), "user")


def log_file() -> str | None:
    """The connector's log file (see the module's description); None: no log."""
    return log_place().path
