"""``raduviroda doctor``: what raduviroda needs on this machine, checked and explained line by
line, each problem with its fix.

Each line begins with ``ok``, ``warn`` (nothing is running that could be used: not a fault) or
``FAIL``, then what was checked. The rules themselves are not repeated here: the secret file
and the port files are looked at by the extension's own code (``raduviroda._native``), the
log's place by ``raduviroda._paths``, the instance through ``raduviroda.connect``.
"""

from __future__ import annotations

import contextlib
import io
import os
import platform
import socket
import sys
from typing import Any, Mapping, cast

import raduviroda
import raduviroda.emulator as emulator
from raduviroda import _native, _paths
from raduviroda._cli import FAILED, OK, one_line

ROTATE = "raduviroda secret --rotate"


class Report:
    """Prints the lines and counts the faults and warnings."""

    def __init__(self) -> None:
        self.faults = 0
        self.warnings = 0

    def _line(self, mark: str, topic: str, text: str, fix: str | None) -> None:
        print(f"{mark:<5} {topic:<9} {text}", flush=True)
        if fix:
            print(f"{'':<5} {'':<9} fix: {fix}", flush=True)

    def ok(self, topic: str, text: str) -> None:
        self._line("ok", topic, text, None)

    def warn(self, topic: str, text: str, fix: str) -> None:
        self.warnings += 1
        self._line("warn", topic, text, fix)

    def fail(self, topic: str, text: str, fix: str) -> None:
        self.faults += 1
        self._line("FAIL", topic, text, fix)


