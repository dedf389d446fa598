"""Fresh interpreters for tests: the command that runs a piece of code in one, and its
environment. The child imports the installed package and the test helpers (``support.*``);
it runs in the tests' folder.

The tests' folder is put on the path by the code itself: the embeddable CPython for Windows
reads its module path from its ._pth file only and ignores PYTHONPATH."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap

TESTS = pathlib.Path(__file__).parent.parent  # tests/python, which holds support/


def python_command(code, *arguments):
    """The argument list that runs `code` (dedented) in a fresh interpreter."""
    prologue = f"import sys; sys.path.insert(0, {str(TESTS)!r})\n"
    return [sys.executable, "-c", prologue + textwrap.dedent(code), *map(str, arguments)]


def child_env(**extra):
    """This process's environment with `extra` on top; numpy starts no threads of its own."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env.update(extra)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), env.get("PYTHONPATH")]))
    return env


def run_python(code, *arguments, env=None, timeout=30, text=True):
    """Runs `code` to its end and returns the completed process, output captured."""
    return subprocess.run(python_command(code, *arguments), capture_output=True, text=text,
                          timeout=timeout, env=child_env(**(env or {})), cwd=TESTS)


# The first lines of a child that a test interrupts as a user's Ctrl-C would. A shell that
# starts commands in the background has them ignore SIGINT, and Python then keeps it ignored:
# the child restores the handler every interactive program has. Windows sends no signals between
# processes: there the child trips the same flag that a console's Ctrl-C trips, from a thread of
# its own, when the test says so on its input (press_ctrl_c). The child calls arm_ctrl_c() once
# its imports are done: on Windows a thread that waits to read the input holds it, and whatever
# looks at the input meanwhile (an import that asks whether it is a terminal) waits as well.
CTRL_C_PRELUDE = """\
import signal, sys, threading, _thread
signal.signal(signal.SIGINT, signal.default_int_handler)
def arm_ctrl_c():
    if sys.platform == "win32":
        def press_ctrl_c():
            sys.stdin.readline()
            _thread.interrupt_main()
        threading.Thread(target=press_ctrl_c, daemon=True).start()
"""


def press_ctrl_c(process: subprocess.Popen) -> None:
    """Interrupts a child that began with CTRL_C_PRELUDE and called arm_ctrl_c() (its input a
    text pipe)."""
    if sys.platform == "win32":
        process.stdin.write("now\n")
        process.stdin.flush()
    else:
        process.send_signal(signal.SIGINT)
