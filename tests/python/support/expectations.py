"""Helpers shared by the tests that script the application's replies."""

import json

import pytest

import raduviroda

from .scripted_peer import Raw

_EMPTY = object()


def reply(param, data=_EMPTY):
    """A scripted reply named after the command it answers; a section given as None is left
    out of the envelope (Data defaults to {})."""
    def action(command):
        return Raw(json.dumps({"JsonCommand": [
            {"Name": command.name},
            {} if param is None else {"Param": param},
            {} if data is None else {"Data": {} if data is _EMPTY else data},
        ]}))
    return action


def check(call, expected):
    """Runs `call`; `expected` is its result, an exception instance (type and args compared)
    or an exception type."""
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            call()
    elif isinstance(expected, BaseException):
        with pytest.raises(BaseException) as raised:
            call()
        # The built-in type it names, or a raduviroda.Error that also is one.
        assert isinstance(raised.value, type(expected)), repr(raised.value)
        assert type(raised.value) is type(expected) or isinstance(raised.value, raduviroda.Error)
        assert raised.value.args == expected.args
    else:
        assert call() == expected
