"""Checks that Wine's shell names the Documents and program data folders as scripts/windows.sh set
them, letters outside ASCII included; otherwise the tests that find port files there would pass
over plain ASCII folders unnoticed.

    python.exe check_wine_folders.py TESTS_FOLDER

Run by the Windows CPython under Wine. TESTS_FOLDER is tests/python as a Windows path: its
machine_folders module asks the shell the way the tests do. The expected names are written with
escapes, so that no code page between Linux and Wine can change them on the way.
"""

from __future__ import annotations

import sys

DOCUMENTS = "C:\\users\\J\u00fcrgen M\u00fcller\\Documents"
PROGRAM_DATA = "C:\\ProgramData \u00dcn\u00efcode"


def main(argv: list[str]) -> int:
    sys.path.insert(0, argv[0])
    from support import machine_folders

    wrong = [
        f"{name} is {actual!a}, not {expected!a}"
        for name, actual, expected in (
            ("DOCUMENTS", machine_folders.DOCUMENTS, DOCUMENTS),
            ("PROGRAM_DATA", machine_folders.PROGRAM_DATA, PROGRAM_DATA),
        )
        if actual != expected
    ]
    for line in wrong:
        print(f"check_wine_folders: {line}", file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
