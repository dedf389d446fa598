"""The `raduviroda` command run as users run it: `python -m raduviroda ...` in a fresh process,
its output read as UTF-8 whatever the console's code page."""

import subprocess
import sys

from .children import TESTS, child_env, python_command


def raduviroda_cli(*arguments, env=None, cwd=TESTS, timeout=120):
    """Runs the command to its end; the completed process, output captured."""
    return subprocess.run([sys.executable, "-m", "raduviroda", *map(str, arguments)],
                          capture_output=True, text=True, encoding="utf-8", errors="replace",
                          env=child_env(PYTHONIOENCODING="utf-8", **(env or {})), cwd=cwd,
                          timeout=timeout)


def cli_in_child(prologue, *arguments, env=None, timeout=120):
    """Runs the command in a fresh interpreter after `prologue` (code that prepares it: a
    package folder of its own on sys.path, a package hidden)."""
    code = prologue + f"\nfrom raduviroda._cli import main\nsys.exit(main({list(arguments)!r}))\n"
    return subprocess.run(python_command("import sys\n" + code), capture_output=True, text=True,
                          encoding="utf-8", errors="replace",
                          env=child_env(PYTHONIOENCODING="utf-8", **(env or {})), cwd=TESTS,
                          timeout=timeout)


def doctor_checks(stdout):
    """The checks of a doctor run: dicts of mark ("ok", "warn", "FAIL"), topic, text and fix
    (None when the check has none)."""
    checks = []
    for line in stdout.splitlines()[1:-1]:  # the first names the package, the last sums up
        stripped = line.strip()
        if stripped.startswith("fix: "):
            checks[-1]["fix"] = stripped[len("fix: "):]
        else:
            mark, topic, text = stripped.split(None, 2)
            checks.append({"mark": mark, "topic": topic, "text": text, "fix": None})
    return checks


def only(checks, topic):
    """The single check of `topic`."""
    found = [check for check in checks if check["topic"] == topic]
    assert len(found) == 1, checks
    return found[0]
