"""Round trip of a small command: get_filter on a 10-row table against a plain socket.

    python benchmarks/round_trip.py [--calls N] [--repeat R]

One orvalith-emulator holds a 10-row table. The same run measures, per call, best of R
batches of N calls each:

* the module: ``raduviroda.get_filter(handle)``, from the call until the list of bools is
  returned (envelope, connector, reply parsing);
* the baseline: a plain blocking Python socket, connected to the same emulator, that sends the
  same GetFilter command text (the same envelope, a new MessageID each time) in a frame, reads
  the reply frame and turns it into the same list with ``json.loads``;

and prints their ratio next to the goal: at most 1.15. Beside the times it prints what each
call cost this process (all its threads, the connector's included) in context switches and
CPU time, from ``getrusage`` over all batches. Nothing is asserted.

Other benchmarks take the figures from ``measure()``.
"""

from __future__ import annotations

import argparse
import itertools
import json
import platform
import resource
import time
from typing import Callable

import pandas as pd
from common import best_of, dial, frame, quiet_stdout, raduviroda, read_frame

import raduviroda.emulator

GOAL = 1.15


class PlainClient:
    """GetFilter over a plain socket, as a minimal client would write it."""

    def __init__(self, port: int) -> None:
        self.sock = dial(port, timeout=None)  # no server of our own to announce
        self.buffer = bytearray(1 << 16)
        self.ids = itertools.count(int(time.time() * 1000) * 1000)

    def get_filter(self) -> list[bool]:
        message_id = str(next(self.ids))
        command = json.dumps({"JsonCommand": [{"Name": "GetFilter"},
                                              {"Param": {"MessageID": message_id}},
                                              {"Data": {}}]})  # fmt: skip
        self.sock.sendall(frame(b"JsonNetworkCommand", command.encode()))
        name, payload = read_frame(self.sock, self.buffer)
        if name != b"JsonNetworkResponse:" + message_id.encode():
            raise RuntimeError(f"a reply to something else: {name!r}")
        reply = json.loads(bytes(payload))
        return list(reply["JsonCommand"][2]["Data"]["GetFilterResponse"])

    def close(self) -> None:
        self.sock.close()


class _Cost:
    """Sums what the batches of one client cost this process, from getrusage."""

    def __init__(self) -> None:
        self.calls = 0
        self.switches = 0
        self.voluntary = 0
        self.cpu = 0.0

    def batch(self, calls: int, call: Callable[[], object]) -> float:
        before = resource.getrusage(resource.RUSAGE_SELF)

        def run() -> None:
            for _ in range(calls):
                call()

        seconds = best_of(1, run)
        after = resource.getrusage(resource.RUSAGE_SELF)
        self.calls += calls
        voluntary = after.ru_nvcsw - before.ru_nvcsw  # a thread went to sleep
        self.voluntary += voluntary
        self.switches += voluntary + (after.ru_nivcsw - before.ru_nivcsw)
        self.cpu += (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return seconds


def measure(calls: int = 2000, repeat: int = 5) -> dict[str, float]:
    """The module's and the plain socket's get_filter on a 10-row table, per call: ``module_us``
    and ``plain_us`` (best batch), ``ratio`` (module over plain), and for each client its
    context switches (``*_switches``; ``*_voluntary`` those where a thread went to sleep, the
    rest were preempted) and CPU microseconds (``*_cpu_us``) per call, averaged over all its
    batches."""
    with quiet_stdout():
        handle = raduviroda.start_orvalith(path=raduviroda.emulator.emulator_path())
        handle.send_data(pd.DataFrame({"x": [float(i) for i in range(10)]}))
    plain = PlainClient(handle._port)
    module_cost, plain_cost = _Cost(), _Cost()
    try:
        expected = [True] * 10
        if raduviroda.get_filter(handle) != expected or plain.get_filter() != expected:
            raise RuntimeError("the two clients read different filters")
        # Interleaved, so that a slow phase of the machine hits both alike.
        module_best = plain_best = float("inf")
        for _ in range(repeat):
            module_best = min(module_best,
                              module_cost.batch(calls, lambda: raduviroda.get_filter(handle)))
            plain_best = min(plain_best, plain_cost.batch(calls, plain.get_filter))
    finally:
        plain.close()
        with quiet_stdout():
            handle.close()
    module_us = module_best / calls * 1e6
    plain_us = plain_best / calls * 1e6
    return {
        "calls": calls,
        "module_us": module_us,
        "plain_us": plain_us,
        "ratio": module_us / plain_us,
        "module_switches": module_cost.switches / module_cost.calls,
        "plain_switches": plain_cost.switches / plain_cost.calls,
        "module_voluntary": module_cost.voluntary / module_cost.calls,
        "plain_voluntary": plain_cost.voluntary / plain_cost.calls,
        "module_cpu_us": module_cost.cpu / module_cost.calls * 1e6,
        "plain_cpu_us": plain_cost.cpu / plain_cost.calls * 1e6,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=2000, help="calls per timed batch")
    parser.add_argument("--repeat", type=int, default=5, help="timed batches, the best counts")
    args = parser.parse_args()

    m = measure(args.calls, args.repeat)
    print(f"round trip benchmark: get_filter on 10 rows, {args.calls:,} calls, best of "
          f"{args.repeat}; Python {platform.python_version()}")
    for who, what in (("module", ""), ("plain", " (blocking socket, json.loads)")):
        print(f"  {who:8} {m[who + '_us']:8.1f} us per call, {m[who + '_switches']:5.2f} context "
              f"switches ({m[who + '_voluntary']:4.2f} voluntary), {m[who + '_cpu_us']:6.1f} us "
              f"CPU{what}")
    ratio = m["ratio"]
    print(f"  ratio    {ratio:8.2f}   goal <= {GOAL}: {'met' if ratio <= GOAL else 'MISSED'}")


if __name__ == "__main__":
    main()
