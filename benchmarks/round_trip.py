"""Round trip of a small command: get_filter on a 10-row table against a plain socket.

    python benchmarks/round_trip.py [--calls N] [--repeat R]

One orvalith-emulator holds a 10-row table. The same run measures, per call, best of R
batches of N calls each:

* the module: ``raduviroda.get_filter(handle)``, from the call until the list of bools is
  returned (envelope, connector, reply parsing);
* the baseline: a plain blocking Python socket, connected to the same emulator, that sends the
  same GetFilter command text (the same envelope, a new MessageID each time) in a frame, reads
  the reply frame and turns it into the same list with ``json.loads``;

and prints their ratio next to the goal: at most 1.5. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import itertools
import json
import platform
import time

import pandas as pd
from common import best_of, dial, frame, quiet_stdout, raduviroda, read_frame

import raduviroda.emulator

GOAL = 1.5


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=2000, help="calls per timed batch")
    parser.add_argument("--repeat", type=int, default=5, help="timed batches, the best counts")
    args = parser.parse_args()

    with quiet_stdout():
        handle = raduviroda.start_orvalith(path=raduviroda.emulator.emulator_path())
        handle.send_data(pd.DataFrame({"x": [float(i) for i in range(10)]}))
    plain = PlainClient(handle._port)
    try:
        expected = [True] * 10
        if raduviroda.get_filter(handle) != expected or plain.get_filter() != expected:
            raise RuntimeError("the two clients read different filters")

        def module_batch() -> None:
            for _ in range(args.calls):
                raduviroda.get_filter(handle)

        def plain_batch() -> None:
            for _ in range(args.calls):
                plain.get_filter()

        # Interleaved, so that a slow phase of the machine hits both alike.
        module_best = plain_best = float("inf")
        for _ in range(args.repeat):
            module_best = min(module_best, best_of(1, module_batch))
            plain_best = min(plain_best, best_of(1, plain_batch))
    finally:
        plain.close()
        with quiet_stdout():
            handle.close()

    module_us = module_best / args.calls * 1e6
    plain_us = plain_best / args.calls * 1e6
    ratio = module_us / plain_us
    print(f"round trip benchmark: get_filter on 10 rows, {args.calls:,} calls, best of "
          f"{args.repeat}; Python {platform.python_version()}")
    print(f"  module   {module_us:8.1f} us per call")
    print(f"  plain    {plain_us:8.1f} us per call (blocking socket, json.loads)")
    print(f"  ratio    {ratio:8.2f}   goal <= {GOAL}: {'met' if ratio <= GOAL else 'MISSED'}")


if __name__ == "__main__":
    main()
