"""What long use leaves behind: memory and file descriptors stay flat over thousands of
commands, uploads and failures; no connector thread outlives the interpreter; and programs that
exit with connections open, commands waiting and toolbar callbacks registered end cleanly."""

import concurrent.futures
import contextlib
import gc
import json
import os
import subprocess
import sys
import threading

import pandas as pd
import pytest
from support.children import TESTS, child_env, python_command, run_python
from support.emulator_client import EMULATOR
from support.process_facts import open_descriptors, resident_bytes
from support.scripted_peer import REPLY_PREFIX, Action, Close, NoReply, Reply
from support.waiting import wait_until

import raduviroda

needs_emulator = pytest.mark.skipif(EMULATOR is None,
                                    reason="orvalith-emulator is not installed with the package")


# --- Memory and descriptors over many operations ---------------------------------------------

SMALL_COLUMNS = {"power": [1.5, None, 3.25], "site": ["north", "south", None]}
SMALL_TABLE = pd.DataFrame(SMALL_COLUMNS)
ROWS = len(SMALL_TABLE)
# Large enough that a command or reply kept per operation would add megabytes.
TEXT = "x" * 2000


def commands(orv, i):
    kind = i % 4
    if kind == 0:
        assert orv.send_command("Echo", i, text=TEXT) == {"Args": [i],
                                                          "KeywordArgs": {"text": TEXT}}
    elif kind == 1:
        assert orv.get_filter() == [True] * ROWS
    elif kind == 2:
        orv.set_selection([i % 3 == 0, True, False], "leak check", name="checked")
    else:
        assert orv.get_selection("checked") == [(i - 1) % 3 == 0, True, False]


def upload(orv, i):
    # A frame of its own each time: pandas keeps references between a frame and the columns
    # taken from it, which would grow (and shrink) with the uploads of one frame.
    orv.send_data(pd.DataFrame(SMALL_COLUMNS), mode="replace")


FAILURES = [
    (lambda orv: orv.get_classification("missing"), SystemError),
    (lambda orv: orv.send_command("Nonsense", 1, two=2), SystemError),  # fails in the emulator
    (lambda orv: orv.get_view_data("Nowhere"), RuntimeWarning),
    (lambda orv: orv.get_selection("missing"), SystemError),
    (lambda orv: orv.start_cockpit("Nowhere"), SystemError),
]


def failure(orv, i):
    call, error = FAILURES[i % len(FAILURES)]
    with pytest.raises(error):
        call(orv)


