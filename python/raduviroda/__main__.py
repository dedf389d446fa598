"""``python -m raduviroda``: the ``raduviroda`` command (see raduviroda._cli)."""

import sys

from raduviroda._cli import main

sys.exit(main())
