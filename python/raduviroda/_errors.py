"""The exceptions raduviroda raises.

Every error that raduviroda reports is a ``raduviroda.Error``; only Python's own checks of
argument types (``TypeError``, ``OverflowError``), a selection that is not a sequence
(``SyntaxError``) and a table or image in a reply that cannot be decoded (``ValueError``) stay
plain. Each class also inherits the built-in
type that its path has always raised, so ``except SystemError`` (or ``RuntimeWarning``,
``RuntimeError``, ``ValueError``) goes on catching what it caught, while new code can catch
precisely:

    try:
        orv = raduviroda.connect_local()
    except raduviroda.AuthenticationFailed as error:
        print(error)                 # says which secret file to fix, and how
    except raduviroda.ConnectionFailed:
        ...                          # nothing listens, the connection was lost, no reply

The hierarchy:

    Error
    ├── InvalidArgument      (RuntimeWarning)  an argument the function cannot use
    │   └── InvalidHandle                      the handle is not an OrvPy of a live session
    ├── InvalidValue         (ValueError)      a table or value that cannot be sent
    ├── InvalidTable         (SystemError)     a table whose shape or contents cannot be written
    ├── ConnectionFailed     (SystemError)     no connection, the connection lost, no reply
    │   ├── AuthenticationFailed (RuntimeWarning)  the handshake failed: the secret does not match
    │   ├── ReplyTimeout                       no reply within the time-out
    │   └── ConnectionLost   (RuntimeWarning)  the connection ended during an upload
    ├── InstanceNotFound     (SystemError, RuntimeWarning)  connect_local found no instance
    ├── StartFailed          (SystemError)     start_orvalith could not start an instance
    ├── InvalidReply         (SystemError, RuntimeWarning)  a reply that cannot be read
    └── ApplicationError                       the application refused or failed the command
        ├── CommandRefused   (SystemError, RuntimeWarning)  ... for most commands
        └── CommandFailed    (RuntimeError)    ... for sessions, views and images
"""

from __future__ import annotations

__all__ = [
    "Error",
    "InvalidArgument",
    "InvalidHandle",
    "InvalidValue",
    "InvalidTable",
    "ConnectionFailed",
    "AuthenticationFailed",
    "ReplyTimeout",
    "ConnectionLost",
    "InstanceNotFound",
    "StartFailed",
    "InvalidReply",
    "ApplicationError",
    "CommandRefused",
    "CommandFailed",
]


class Error(Exception):
    """The root of every error raduviroda raises; never raised itself."""

    __module__ = "raduviroda"


class InvalidArgument(Error, RuntimeWarning):
    """An argument the function cannot use ("Could not parse parameters", ...)."""

    __module__ = "raduviroda"


class InvalidHandle(InvalidArgument):
    """The handle is not an ``OrvPy`` ("Given instance of Orvalith is not valid")."""

    __module__ = "raduviroda"


class InvalidValue(Error, ValueError):
    """A table, column or value that cannot be sent (its reason is in the message)."""

    __module__ = "raduviroda"


class InvalidTable(Error, SystemError):
    """A table whose shape or contents cannot be written: columns of different lengths, an
    object the JSON encoder cannot write (its own exception is the ``__cause__``)."""

    __module__ = "raduviroda"


class ConnectionFailed(Error, SystemError):
    """The command did not reach the instance, or its reply did not come back.

    Raised when nothing listens at the handle's address, when the connection was lost
    ("Could not send command: the connection was lost"), and by the subclasses below.
    """

    __module__ = "raduviroda"


class AuthenticationFailed(ConnectionFailed, RuntimeWarning):
    """The handshake failed: the two sides do not share the user's secret, or this process
    has no secret it may use.

    The message says "authentication failed", names the secret file this process used and
    what to do; ``raduviroda doctor`` checks the file. Raised where the connection is made:
    by commands (a ``SystemError`` there) and by ``connect_local`` (a ``RuntimeWarning``
    there), so it is both.
    """

    __module__ = "raduviroda"


class ReplyTimeout(ConnectionFailed):
    """No reply arrived within the time-out ("TIMEOUT when waiting for response...")."""

    __module__ = "raduviroda"


class ConnectionLost(ConnectionFailed, RuntimeWarning):
    """The connection ended while a table was being sent ("RaduviroDa lost connection to
    Orvalith.")."""

    __module__ = "raduviroda"


class InstanceNotFound(Error, SystemError, RuntimeWarning):
    """``connect_local`` found no instance: its port file is missing or unreadable (a
    ``SystemError`` there), or no address answered at that port (a ``RuntimeWarning``
    there; the reason of the last attempt is the exception's ``__cause__``)."""

    __module__ = "raduviroda"


class StartFailed(Error, SystemError):
    """``start_orvalith`` could not start an instance, directly or through the launcher."""

    __module__ = "raduviroda"


class InvalidReply(Error, SystemError, RuntimeWarning):
    """A reply that cannot be read ("Received invalid network response.", "Unable to parse
    response..."): a ``SystemError``, and for ``get_view_data`` a ``RuntimeWarning``."""

    __module__ = "raduviroda"


class ApplicationError(Error):
    """The application refused or failed the command; the message is the application's."""

    __module__ = "raduviroda"


class CommandRefused(ApplicationError, SystemError, RuntimeWarning):
    """The application answered the command with a failure: a ``SystemError``, and for
    ``get_view_data`` a ``RuntimeWarning``."""

    __module__ = "raduviroda"


class CommandFailed(ApplicationError, RuntimeError):
    """The application reported a failure of a session, view or image command."""

    __module__ = "raduviroda"
