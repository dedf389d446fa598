"""Emulators and launcher services that live as long as a block of code, or this process.

``start_orvalith`` never stops what it started: an instance is the user's, and outlives the
script. For tests and throw-away scripts the opposite is wanted, and these classes give it:
the program is started with this process's id (``--parent-pid``), ended when the block ends
(normally or by an exception) or when the interpreter exits, and ends by itself, cleanly, when
this process is killed. See ``raduviroda.emulator.running`` and ``raduviroda.emulator.starter``.
"""

from __future__ import annotations

import atexit
import os
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Callable, cast

_WINDOWS = sys.platform == "win32"


# --- options --------------------------------------------------------------------------------


def _whole(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return value


def _port(flag: str) -> Callable[[Any, str], list[str]]:
    def words(value: Any, what: str) -> list[str]:
        if not 0 <= _whole(value, what) <= 65535:
            raise ValueError(f"{what} must be a port from 0 to 65535 (0: any free one), not "
                             f"{value}")
        return [flag, str(value)]

    return words


def _count(flag: str, least: int, most: int, unit: str = "") -> Callable[[Any, str], list[str]]:
    def words(value: Any, what: str) -> list[str]:
        if not least <= _whole(value, what) <= most:
            raise ValueError(f"{what} must be from {least} to {most}{unit}, not {value}")
        return [flag, str(value)]

    return words


def _path(flag: str) -> Callable[[Any, str], list[str]]:
    def words(value: Any, what: str) -> list[str]:
        if not isinstance(value, (str, os.PathLike)):
            raise TypeError(f"{what} must be a path (str or os.PathLike), not "
                            f"{type(value).__name__}")
        text = os.fspath(value)
        if not isinstance(text, str) or not text:
            raise ValueError(f"{what} must be a path that is not empty, not {value!r}")
        return [flag, text]

    return words


def _page(value: Any, what: str) -> list[str]:
    if not isinstance(value, bool):
        raise TypeError(f"{what} must be True or False, not {type(value).__name__}")
    return [] if value else ["--no-page"]


def _milliseconds(flag: str) -> Callable[[Any, str], list[str]]:
    def words(value: Any, what: str) -> list[str]:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
        milliseconds = round(value * 1000)
        if not 1 <= milliseconds <= 86_400_000:
            raise ValueError(f"{what} must be from 0.001 to 86400 seconds, not {value}")
        return [flag, str(milliseconds)]

    return words


# The starter gives these to every instance itself (and refuses them as allowed options).
_RESERVED = ("--TCP-Notify", "--TCP-Notify-MessageID")


def _option_names(flag: str) -> Callable[[Any, str], list[str]]:
    def words(value: Any, what: str) -> list[str]:
        if isinstance(value, str) or not hasattr(value, "__iter__"):
            raise TypeError(f"{what} must be a list of option names such as ['--title'], not "
                            f"{type(value).__name__}")
        result = []
        for name in value:
            if not isinstance(name, str):
                raise TypeError(f"{what}: an option name must be a str, not "
                                f"{type(name).__name__}")
            if (len(name) < 2 or not name.startswith("-")
                    or any(c in name for c in '= \t\n\r"') or name in _RESERVED):
                raise ValueError(f"{what}: {name!r} is not an option the starter can pass on "
                                 "(a name begins with '-' and holds no '=', blank or quote; "
                                 f"{' and '.join(_RESERVED)} are its own)")
            result += [flag, name]
        return result

    return words


def _seconds(value: Any, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    if not value > 0:
        raise ValueError(f"{what} must be more than 0 seconds, not {value}")
    return float(value)


def _command_line(function: str, table: dict[str, Callable[[Any, str], list[str]]],
                  options: dict[str, Any]) -> list[str]:
    """The program's arguments for the keyword options, or a TypeError or ValueError that
    names the first option it cannot take."""
    unknown = sorted(set(options) - set(table))
    if unknown:
        raise TypeError(f"{function}() got an unknown option {unknown[0]!r}; its options are "
                        f"{', '.join(sorted(table))} and timeout")
    words: list[str] = []
    for name, value in options.items():
        words += table[name](value, f"{function}(): {name}")
    return words


_EMULATOR_OPTIONS = {
    "port": _port("--port"),
    "page": _page,
    "page_port": _port("--page-port"),
    "log": _path("--log"),
    "memory_budget": _count("--memory-budget", 16, 1 << 20, " MiB"),
    "max_connections": _count("--max-connections", 1, 65536),
    "max_unauthenticated": _count("--max-unauthenticated", 1, 65536),
}

_STARTER_OPTIONS = {
    "port": _port("--port"),
    "emulator": _path("--emulator"),
    "log": _path("--log"),
    "start_timeout": _milliseconds("--start-timeout"),
    "max_instances": _count("--max-instances", 1, 1000),
    "allow_flags": _option_names("--allow-flag"),
    "allow_options": _option_names("--allow-option"),
    "max_connections": _count("--max-connections", 1, 65536),
    "max_unauthenticated": _count("--max-unauthenticated", 1, 65536),
    "instance_output": _path("--instance-output"),
}


# --- the process ----------------------------------------------------------------------------


def _wait_until(condition: Callable[[], bool], timeout: float) -> bool:
    """Whether ``condition()`` came to hold within ``timeout`` seconds (looked at every 10 ms)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def _start_failed(message: str) -> Exception:
    from raduviroda import StartFailed

    return StartFailed(message)


class _Program:
    """A program of ours, started for this process alone: it is told this process's id, and
    ends itself when this process has gone."""

    _name = ""

    def __init__(self, function: str, table: dict[str, Callable[[Any, str], list[str]]],
                 options: dict[str, Any]) -> None:
        options = dict(options)
        self._timeout = _seconds(options.pop("timeout", 60.0), f"{function}(): timeout")
        self._arguments = _command_line(function, table, options)
        self.process: subprocess.Popen[str] | None = None
        self.port: int | None = None
        self._reader: threading.Thread | None = None

    @property
    def pid(self) -> int | None:
        """The program's process id while it runs (or until ``stop()``)."""
        return None if self.process is None else self.process.pid

    @property
    def running(self) -> bool:
        """Whether the program was started and has not ended yet."""
        return self.process is not None and self.process.poll() is None

    def _path(self) -> str:
        raise NotImplementedError

    def _launch(self, extra: list[str]) -> None:
        if self.process is not None:
            raise RuntimeError(f"this {self._name} runs already (pid {self.process.pid}); "
                               "stop() it first")
        command = [self._path(), *self._arguments, *extra, "--parent-pid", str(os.getpid())]
        # A group of its own: a Ctrl-C in the terminal reaches this process, which then ends the
        # program itself on its way out, rather than both racing.
        if _WINDOWS:
            # (Windows only: the types of this platform do not have it.)
            group: dict[str, Any] = {
                "creationflags": subprocess.CREATE_NEW_PROCESS_GROUP}  # type: ignore[attr-defined]
        else:
            group = {"start_new_session": True}
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   text=True, encoding="utf-8", errors="replace", **group)
        self.process = process
        try:
            self.port = self._await_port(process)
        except BaseException:
            self._end(self._timeout)
            raise

    def _await_port(self, process: subprocess.Popen[str]) -> int:
        """Reads the program's first line, "<name> listening on 127.0.0.1:PORT", on a thread of
        its own, which then keeps reading so that the program never waits on a full pipe."""
        prefix = f"{self._name} listening on 127.0.0.1:"
        ready = threading.Event()
        found: list[int] = []

        def read() -> None:
            assert process.stdout is not None
            try:
                for line in process.stdout:
                    if not ready.is_set():
                        if line.startswith(prefix) and line[len(prefix):].strip().isdigit():
                            found.append(int(line[len(prefix):]))
                        ready.set()
            except (OSError, ValueError):  # the pipe was closed under it
                pass
            finally:
                ready.set()

        self._reader = threading.Thread(target=read, name=f"{self._name} output", daemon=True)
        self._reader.start()
        if not ready.wait(self._timeout):
            raise _start_failed(f"{self._name} did not report its port within {self._timeout:g} s"
                                f" (pid {process.pid}); it was ended")
        if found:
            return found[0]
        try:
            status = process.wait(self._timeout)
        except subprocess.TimeoutExpired:
            raise _start_failed(f"{self._name} printed something else than its port (pid "
                                f"{process.pid}); it was ended") from None
        raise _start_failed(f"{self._name} ended with exit status {status} before it reported "
                            "its port; it said why on standard error")

    def _end(self, timeout: float) -> int | None:
        """Ends the program the way it closes cleanly (SIGTERM; Ctrl-Break on Windows, where
        the program shares this process's console), and outright when that fails or it has
        not ended within ``timeout`` seconds. Its exit status."""
        process = self.process
        if process is None:
            return None
        try:
            if process.poll() is None:
                try:
                    if _WINDOWS:
                        # Only a process that shares this one's console can be sent Ctrl-Break
                        # (CPython reports the refusal as a SystemError over the OSError).
                        os.kill(process.pid, signal.CTRL_BREAK_EVENT)  # type: ignore[attr-defined]
                    else:
                        process.terminate()
                    process.wait(timeout)
                except (OSError, SystemError, subprocess.TimeoutExpired):
                    process.kill()
            status = process.wait(timeout)
        finally:
            atexit.unregister(self._at_exit)
            if self._reader is not None:
                self._reader.join(timeout)
            if process.stdout is not None:
                process.stdout.close()
            self.process = None
            self.port = None
            self._reader = None
        return status

    def _at_exit(self) -> None:
        self.stop(timeout=5.0)

    def stop(self, timeout: float = 10.0) -> int | None:
        raise NotImplementedError

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = f"pid {self.pid}, port {self.port}" if self.running else "not running"
        return f"<{type(self).__name__} ({state})>"


class Emulator(_Program):
    """An ``orvalith-emulator`` that lives as long as a ``with`` block, or this process.

    Made by [`running`][raduviroda.emulator.running]; see there. After ``start()`` (or entering
    the block) ``handle`` is a handle connected to it with ``raduviroda.connect``, ``port`` its
    command port, ``pid`` its process id and ``page_url`` its page's address.
    """

    _name = "orvalith-emulator"

    def __init__(self, **options: Any) -> None:
        super().__init__("running", _EMULATOR_OPTIONS, options)
        self.handle: Any = None
        self._page_url: str | None = None

    def _path(self) -> str:
        from raduviroda.emulator import emulator_path

        return emulator_path()

    def start(self) -> Any:
        """Start the emulator and return a handle connected to it (``handle``)."""
        import raduviroda

        self._launch([])
        try:
            self.handle = raduviroda.connect("127.0.0.1", cast(int, self.port))
        except BaseException:
            self._end(self._timeout)
            raise
        # After the connect: the extension's own hook, which stops its connector, registers
        # itself with the first connection; hooks run last first, so this one still finds the
        # connector to send CloseOrvalith with.
        atexit.register(self._at_exit)
        return self.handle

    def connect(self) -> Any:
        """A further handle connected to this emulator."""
        import raduviroda

        if not self.running:
            raise RuntimeError("the emulator does not run: start() it first")
        return raduviroda.connect("127.0.0.1", cast(int, self.port))

    @property
    def page_url(self) -> str | None:
        """The address of the emulator's page with its token; None without a page."""
        if self._page_url is None and self.running:
            self._page_url = self.handle.send_command("PageUrl")
        return self._page_url or None

    def reset(self) -> None:
        """Back to what a new emulator holds: no table, no Focus, filter or named selections,
        no cockpit, no toolbar buttons (the emulator's script command ``Reset``)."""
        self.handle.send_command("Reset")

    def stop(self, timeout: float = 10.0) -> int | None:
        """End the emulator and wait for it: through ``CloseOrvalith``, its own clean way out
        on every platform, and outright when that does not end it within ``timeout`` seconds.
        Its exit status (None when it did not run); a second call does nothing."""
        import raduviroda

        process, handle = self.process, self.handle
        if process is not None and process.poll() is None:
            try:
                if handle is not None:
                    raduviroda.close(handle)
            except (SystemError, RuntimeWarning):
                pass  # the connection has gone: it closes already (or hangs: _end sees to it)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        self.handle = None
        self._page_url = None
        status = self._end(timeout)
        if handle is not None:
            # The connection's end reaches the session on a thread of its own; once it has, the
            # handle says so (_port -1) and a command on it fails at once.
            _wait_until(lambda: handle._port <= 0, timeout)
        return status

    def __enter__(self) -> Any:
        return self.start()


class Starter(_Program):
    """An ``OrvalithStarter`` launcher service that lives as long as a ``with`` block, or this
    process.

    Made by [`starter`][raduviroda.emulator.starter]; see there. ``port`` is its command port
    and ``pid`` its process id;
    [`start_orvalith`][raduviroda.emulator.Starter.start_orvalith] asks it for an instance
    that ends with the block as well.
    """

    _name = "OrvalithStarter"

    def __init__(self, **options: Any) -> None:
        super().__init__("starter", _STARTER_OPTIONS, options)
        self._instances: list[Any] = []

    def _path(self) -> str:
        from raduviroda.emulator import starter_path

        return starter_path()

    def start(self) -> Starter:
        """Start the launcher service; this object."""
        # Instances asked for through start_orvalith() are told this process as well.
        self._launch(["--allow-option", "--parent-pid"])
        atexit.register(self._at_exit)
        return self

    def start_orvalith(self, arguments: str = "", **options: Any) -> Any:
        """``raduviroda.start_orvalith(local_orvalith=False, ...)`` through this service: an
        instance that ends with it (closed by [`stop`][raduviroda.emulator.Starter.stop], and
        ending by itself when this process has gone). ``options`` are those of
        ``start_orvalith`` (``data``, ``cockpit``); ``arguments`` are passed on to the
        instance."""
        import raduviroda

        if not self.running:
            raise RuntimeError("the starter does not run: start() it first")
        if "local_orvalith" in options or "path" in options:
            raise TypeError("start_orvalith() through the starter takes no local_orvalith or "
                            "path: the starter starts the instance")
        handle = raduviroda.start_orvalith(
            local_orvalith=False,
            arguments=f"{arguments} --parent-pid {os.getpid()}".strip(), **options)
        self._instances.append(handle)
        return handle

    def stop(self, timeout: float = 10.0) -> int | None:
        """Close the instances that
        [`start_orvalith`][raduviroda.emulator.Starter.start_orvalith] started, then end the
        service and wait for it. Its exit status (None when it did not run)."""
        instances, self._instances = self._instances, []
        for handle in instances:
            try:
                if handle._port > 0:
                    handle.close()
            except (SystemError, RuntimeWarning):
                pass  # gone already
        # An instance has closed once its connection has: the session marks the handle so.
        _wait_until(lambda: all(handle._port <= 0 for handle in instances), timeout)
        return self._end(timeout)

    def __enter__(self) -> Starter:
        return self.start()
