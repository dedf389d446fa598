"""Prints the path of this user's secret file, making the secret first when there is none yet,
as every peer does.

    python user_secret_path.py TESTS_FOLDER

TESTS_FOLDER is tests/python, whose scripted_peer module makes and finds the secret the way the
tests do. scripts/windows.sh gives a copy of the file to the programs it runs under Wine, as a
user reaching another machine would.
"""

from __future__ import annotations

import sys


def main(argv: list[str]) -> int:
    sys.path.insert(0, argv[0])
    from support import scripted_peer

    scripted_peer.user_secret()
    print(scripted_peer.secret_path())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
