"""The Orvalith emulator and its launcher service, shipped with the package.

``orvalith-emulator`` stands in for the application: it speaks the same protocol and keeps a
real table, selections, views and sessions, so scripts can be developed and tested without
Orvalith. ``OrvalithStarter`` stands in for the launcher service that
``start_orvalith(local_orvalith=False)`` asks for an instance.

    import raduviroda, raduviroda.emulator
    orv = raduviroda.start_orvalith(path=raduviroda.emulator.emulator_path())

From a shell:

    python -m raduviroda.emulator [--port N]       # run an emulator in the foreground
    python -m raduviroda.emulator --open            # ... and open its page in the browser
    python -m raduviroda.emulator --starter         # run the launcher service instead
    python -m raduviroda.emulator --path            # print where the programs are

For tests and short scripts, an emulator that lives as long as a ``with`` block (and ends by
itself if this process is killed):

    with raduviroda.emulator.running() as orv:   # a handle, connected
        orv.send_data(table)
    # the emulator has ended here, also after an exception in the block

The emulator prints the address of its page when it starts (``orvalith-emulator page at
http://127.0.0.1:PORT/?token=...``): the table, the Focus, the filter, the cockpit's views,
the toolbar buttons (press them there) and a feed of every command, live. The page of an
instance that ``start_orvalith`` started is what its script command ``PageUrl`` returns
(``orv.send_command("PageUrl")``); ``open_page(url)`` opens it in the browser.
"""

from __future__ import annotations

import os
import sys
from typing import Any

from raduviroda._running import Emulator as Emulator
from raduviroda._running import Starter as Starter

_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin")
_SUFFIX = ".exe" if sys.platform == "win32" else ""


def _program(name: str) -> str:
    path = os.path.join(_FOLDER, name + _SUFFIX)
    if not os.path.exists(path):
        raise FileNotFoundError(
            f"{name} was not installed with raduviroda (looked for {path}); it is built with "
            "the package unless the build left it out (RADUVIRODA_BUILD_EMULATOR=OFF): "
            "reinstall with 'pip install .'"
        )
    return path


def emulator_path() -> str:
    """The path of the ``orvalith-emulator`` program."""
    return _program("orvalith-emulator")


def starter_path() -> str:
    """The path of the ``OrvalithStarter`` launcher service program."""
    return _program("OrvalithStarter")


def running(**options: Any) -> Emulator:
    """An emulator of this process's own, for a ``with`` block: it starts when the block is
    entered, which gives a handle connected to it (``raduviroda.connect``), and ends when the
    block ends, normally or by an exception:

        with raduviroda.emulator.running() as orv:
            orv.send_data(table)
            assert orv.get_selection() == [False] * len(table)

    It also ends when the interpreter exits (atexit), and by itself, cleanly, when this
    process has gone, killed included: it is started with ``--parent-pid`` and this process's
    id. (``start_orvalith`` starts instances that outlive the script; this does not.)

    Options, as keywords, are the emulator's command-line options (``orvalith-emulator
    --help``); each is checked before anything starts, and a name it does not have is a
    ``TypeError``, a value out of range a ``ValueError``:

    - ``port`` (int): its command port; 0 (the default) lets the system choose.
    - ``page`` (bool): serve its page (True, the default) or not (``--no-page``).
    - ``page_port`` (int): the page's port; 0 (the default) lets the system choose.
    - ``log`` (path): the connector's log file; none by default.
    - ``memory_budget`` (int): the memory its table may take, in MiB (16 to 1048576; 768).
    - ``max_connections``, ``max_unauthenticated`` (int): the bounds on its connections.
    - ``timeout`` (seconds, 60 by default): how long it may take to start.

    Like every emulator it writes its port to ``LastOrvalithPort.ini`` in the shared data
    folder (``$PROGRAMDATA/orvalith``, else ``/var/lib/orvalith``; on Windows the ProgramData
    folder), so ``raduviroda.connect_local()`` finds it, and a later ``connect_local()`` finds
    its port there after it ended. Its standard error is this process's.

    The object returned (an [`Emulator`][raduviroda.emulator.Emulator]) also works without a
    block: ``start()`` gives the handle, ``stop()`` ends it. While it runs it has ``handle``,
    ``port``, ``pid``, ``page_url``, ``connect()`` for a further handle and ``reset()`` to
    empty it.
    """
    return Emulator(**options)