def answers(port: int) -> bool:
    """Whether something accepts a TCP connection on the loopback port (nothing is sent)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


# --- the secret ------------------------------------------------------------------------------

def _protection(path: str) -> str:
    if sys.platform == "win32":
        return "its access list lets no other account read it"
    return f"mode {os.stat(path).st_mode & 0o7777:04o}"


def _secret_fix(finding: str, path: str, named: bool) -> str:
    if finding == "no_location":
        return "set RADUVIRODA_SECRET_FILE to a file that holds your secret"
    if finding == "missing":
        return ("copy the secret file there (readable by you alone), or unset "
                "RADUVIRODA_SECRET_FILE to use your own")
    if finding == "open_to_others":
        others_read = "others may have read it, so a new secret is safer"
        if sys.platform == "win32":
            return f"{others_read}: {ROTATE} writes one that only you may read"
        return f"chmod 600 {path}; {others_read}: {ROTATE}"
    if finding == "other_owner":
        return (f"use a file of your own: remove this one and run {ROTATE}" if not named else
                "point RADUVIRODA_SECRET_FILE at a secret file of your own")
    if finding in ("not_a_key", "too_large"):
        copy = "copy the right secret file there, or " if named else ""
        return f"{copy}write a new secret with {ROTATE} (copies of the old one must then be " \
               "replaced)"
    if finding == "not_regular":
        return ("point RADUVIRODA_SECRET_FILE at a secret file" if named else
                f"remove what is in its place; {ROTATE} then writes a new secret")
    return f"make it readable for you, or write a new secret with {ROTATE}"


def check_secret(report: Report) -> str | None:
    """Checks the secret file; returns its path (for the other checks' advice)."""
    state = _native.secret_state()
    path, finding, named = state["path"], state["finding"], state["named_by"]
    origin = f" (named by {named})" if named else ""
    if finding == "usable":
        report.ok("secret", f"{path}{origin} holds a key of {state['key_bytes']} bytes and only "
                            f"you may read it ({_protection(cast(str, path))})")
    elif finding == "missing" and not named:
        report.ok("secret", f"{path} does not exist yet: the first connection creates it, "
                            "readable by you alone")
    else:
        report.fail("secret", state["problem"] or finding.replace("_", " "),
                    _secret_fix(finding, path or "", bool(named)))
    return path


# --- the log ---------------------------------------------------------------------------------

def check_log(report: Report) -> None:
    place = _paths.log_place()
    if place.path is None:
        report.fail("log", f"no place for the log: the package's folder {_paths.PACKAGE_FOLDER} "
                           "is not writable for you and you have no home folder",
                    f"set {_paths.LOG_VARIABLE} to a file you may write")
        return
    why = {
        "variable": f"named by {_paths.LOG_VARIABLE}",
        "package": "beside the package",
        "user": f"in your own folder: the package's folder {_paths.PACKAGE_FOLDER} is not "
                "writable for you",
    }[place.chosen_by]
    if _paths.can_write(place.path):
        report.ok("log", f"{place.path} ({why}) is writable")
        return
    folder = os.path.dirname(place.path)
    reason = (f"its folder {folder} does not exist" if not os.path.isdir(folder)
              else "you may not write there")
    fix = (f"set {_paths.LOG_VARIABLE} to a file in a folder you may write, or unset it"
           if place.chosen_by == "variable" else
           f"make {folder} writable for you, or set {_paths.LOG_VARIABLE} to a file you may "
           "write")
    report.fail("log", f"{place.path} ({why}) cannot be written: {reason}; the connector "
                       "then keeps no log", fix)


# --- the programs ----------------------------------------------------------------------------

def check_programs(report: Report) -> None:
    for name, find in (("orvalith-emulator", emulator.emulator_path),
                       ("OrvalithStarter", emulator.starter_path)):
        try:
            path = find()
        except FileNotFoundError as error:
            report.fail("programs", one_line(error),
                        "reinstall raduviroda: pip install --force-reinstall raduviroda")
            continue
        if not os.access(path, os.X_OK):
            report.fail("programs", f"{path} may not be run", f"chmod +x {path}, or reinstall")
        else:
            report.ok("programs", f"{name}: {path}")


# --- port files, the launcher and the last instance ------------------------------------------

def _port_file_fault(report: Report, topic: str, state: Mapping[str, Any], writer: str) -> bool:
    """Reports a port file that exists but cannot be used; False when there is none such."""
    path, problem, line = state["path"], state["problem"], state["first_line"]
    remove = f"remove it: {writer} writes it anew when it starts"
    if problem == "unreadable":
        report.fail(topic, f"the port file {path} cannot be read",
                    f"make it readable for you, or {remove}")
    elif problem == "garbled":
        report.fail(topic, f"the port file {path} is garbled: its first line {line!r} is not "
                           "a port number", remove)
    elif problem == "out_of_range":
        report.fail(topic, f"the port file {path} names {line.strip()!r}, which is not a port "
                           "(1 to 65535)", remove)
    else:
        return False
    return True


def check_launcher(report: Report) -> None:
    running = _native.starter_running()
    state = _native.port_file("starter")
    path, port = state["path"], state["port"]
    start = "start it if you use start_orvalith(local_orvalith=False): raduviroda starter"
    if _port_file_fault(report, "launcher", state, "the launcher"):
        return
    # Whether a process of that name runs is asked of the whole machine: one that runs while
    # this user's port file is missing or stale may be another user's, so that is no fault.
    if port is None:
        if running:
            report.warn("launcher", f"an OrvalithStarter runs, but your port file {path} does "
                                    "not exist: it may be another user's, or use another "
                                    "Documents folder",
                        "a launcher writes the file into the OrvalithStarter folder of its "
                        "Documents folder when it starts: start yours with this Documents "
                        "folder (XDG_DOCUMENTS_DIR on POSIX): raduviroda starter")
        else:
            report.warn("launcher", f"OrvalithStarter is not running (no port file {path})",
                        start)
    elif answers(port):
        runs = "OrvalithStarter runs; " if running else ""
        report.ok("launcher", f"{runs}port {port} (from {path}) answers")
    elif running:
        report.warn("launcher", f"an OrvalithStarter runs, but nothing answers on port {port} "
                                f"(from {path}): the file is left from an earlier run",
                    "restart yours: raduviroda starter")
    else:
        report.warn("launcher", f"OrvalithStarter is not running; its port file {path} (port "
                                f"{port}) is left from an earlier run", start)


def _version(handle: Any) -> str:
    if not handle._supportsGetVersionInfo:
        return "it does not tell its version"
    parts = [str(part) for part in (handle._productName, handle._versionName) if part]
    number = f" (version number {handle._versionNumber})" if handle._versionNumber else ""
    return " ".join(parts) + number if parts else "its version is unnamed"


def check_instance(report: Report, secret_path: str | None) -> None:
    state = _native.port_file("instance")
    path, port = state["path"], state["port"]
    start = ("start one: raduviroda emulator (or Orvalith); connect_local() and "
             "raduviroda send/get attach to it")
    if _port_file_fault(report, "instance", state, "the next instance"):
        return
    if port is None:
        report.warn("instance", f"no instance has started on this machine: {path} does not "
                                "exist", start)
        return
    where = f"127.0.0.1:{port} (from {path})"
    if not answers(port):
        report.warn("instance", f"the last instance has ended: nothing answers on {where}",
                    start)
        return
    try:
        # The extension greets a first connection with a hint on standard output.
        with contextlib.redirect_stdout(io.StringIO()):
            handle = raduviroda.connect("127.0.0.1", port)
    except raduviroda.AuthenticationFailed as error:
        text = one_line(error)
        if "authentication failed" not in text.lower():
            text = f"authentication failed: {text}"
        report.fail("instance", f"{where}: {text}",
                    "the instance and this process must share the secret: run both as the same "
                    "user, or point RADUVIRODA_SECRET_FILE of both at the same file (this "
                    f"process uses {secret_path})")
        return
    except (raduviroda.Error, SystemError, RuntimeWarning) as error:
        report.fail("instance", f"{where} accepts connections but does not answer: "
                                f"{one_line(error)}",
                    "restart the instance; one run by another user, or with another "
                    "RADUVIRODA_SECRET_FILE, cannot share your secret (the log says why it "
                    f"refused: {_paths.log_file()})")
        return
    report.ok("instance", f"{where} answers and shares your secret: {_version(handle)}")


def run_doctor() -> int:
    python = platform.python_version()
    print(f"raduviroda {raduviroda.__version__} in {_paths.PACKAGE_FOLDER} (Python {python}, "
          f"{platform.system() or sys.platform})", flush=True)
    report = Report()
    secret_path = check_secret(report)
    check_log(report)
    check_programs(report)
    check_launcher(report)
    check_instance(report, secret_path)
    faults = f"{report.faults} fault{'s' if report.faults != 1 else ''}" if report.faults \
        else "no faults"
    warned = f", {report.warnings} warning{'s' if report.warnings != 1 else ''}" \
        if report.warnings else ""
    print(f"{faults}{warned}")
    return FAILED if report.faults else OK
