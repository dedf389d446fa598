"""The Python side's events, for users who configure logging.

The package logs to ``logging.getLogger("raduviroda")`` at INFO: instances started, connections
made and closed, tables sent and read back, with their sizes and times. The logger has a
``NullHandler``, so nothing is printed unless the application configures logging::

    import logging
    logging.basicConfig(level=logging.INFO)   # or a handler on logging.getLogger("raduviroda")

The connector's own log (every connection, handshake and refused frame) is a file:
``raduviroda doctor`` says where.
"""

from __future__ import annotations

import logging

logger = logging.getLogger("raduviroda")
logger.addHandler(logging.NullHandler())


def event(message: str) -> None:
    """One event of the extension (it calls this; the text is complete)."""
    if logger.isEnabledFor(logging.INFO):
        logger.info("%s", message)
