"""Bounded waits for tests: poll a condition until it holds or the time is up."""

import time


def wait_until(condition, timeout=5.0):
    """True once ``condition()`` holds; False when ``timeout`` seconds passed first."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
