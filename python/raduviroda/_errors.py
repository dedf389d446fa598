"""The exceptions raduviroda raises.

Every error of the package is a ``raduviroda.Error``. Each class also inherits the built-in
type that its path has always raised, so ``except SystemError`` (or ``RuntimeWarning``,
``RuntimeError``, ``ValueError``) goes on catching what it caught, while new code can catch
precisely::

    try:
        orv = raduviroda.connect_local()
    except raduviroda.AuthenticationFailed as error:
        print(error)                 # says which secret file to fix, and how
    except raduviroda.ConnectionFailed:
        ...                          # nothing listens, the connection was lost, no reply

The hierarchy::

    Error
    ├── InvalidArgument      (RuntimeWarning)  an argument the function cannot use
    │   └── InvalidHandle                      the handle is not an OrvPy of a live session
    ├── InvalidValue         (ValueError)      a table or value that cannot be sent
    ├── ConnectionFailed     (SystemError)     no connection, the connection lost, no reply
    │   ├── AuthenticationFailed               the handshake failed: the secret does not match
    │   ├── ReplyTimeout                       no reply within the time-out
    │   └── ConnectionLost   (RuntimeWarning)  the connection ended during an upload
    ├── InstanceNotFound     (RuntimeWarning)  connect_local found no instance to attach to
    ├── StartFailed          (SystemError)     start_orvalith could not start an instance
    ├── InvalidReply         (SystemError)     a reply that cannot be read
    └── ApplicationError                       the application refused or failed the command
        ├── CommandRefused   (SystemError)     ... for most commands
        └── CommandFailed    (RuntimeError)    ... for sessions, views and images
"""

from __future__ import annotations

__all__ = [
    "Error",
    "InvalidArgument",
    "InvalidHandle",
    "InvalidValue",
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


class ConnectionFailed(Error, SystemError):
    """The command did not reach the instance, or its reply did not come back.

    Raised when nothing listens at the handle's address, when the connection was lost
    ("Could not send command: the connection was lost"), and by the subclasses below.
    """

    __module__ = "raduviroda"


class AuthenticationFailed(ConnectionFailed):
    """The handshake failed: the two sides do not share the user's secret.

    The message names the secret file this process used and what to do; ``raduviroda
    doctor`` checks the file.
    """

    __module__ = "raduviroda"


class ReplyTimeout(ConnectionFailed):
    """No reply arrived within the time-out ("TIMEOUT when waiting for response...")."""

    __module__ = "raduviroda"


class ConnectionLost(ConnectionFailed, RuntimeWarning):
    """The connection ended while a table was being sent ("RaduviroDa lost connection to
    Orvalith.")."""

    __module__ = "raduviroda"


class InstanceNotFound(Error, RuntimeWarning):
    """``connect_local`` found no instance that answered; the reason of the last attempt is
    the exception's ``__cause__``."""

    __module__ = "raduviroda"


class StartFailed(Error, SystemError):
    """``start_orvalith`` could not start an instance, directly or through the launcher."""

    __module__ = "raduviroda"


class InvalidReply(Error, SystemError):
    """A reply that cannot be read ("Received invalid network response.", "Unable to parse
    response...")."""

    __module__ = "raduviroda"


class ApplicationError(Error):
    """The application refused or failed the command; the message is the application's."""

    __module__ = "raduviroda"


class CommandRefused(ApplicationError, SystemError):
    """The application answered the command with a failure."""

    __module__ = "raduviroda"


class CommandFailed(ApplicationError, RuntimeError):
    """The application reported a failure of a session, view or image command."""

    __module__ = "raduviroda"
