"""Bounded waits for tests: poll a condition until it holds or the time is up; run a call that
may block on a thread of its own and wait for its outcome with a bound."""

import threading
import time


def wait_until(condition, timeout=5.0):
    """True once ``condition()`` holds; False when ``timeout`` seconds passed first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Background:
    """A call on a thread of its own; `outcome()` waits for it at most `timeout` seconds."""

    def __init__(self, call):
        self._done = threading.Event()
        self._result = self._error = None
        self._thread = threading.Thread(target=self._run, args=(call,), daemon=True)
        self._thread.start()

    def _run(self, call):
        try:
            self._result = call()
        except BaseException as error:  # handed to the test's thread
            self._error = error
        finally:
            self._done.set()

    def finished(self):
        """Whether the call has returned or raised."""
        return self._done.is_set()

    def outcome(self, timeout=15.0):
        assert self._done.wait(timeout), f"the call still runs after {timeout} s"
        if self._error is not None:
            raise self._error
        return self._result