@needs_emulator
@pytest.mark.parametrize("operation, count", [
    (commands, 10_000),
    (upload, 1_000),
    (failure, 5_000),
])
def test_repeated_operations_leave_memory_and_descriptors_flat(orv, operation, count):
    orv.send_data(SMALL_TABLE)
    orv.set_selection([False, True, False], name="checked")
    # Uploads print their progress: into nothing, so that no captured output grows.
    with open(os.devnull, "w") as nothing, contextlib.redirect_stdout(nothing):
        # Warm up first: caches, the connection, the allocator's arenas (on Windows they take
        # the first thousand or so uploads to settle).
        for i in range(max(count // 10, 1000)):
            operation(orv, i)
        gc.collect()
        rss, fds, blocks = resident_bytes(), open_descriptors(), sys.getallocatedblocks()
        for i in range(count):
            operation(orv, i)
        gc.collect()
    grown_rss = resident_bytes() - rss
    grown_blocks = sys.getallocatedblocks() - blocks
    print(f"{operation.__name__} x {count}: RSS {rss / 2**20:.1f} MiB, +{grown_rss / 2**10:.0f} "
          f"KiB; Python blocks +{grown_blocks}; descriptors {fds} -> {open_descriptors()}")
    # A leaked reply, envelope or exception per operation would be thousands of blocks and
    # megabytes; the bounds leave room for the allocator's own noise.
    assert grown_blocks < count // 10
    assert grown_rss < 4 * 2**20
    if fds is not None:
        assert wait_until(lambda: open_descriptors() <= fds, timeout=10), (fds, open_descriptors())


def test_connections_that_end_release_their_descriptors(peer):
    """A thousand connections that the application ends before replying: each send fails at
    once, and no socket stays open."""
    peer.set_default("RegisterClient", Close())
    with pytest.raises(SystemError):  # the first dial starts the session and its server
        raduviroda.connect(peer.address, peer.port)
    fds = open_descriptors()
    if fds is None:
        pytest.skip("this system does not count a process's handles")
    for _ in range(1000):
        with pytest.raises(SystemError, match="^TIMEOUT when waiting for response"):
            raduviroda.connect(peer.address, peer.port)
    assert wait_until(lambda: open_descriptors() <= fds, timeout=10), (fds, open_descriptors())


# --- Threads at the interpreter's exit ------------------------------------------------------

THREADS_AT_EXIT = """
    import atexit, os, sys, threading
    from support.process_facts import thread_count as threads

    before = threads()

    # Registered before raduviroda is imported, so it runs after the package's own exit
    # handler (atexit runs them last in, first out): the connector has stopped by then.
    atexit.register(lambda: print("threads at exit", before, threads(), flush=True))

    import raduviroda

    handle = raduviroda.connect("127.0.0.1", int(sys.argv[1]))
    clicks = threading.Semaphore(0)

    def on_click():
        handle.get_selection()
        handle.send_command("Echo", "from a callback")
        clicks.release()

    handle.add_toolbar_button(on_click, label="Exit check")
    handle.send_command("ClickToolbarButton", "Exit check", times=5)
    assert all(clicks.acquire(timeout=30) for _ in range(5))

    def echoes(name):
        for i in range(50):
            assert handle.send_command("Echo", name, i)["Args"] == [name, i]

    workers = [threading.Thread(target=echoes, args=(k,)) for k in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print("threads while running", threads(), flush=True)
"""


@needs_emulator
def test_no_connector_thread_outlives_the_interpreter(orv):
    orv.send_data(SMALL_TABLE)
    result = run_python(THREADS_AT_EXIT, orv._port, timeout=60)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    running = [int(line.split()[-1]) for line in out if line.startswith("threads while running")]
    assert running and running[0] > 1, result.stdout
    assert "threads at exit 1 1" in out, (result.stdout, result.stderr)


EXIT_WITH_WORK_LEFT = """
    import os, sys, threading
    import raduviroda

    handle = raduviroda.connect("127.0.0.1", int(sys.argv[1]))
    pending = sys.argv[2] == "pending"
    clicked = threading.Event()

    def on_click():
        clicked.set()
        if pending:  # still waiting, on a connector thread, when the program ends
            handle.send_command("Hold", os.getpid(), "callback")

    handle.add_toolbar_button(on_click, label="Exit")
    handle.send_command("Click")
    assert clicked.wait(30), "the click did not arrive"
    if pending:
        threading.Thread(target=handle.send_command, args=("Hold", os.getpid(), "thread"),
                         daemon=True).start()
        sys.stdin.readline()  # the parent says when the peer holds both commands
    print("exiting", flush=True)
"""


class ExitPeer:
    """Plays the application for every run: remembers each connection's toolbar button,
    clicks it when asked (`Click`), and holds `Hold` commands without an answer."""

    def __init__(self, peer):
        self.buttons = {}
        self.held = {}
        self.changed = threading.Condition()
        peer.set_default("AddToolbarButton", self.add_button)
        peer.set_default("RunScriptCommand", self.script_command)

    def add_button(self, command):
        self.buttons[command.connection_id] = command.param["CallbackID"]
        return Reply()

    def script_command(self, command):
        if command.param["Command"] == "Click":
            return ClickAfterReply(self.buttons[command.connection_id])
        pid, where = json.loads(command.param["Args"])
        with self.changed:
            self.held.setdefault(pid, set()).add(where)
            self.changed.notify_all()
        return NoReply()

    def wait_until_held(self, pid, timeout=30):
        with self.changed:
            return self.changed.wait_for(
                lambda: self.held.get(pid) == {"callback", "thread"}, timeout)


class ClickAfterReply(Action):
    def __init__(self, callback_id):
        self.callback_id = callback_id

    def run(self, peer, command):
        Reply({"Success": True}, {"Result": "null"}).run(peer, command)
        click = {"JsonCommand": [{"Name": "ToolbarButtonClicked"},
                                 {"Param": {"CallbackID": self.callback_id}}, {"Data": {}}]}
        peer.send_to_client(REPLY_PREFIX + self.callback_id, json.dumps(click),
                            command.connection_id)


def exit_once(peer, application, mode, failed):
    """Runs the script once; returns what went wrong, or None. Runs nothing once another run
    `failed`, so that a hang costs one time-out, not one per run."""
    if failed.is_set():
        return None
    problem = run_script(peer, application, mode)
    if problem is not None:
        failed.set()
    return problem


def run_script(peer, application, mode):
    process = subprocess.Popen(
        python_command(EXIT_WITH_WORK_LEFT, peer.port, mode), env=child_env(), cwd=TESTS,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if mode == "pending" and not application.wait_until_held(process.pid):
            process.kill()
            return f"the peer did not get both held commands: {process.communicate()[1]!r}"
        out, err = process.communicate("go\n", timeout=30)
    except subprocess.TimeoutExpired:
        return f"{mode} run did not end within 30 s"
    finally:
        process.kill()
        process.wait()
    if process.returncode != 0 or not out.endswith("exiting\n") or err != "":
        return f"{mode} run: exit status {process.returncode}, out {out!r}, err {err[-2000:]!r}"
    return None


@pytest.mark.parametrize("mode, runs", [
    # Commands waiting for replies that never come, one on a daemon thread and one inside a
    # toolbar callback (a connector thread), on a connection that is still open.
    ("pending", 100),
    # An open connection and a registered callback that already ran; nothing waits.
    ("idle", 20),
])
def test_exit_with_work_left_is_clean(peer, mode, runs):
    application = ExitPeer(peer)
    failed = threading.Event()
    # Two at a time: a run spends most of its time starting the interpreter.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        problems = pool.map(lambda _: exit_once(peer, application, mode, failed), range(runs))
        failures = [problem for problem in problems if problem is not None]
    assert failures == []
