"""A user's short flow against an emulator that runs on the other platform.

    python flow.py PORT IMAGE_PATH_OF_EMULATOR IMAGE_PATH_OF_CLIENT

connects to the emulator listening on 127.0.0.1:PORT and goes through send_data, get_data, a
selection and an image, checking each result. The image file is named twice, because each
side spells it in its own platform's terms (Z:\\tmp\\x under Wine is /tmp/x under Linux).
scripts/windows.sh runs it twice: with the Linux package against orvalith-emulator.exe under
Wine, and with the Windows package under Wine against the Linux orvalith-emulator. Exits
non-zero on the first difference.
"""

from __future__ import annotations

import sys

import numpy as np
import pandas as pd

import raduviroda

TABLE = pd.DataFrame({
    "power": [1.5, np.nan, 3.25, 4.0, -2.0],
    "count": pd.array([1, None, 3, 4, 5], dtype="Int64"),
    "site": ["north", None, "süd", "north", "日本"],
    "ok": [True, False, True, True, False],
    "time": pd.to_datetime(["2024-02-29 12:00:00", None, "2024-03-01 00:00:00",
                            "2024-03-02 06:30:15", "1999-12-31 23:59:59"]),
})


def check(condition: bool, what: str) -> None:
    if not condition:
        raise SystemExit(f"flow: {what}")
    print(f"flow: ok: {what}")


def main(port: int, emulator_path: str, client_path: str) -> None:
    orv = raduviroda.connect("127.0.0.1", port)
    print(f"flow: {sys.platform} client, {orv._productName} on port {port}")
    orv.send_data(TABLE, mode="replace")
    back = orv.get_data()
    check(list(back.columns) == list(TABLE.columns), "the columns come back in order")
    for name in TABLE.columns:
        sent, got = TABLE[name], back[name]
        same = all((pd.isna(a) and pd.isna(b)) or a == b for a, b in zip(sent, got))
        check(same, f"column {name} comes back value for value")

    keep = [True, False, True, False, True]
    orv.set_selection(keep, "every other record", name="Odd")
    check(list(orv.get_selection()) == keep, "the Focus is the selection sent")
    check(len(orv.get_data(limitToFocus=True)) == sum(keep), "get_data limits to the Focus")

    orv.start_cockpit("Overview")
    pixels = orv.get_image("Scatter")
    check(pixels.ndim == 3 and pixels.shape[0] > 0 and pixels.shape[1] > 0 and pixels.any(),
          f"get_image draws the view ({pixels.shape[1]}x{pixels.shape[0]})")
    orv.export_view_image("Scatter", emulator_path, height=200, width=300)
    with open(client_path, "rb") as png:
        check(png.read(8) == b"\x89PNG\r\n\x1a\n", "export_view_image writes a PNG file")
    orv.close()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3])
