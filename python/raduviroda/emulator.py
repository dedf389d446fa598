"""The Orvalith emulator and its launcher service, shipped with the package.

``orvalith-emulator`` stands in for the application: it speaks the same protocol and keeps a
real table, selections, views and sessions, so scripts can be developed and tested without
Orvalith. ``OrvalithStarter`` stands in for the launcher service that
``start_orvalith(local_orvalith=False)`` asks for an instance.

    import raduviroda, raduviroda.emulator
    orv = raduviroda.start_orvalith(path=raduviroda.emulator.emulator_path())

From a shell::

    python -m raduviroda.emulator [--port N]       # run an emulator in the foreground
    python -m raduviroda.emulator --starter         # run the launcher service instead
    python -m raduviroda.emulator --path            # print where the programs are
"""

from __future__ import annotations

import os
import sys

_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin")
_SUFFIX = ".exe" if sys.platform == "win32" else ""


def _program(name: str) -> str:
    path = os.path.join(_FOLDER, name + _SUFFIX)
    if not os.path.exists(path):
        raise FileNotFoundError(
            f"{name} was not installed with raduviroda (looked for {path}); it is built with "
            "the package when RapidJSON is available: reinstall with 'pip install .'"
        )
    return path


def emulator_path() -> str:
    """The path of the ``orvalith-emulator`` program."""
    return _program("orvalith-emulator")


def starter_path() -> str:
    """The path of the ``OrvalithStarter`` launcher service program."""
    return _program("OrvalithStarter")


def main(argv: list[str] | None = None) -> int:
    """Run the emulator (or, with ``--starter``, the launcher service) in this process's place.

    Other arguments are passed on to the program. ``--path`` prints both paths instead.
    """
    args = list(sys.argv[1:] if argv is None else argv)
    if "--path" in args:
        print(emulator_path())
        print(starter_path())
        return 0
    program = starter_path() if "--starter" in args else emulator_path()
    args = [a for a in args if a != "--starter"]
    sys.stdout.flush()
    if sys.platform == "win32":
        import subprocess

        return subprocess.call([program, *args])
    os.execv(program, [program, *args])
    return 0  # not reached


if __name__ == "__main__":
    sys.exit(main())
