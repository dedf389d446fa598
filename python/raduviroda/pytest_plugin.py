"""Test your own scripts against the emulator, without the application: a pytest plugin.

Installed with raduviroda (entry point ``pytest11``, name ``raduviroda``), so its fixtures
need no import and no conftest:

    def test_upload(orv):
        orv.send_data(frame)
        assert orv.get_data()["power"].tolist() == frame["power"].tolist()

Fixtures:

``orvalith`` (session)
    One emulator for the whole test session ([`Emulator`][raduviroda.emulator.Emulator]), started
    the first time a test asks for it and ended when the session ends, failures and Ctrl-C
    included (and by itself if pytest is killed). ``orvalith.port``, ``orvalith.pid``,
    ``orvalith.page_url`` and ``orvalith.connect()`` for a handle of your own.

``orv``
    A handle connected to that emulator, which is reset before each test: no table (no
    columns, no rows), no open transaction, no Focus, filter or named selections, no selected
    columns, no cockpit and no toolbar buttons. A test that closes the emulator
    (``orv.close()``) gets the next test a new one.

Helpers, imported from here:

- [`click_toolbar_button`][raduviroda.pytest_plugin.click_toolbar_button] clicks a button as
  a user would and waits for its callback;
- [`command_feed`][raduviroda.pytest_plugin.command_feed] gives the commands the emulator
  received during the test;
- [`page_url`][raduviroda.pytest_plugin.page_url] gives the address of the emulator's page,
  to watch a test run live.

Nothing starts until a test asks for ``orvalith`` or ``orv``. To give the session's emulator
other options, override ``orvalith`` in your ``conftest.py``:

    @pytest.fixture(scope="session")
    def orvalith():
        emulator = raduviroda.emulator.running(memory_budget=4096)
        emulator.start()
        yield emulator
        emulator.stop()

``pytest -p no:raduviroda`` turns the plugin off.
"""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Callable

import pytest

import raduviroda
import raduviroda.experimental
from raduviroda.emulator import Emulator, running

__all__ = ["FeedEntry", "click_toolbar_button", "command_feed", "page_url"]


# --- fixtures -------------------------------------------------------------------------------


@pytest.fixture(scope="session")
def orvalith() -> Iterator[Emulator]:
    """One emulator for the test session, ended when the session ends."""
    emulator = running()
    emulator.start()
    try:
        yield emulator
    finally:
        emulator.stop()


@pytest.fixture
def orv(orvalith: Emulator) -> Iterator[Any]:
    """A handle to the session's emulator, emptied before the test (see the module)."""
    handle = orvalith.handle
    if not orvalith.running or handle is None or handle._port <= 0:
        orvalith.stop()  # an earlier test closed it: its successor takes its place
        handle = orvalith.start()
    orvalith.reset()
    watch = _Watch(orvalith.port)
    with watch:
        yield handle
    if watch.closed:
        # It ends in its own time, and may still answer meanwhile: wait for it, so that the
        # next test finds it gone and gets a new one.
        orvalith.stop()


# --- toolbar buttons --------------------------------------------------------------------------


class _Button:
    """A toolbar button's callback, counted: how often it returned or raised, and what."""

    def __init__(self, callback: Callable[..., Any]) -> None:
        self.callback = callback
        self.finished = 0
        self.errors: list[tuple[int, BaseException]] = []
        self.changed = threading.Condition()

    def __call__(self, *args: Any) -> Any:
        try:
            return self.callback(*args)
        except BaseException as error:
            with self.changed:
                self.errors.append((self.finished, error))
            raise  # the extension prints it, as it does for every callback
        finally:
            with self.changed:
                self.finished += 1
                self.changed.notify_all()


# (the emulator's port, the button's label): the button the emulator clicks for that label,
# which is the last one added with it.
_buttons: dict[tuple[int, str], _Button] = {}
_KEYWORDS = ("object", "callback", "callback_arg", "label", "icon", "tooltip")


class _Watch:
    """What a test does to the emulator that the plugin must know of: the toolbar buttons it
    adds (their callbacks counted, for click_toolbar_button) and whether it closes the
    emulator. Both through the module's functions, which the handle's methods call too."""

    def __init__(self, port: int | None) -> None:
        self.port = port
        self.closed = False

    def __enter__(self) -> None:
        self.original = raduviroda.experimental.add_toolbar_button
        self.original_close = raduviroda.close
        original = self.original
        original_close = self.original_close

        def close(*args: Any, **kwargs: Any) -> Any:
            handle = args[0] if args else kwargs.get("object")
            if getattr(handle, "_port", None) == self.port:
                self.closed = True
            return original_close(*args, **kwargs)

        close.__doc__ = original_close.__doc__
        raduviroda.close = close

        def add_toolbar_button(*args: Any, **kwargs: Any) -> Any:
            given = dict(zip(_KEYWORDS, args), **kwargs)
            callback = given.get("callback")
            if not callable(callback):
                return original(*args, **kwargs)  # its own error, as without the plugin
            button = _Button(callback)
            args = tuple(button if i == 1 else a for i, a in enumerate(args))
            if "callback" in kwargs:
                kwargs["callback"] = button
            result = original(*args, **kwargs)
            _buttons[(given["object"]._port, given.get("label") or "")] = button
            return result

        add_toolbar_button.__doc__ = original.__doc__
        raduviroda.experimental.add_toolbar_button = add_toolbar_button
        _buttons.clear()

    def __exit__(self, *exc_info: object) -> None:
        raduviroda.experimental.add_toolbar_button = self.original
        raduviroda.close = self.original_close
        _buttons.clear()