def starter(**options: Any) -> Starter:
    """A launcher service (``OrvalithStarter``) of this process's own, for a ``with`` block,
    which gives the [`Starter`][raduviroda.emulator.Starter] itself: its ``port`` and ``pid``, and
    ``start_orvalith(...)``, which asks it for an instance that ends with the block too:

        with raduviroda.emulator.starter() as service:
            orv = service.start_orvalith(data=table)   # start_orvalith(local_orvalith=False)
            ...
        # the instance and the service have ended here

    ``raduviroda.start_orvalith(local_orvalith=False)`` itself finds the service as well (its
    port file, ``OrvalithStarter/OrvalithStarterPort.ini`` in the user's Documents folder, is
    written when it starts), but an instance started that way outlives the block, as
    ``start_orvalith`` promises. The service ends when the block ends, when the interpreter
    exits, and by itself when this process has gone, as
    [`running`][raduviroda.emulator.running] describes.

    Options, as keywords, are the service's command-line options (``OrvalithStarter
    --help``), checked before anything starts: ``port``, ``emulator`` (the program it starts;
    the emulator beside it by default), ``log``, ``start_timeout`` (seconds an instance may
    take to report; 60), ``max_instances``, ``allow_flags`` and ``allow_options`` (lists of
    option names that clients may pass on to an instance), ``max_connections``,
    ``max_unauthenticated``, ``instance_output`` (a file for the instances' output), and
    ``timeout`` (seconds the service may take to start; 60).
    """
    return Starter(**options)


PAGE_LINE = "orvalith-emulator page at "


def open_page(url: str) -> bool:
    """Open the emulator's page at ``url`` (with its token) in the default browser.

    A browser is started with the address it opens among its arguments, which other users of
    the machine can read in the process table; the page's token must not be there. So the
    browser is given a file of this user's own (mode 0600, in a folder of its own, removed
    when this process ends) that sends it on. True when a browser was started.
    """
    import atexit
    import html
    import pathlib
    import shutil
    import tempfile
    import webbrowser

    folder = tempfile.mkdtemp(prefix="orvalith-page-")  # this user's alone
    atexit.register(shutil.rmtree, folder, True)
    path = os.path.join(folder, "open-page.html")
    quoted = html.escape(url, quote=True)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as file:
        file.write('<!DOCTYPE html>\n<meta charset="utf-8">\n'
                   f'<meta http-equiv="refresh" content="0; url={quoted}">\n'
                   "<title>Orvalith Emulator</title>\n"
                   f'<a href="{quoted}">the emulator\'s page</a>\n')
    return webbrowser.open(pathlib.Path(path).as_uri())


def _run_and_open_page(program: str, args: list[str]) -> int:
    """Runs the emulator, passes its output on, and opens its page once it prints it."""
    import signal
    import subprocess

    process = subprocess.Popen(
        [program, *args], stdout=subprocess.PIPE, text=True, encoding="utf-8", errors="replace"
    )
    assert process.stdout is not None
    # Asked to end, this process ends the emulator with it rather than leave it running.
    previous = signal.signal(signal.SIGTERM, lambda *_: process.terminate())
    opened = False
    try:
        while True:
            try:
                for line in process.stdout:
                    sys.stdout.write(line)
                    sys.stdout.flush()
                    if not opened and line.startswith(PAGE_LINE):
                        opened = True
                        if not open_page(line[len(PAGE_LINE) :].strip()):
                            print("no browser could be started: open the address above yourself")
                return process.wait()
            except KeyboardInterrupt:
                # Ctrl-C reaches the emulator as well, which closes; its last words still count.
                continue
    finally:
        signal.signal(signal.SIGTERM, previous)
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()


def main(argv: list[str] | None = None) -> int:
    """Run the emulator (or, with ``--starter``, the launcher service) in this process's place.

    Other arguments are passed on to the program. ``--path`` prints both paths instead;
    ``--open`` opens the emulator's page in the default browser once it runs.
    """
    args = list(sys.argv[1:] if argv is None else argv)
    if "--path" in args:
        print(emulator_path())
        print(starter_path())
        return 0
    program = starter_path() if "--starter" in args else emulator_path()
    open_page = "--open" in args
    args = [a for a in args if a not in ("--starter", "--open")]
    if open_page:
        if program != emulator_path() or "--no-page" in args:
            print("--open needs the emulator with its page (not --starter, not --no-page)",
                  file=sys.stderr)
            return 2
        return _run_and_open_page(program, args)
    sys.stdout.flush()
    if sys.platform == "win32":
        import subprocess

        return subprocess.call([program, *args])
    os.execv(program, [program, *args])
    return 0  # not reached


if __name__ == "__main__":
    sys.exit(main())
