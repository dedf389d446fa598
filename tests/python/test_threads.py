"""Many Python threads over one handle or over several: every thread gets exactly its own
replies, toolbar clicks that arrive meanwhile all run, and a callback may run commands of its
own while other threads wait in theirs."""

import json
import threading
import time

import pandas as pd
import pytest
from support.emulator_client import EMULATOR
from support.scripted_peer import REPLY_PREFIX, NoReply

import raduviroda

if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)

THREADS = 8
COMMANDS = 1000
# A selection of ROWS records spells a number in binary: every (thread, step) has its own.
ROWS = 16
TABLE = pd.DataFrame({"x": [float(row) for row in range(ROWS)]})
WAIT = 120  # seconds; a bound for hangs, far above what a run takes


def marks(number):
    return [bool(number >> bit & 1) for bit in range(ROWS)]


class Calls:
    """A toolbar callback that records what `action` returned (or raised) for each click."""

    def __init__(self, action=lambda: None):
        self.action = action
        self.results = []
        self._changed = threading.Condition()

    def __call__(self):
        try:
            result = self.action()
        except Exception as error:  # recorded for the test, not printed by the extension
            result = error
        with self._changed:
            self.results.append(result)
            self._changed.notify_all()

    def wait_for(self, count, timeout=WAIT):
        with self._changed:
            arrived = self._changed.wait_for(lambda: len(self.results) >= count, timeout)
            assert arrived, f"{len(self.results)} of {count} clicks arrived"
            return list(self.results)



def selection_and_echo(handle):
    """A callback that reads the selection "clicked" and echoes a running number: two module
    commands from a connector thread."""
    sequence = iter(range(10**6))

    def query():
        number = next(sequence)
        return handle.get_selection("clicked"), handle.send_command("Echo", number), number

    return query

def run_all(calls, timeout=WAIT):
    """Runs each (function, *args) on a thread of its own, all started together; returns what
    they raised. Fails when one is still running after `timeout` seconds."""
    errors = []
    start = threading.Barrier(len(calls))

    def guarded(function, *args):
        try:
            start.wait(timeout)
            function(*args)
        except BaseException as error:
            errors.append(f"{function.__name__}{args[1:]}: {error!r}")

    threads = [threading.Thread(target=guarded, args=call, daemon=True) for call in calls]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), "threads still running"
    return errors


def commands_of_one_thread(handle, thread):
    """COMMANDS commands whose replies belong to this thread alone: its own named selection,
    set to a pattern of its own and read back, the filter, and echoes of (thread, step)."""
    name = f"thread {thread}"
    expected = None
    for step in range(COMMANDS):
        kind = step % 10
        if kind == 0:
            expected = marks(thread * COMMANDS + step)
            handle.set_selection(expected, f"step {step}", name=name)
        elif kind == 1:
            got = handle.get_selection(name)
            assert got == expected, (step, got)
        elif kind == 2:
            got = handle.get_filter()
            assert got == [True] * ROWS, (step, got)
        else:
            got = handle.send_command("Echo", thread, step, name=name)
            assert got == {"Args": [thread, step], "KeywordArgs": {"name": name}}, (step, got)


@pytest.fixture
def second_emulator():
    handle = raduviroda.start_orvalith(path=EMULATOR)
    yield handle
    if handle._port > 0:
        handle.close()


@pytest.fixture(params=["one shared handle", "a handle each, on two emulators"])
def handles(request, orv):
    """THREADS handles: the same one THREADS times, or one per thread (connected afresh,
    alternately to two emulators)."""
    if request.param == "one shared handle":
        emulators, handles = [orv], [orv] * THREADS
    else:
        emulators = [orv, request.getfixturevalue("second_emulator")]
        handles = [raduviroda.connect("127.0.0.1", emulators[i % 2]._port)
                   for i in range(THREADS)]
    for emulator in emulators:
        emulator.send_data(TABLE)
    return handles


CLICK_ROUNDS = 5
COUNT_CLICKS = 100  # per round
QUERY_CLICKS = 4  # per round


def test_each_thread_gets_its_own_replies_while_every_click_runs(handles):
    """THREADS threads send COMMANDS commands each, while another one asks for toolbar clicks:
    every reply is the thread's own, every click arrives once, and callbacks that send
    commands themselves get their own replies too."""
    owner = handles[0]
    clicked = marks(0b1010_0110_0101_1001)
    owner.set_selection(clicked, name="clicked")
    counted = Calls()
    owner.add_toolbar_button(counted, label="Count")
    queried = Calls(selection_and_echo(owner))
    owner.add_toolbar_button(queried, label="Query")

    def click():
        for _ in range(CLICK_ROUNDS):
            assert owner.send_command("ClickToolbarButton", "Count", times=COUNT_CLICKS) == \
                COUNT_CLICKS
            assert owner.send_command("ClickToolbarButton", "Query", times=QUERY_CLICKS) == \
                QUERY_CLICKS

    workers = [(commands_of_one_thread, handle, thread) for thread, handle in enumerate(handles)]
    assert run_all(workers + [(click,)]) == []

    assert len(counted.wait_for(CLICK_ROUNDS * COUNT_CLICKS)) == CLICK_ROUNDS * COUNT_CLICKS
    results = queried.wait_for(CLICK_ROUNDS * QUERY_CLICKS)
    assert len(results) == CLICK_ROUNDS * QUERY_CLICKS
    for result in results:
        assert not isinstance(result, Exception), result
        selection, echoed, number = result
        assert selection == clicked
        assert echoed == {"Args": [number], "KeywordArgs": {}}


def test_a_callback_runs_commands_while_other_threads_wait_in_theirs(orv, peer):
    """THREADS threads wait for replies that a peer holds back; meanwhile a toolbar callback
    runs commands of its own against the emulator. The held replies, sent afterwards in
    reverse order, still reach the threads they belong to."""
    peer.set_default("RunScriptCommand", NoReply())
    held = raduviroda.connect(peer.address, peer.port)
    replies = {}

    def wait_for_reply(thread):
        replies[thread] = held.send_command("Hold", thread)

    waiting = [threading.Thread(target=wait_for_reply, args=(k,), daemon=True)
               for k in range(THREADS)]
    for thread in waiting:
        thread.start()
    commands = [c for c in peer.wait_for_commands(1 + THREADS, timeout=30)
                if c.name == "RunScriptCommand"]
    assert len(commands) == THREADS

    orv.send_data(TABLE)
    orv.set_selection(marks(0b1011), name="clicked")
    queried = Calls(selection_and_echo(orv))
    orv.add_toolbar_button(queried, label="Query")
    assert orv.send_command("ClickToolbarButton", "Query", times=10) == 10
    for result in queried.wait_for(10):
        assert not isinstance(result, Exception), result
        selection, echoed, number = result
        assert (selection, echoed) == (marks(0b1011), {"Args": [number], "KeywordArgs": {}})
    assert all(thread.is_alive() for thread in waiting), "a held command ended early"

    for command in reversed(commands):
        reply = {"JsonCommand": [{"Name": "RunScriptCommand"}, {"Param": {"Success": True}},
                                 {"Data": {"Result": command.param["Args"]}}]}
        peer.send_to_client(REPLY_PREFIX + command.message_id, json.dumps(reply),
                            command.connection_id)
    for thread in waiting:
        thread.join(WAIT)
    assert replies == {k: [k] for k in range(THREADS)}
