"""How fast the emulator's page shows a page of rows of a large table.

A headless Chromium (Debian's chromium and chromium-driver, through Selenium) opens the page of
an emulator that holds a table of --rows rows (1,000,000 by default), and jumps to pages of 100
rows at random places. The page measures each jump itself: from asking for the rows to the
frame after they are in the document. The same is measured for a table of 1,000 rows in the
same run, the baseline: the ratio says how much the table's size costs. The goal is under
100 ms for a page of rows; nothing is asserted.

Also measured without a browser: the round trip of a rows request over the page's WebSocket.

    python benchmarks/page.py [--rows N] [--jumps N]
"""

from __future__ import annotations

import argparse
import random
import shutil
import statistics
import time

import numpy as np
import pandas as pd
from common import quiet_stdout, raduviroda
from support.emulator_client import emulator_info  # tests/python is put on the path by common
from support.page_client import Live, Page

import raduviroda.emulator

GOAL_MS = 100.0


def table(rows: int) -> pd.DataFrame:
    generator = np.random.default_rng(7)
    return pd.DataFrame({
        "power": generator.random(rows) * 100,
        "voltage": generator.normal(230, 5, rows),
        "site": np.where(np.arange(rows) % 3 == 0, "north", "south"),
        "ok": np.arange(rows) % 2 == 0,
        "time": pd.date_range("2024-01-01", periods=rows, freq="s"),
    })


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--window-size=1400,1000"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def wait(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError("the page did not get there")
        time.sleep(0.005)


def measure(driver, rows: int, jumps: int) -> tuple[list[float], list[float]]:
    """(browser times, WebSocket round trips) in ms for `jumps` random pages of `rows` rows."""
    with quiet_stdout():
        orv = raduviroda.start_orvalith(path=raduviroda.emulator.emulator_path())
    try:
        orv.send_data(table(rows), mode="replace")
        orv.set_selection([i % 4 == 0 for i in range(rows)], "every fourth", name="Quarter")
        url = emulator_info(orv)["PageUrl"]
        driver.get(url)
        wait(lambda: driver.execute_script("return state && state.table.rows") == rows)
        wait(lambda: len(driver.execute_script("return window.pageTimes")) >= 1)
        places = random.Random(1).sample(range(rows - 100), jumps)
        for place in places:
            before = len(driver.execute_script("return window.pageTimes"))
            driver.execute_script("goTo(arguments[0])", place)
            wait(lambda n=before: len(driver.execute_script("return window.pageTimes")) > n)
        shown = driver.execute_script("return window.pageTimes")[-jumps:]

        live = Live(Page.of(url))
        try:
            round_trips = []
            for place in places:
                started = time.perf_counter()
                answer = live.answer({"type": "rows", "start": place, "count": 100})
                round_trips.append((time.perf_counter() - started) * 1000)
                assert len(answer["cells"]) == 100
        finally:
            live.close()
        return shown, round_trips
    finally:
        orv.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--jumps", type=int, default=30)
    args = parser.parse_args()
    driver = browser()
    try:
        baseline = measure(driver, 1_000, args.jumps)
        large = measure(driver, args.rows, args.jumps)
    finally:
        driver.quit()

    print(f"page benchmark: pages of 100 rows at {args.jumps} random places, "
          f"{args.rows:,} rows against 1,000 rows")
    print()
    print(f"{'measurement':34s} {'median ms':>9s} {'p95 ms':>8s} {'baseline':>9s} {'ratio':>7s}")
    for name, index in (("shown in the browser", 0), ("rows request round trip", 1)):
        ours, base = sorted(large[index]), sorted(baseline[index])
        p95 = ours[int(0.95 * (len(ours) - 1))]
        median, base_median = statistics.median(ours), statistics.median(base)
        print(f"{name:34s} {median:9.1f} {p95:8.1f} {base_median:9.1f} "
              f"{median / base_median:7.2f}")
    worst = max(large[0])
    print()
    print(f"slowest page shown at {args.rows:,} rows: {worst:.1f} ms against a goal of "
          f"{GOAL_MS:.0f} ms: {'met' if worst < GOAL_MS else 'NOT met'}")


if __name__ == "__main__":
    main()