def click_toolbar_button(orv: Any, label: str, *, times: int = 1, timeout: float = 10.0) -> None:
    """Click the toolbar button ``label`` ``times`` times, as a user would, and wait until its
    Python callback has run that often.

    The button must have been added during the test (with ``orv.add_toolbar_button``, or
    ``raduviroda.experimental.add_toolbar_button``), in a test that uses the ``orv`` fixture.
    When the callback raised, its first exception of these clicks is raised here (the
    extension prints it as well, as it does for every callback). ``TimeoutError`` when it has
    not run that often within ``timeout`` seconds; ``LookupError`` for a label no button of
    this test has.
    """
    button = _buttons.get((orv._port, label))
    if button is None:
        labels = sorted(repr(known) for port, known in _buttons if port == orv._port)
        raise LookupError(f"no toolbar button {label!r} was added during this test"
                          + (f"; its buttons are {', '.join(labels)}" if labels else "")
                          + " (buttons are watched in tests that use the orv fixture)")
    with button.changed:
        first = button.finished
    orv.send_command("ClickToolbarButton", label, times=times)
    deadline = time.monotonic() + timeout
    with button.changed:
        while button.finished < first + times:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"the callback of the toolbar button {label!r} ran "
                                   f"{button.finished - first} of {times} times within "
                                   f"{timeout:g} s")
            button.changed.wait(left)
        errors = [error for at, error in button.errors if at >= first]
    if errors:
        raise errors[0]


# --- the feed -------------------------------------------------------------------------------


@dataclass(frozen=True)
class FeedEntry:
    """One entry of the emulator's feed: a command it received with its reply, the clicks it
    sent, or what was done on its page."""

    id: int
    kind: str  #: "command", "click" or "page"
    name: str  #: the command ("GetData"), "ToolbarButtonClicked", or the page's action
    ok: bool  #: whether it succeeded
    error: str  #: why not
    client: str  #: "address:port" of the client
    command_text: str  #: the command as received, cut at 16 KiB (``command_cut``)
    reply_text: str  #: the reply (or click) as sent, cut at 16 KiB (``reply_cut``)
    command_cut: bool
    reply_cut: bool

    @classmethod
    def _from_emulator(cls, entry: dict[str, Any]) -> FeedEntry:
        return cls(id=entry["Id"], kind=entry["Kind"], name=entry["Name"], ok=entry["Ok"],
                   error=entry["Error"], client=entry["Client"], command_text=entry["In"],
                   reply_text=entry["Out"], command_cut=entry["InCut"], reply_cut=entry["OutCut"])

    @staticmethod
    def _part(text: str, cut: bool, key: str) -> dict[str, Any]:
        if cut or not text:
            return {}
        try:
            parts = json.loads(text)["JsonCommand"]
        except (ValueError, KeyError, TypeError):
            return {}
        for part in parts if isinstance(parts, list) else []:
            if isinstance(part, dict) and isinstance(part.get(key), dict):
                return part[key]
        return {}

    @property
    def param(self) -> dict[str, Any]:
        """The command's ``Param`` (``{}`` when its text was cut or is not a command)."""
        return self._part(self.command_text, self.command_cut, "Param")

    @property
    def data(self) -> dict[str, Any]:
        """The command's ``Data`` (``{}`` when its text was cut or is not a command)."""
        return self._part(self.command_text, self.command_cut, "Data")

    @property
    def reply_param(self) -> dict[str, Any]:
        """The reply's ``Param`` (``{}`` when there is none or its text was cut)."""
        return self._part(self.reply_text, self.reply_cut, "Param")


def _script_command(entry: FeedEntry) -> str | None:
    return entry.param.get("Command") if entry.name == "RunScriptCommand" else None


def command_feed(orv: Any, *, since_reset: bool = True) -> list[FeedEntry]:
    """What the emulator received (and the clicks it sent), oldest first: by default since
    it was last reset, so in a test that uses ``orv`` what happened during the test. Reads of
    the feed itself are left out; the emulator keeps the last 500 entries.

    An entry is in the feed before its reply is sent, so a command whose call has returned is
    there:

        orv.send_data(frame)                       # a frame of one column
        assert [e.name for e in command_feed(orv)] == ["BeginModifyTable", "AddColumn",
                                                       "EndModifyTable"]
        assert command_feed(orv)[0].param["Mode"] == "Auto"
    """
    entries = [FeedEntry._from_emulator(entry) for entry in orv.send_command("Feed")]
    if since_reset:
        resets = [i for i, entry in enumerate(entries) if _script_command(entry) == "Reset"]
        if resets:
            entries = entries[resets[-1] + 1:]
    return [entry for entry in entries if _script_command(entry) != "Feed"]


def page_url(orv: Any) -> str | None:
    """The address of the emulator's page, with its token (None when it runs without one):
    open it in a browser to watch the test's table, selections, views and commands live."""
    return orv.send_command("PageUrl") or None
