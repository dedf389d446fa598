// The exception classes the extension raises. They are defined in the package
// (raduviroda._errors): each is a raduviroda.Error that also inherits the built-in type its
// path has always raised, so callers that catch the built-in type keep working.
#pragma once

#include "module/python_api.h"

#include <string>

namespace raduviroda {

enum class ErrorKind {
    InvalidArgument,       // RuntimeWarning: an argument the function cannot use
    InvalidHandle,         // RuntimeWarning: not a handle of a live session
    InvalidValue,          // ValueError: a table or value that cannot be sent
    InvalidTable,          // SystemError: a table that cannot be written
    ConnectionFailed,      // SystemError: no connection, or the connection was lost
    AuthenticationFailed,  // SystemError: the handshake failed
    ReplyTimeout,          // SystemError: no reply in time
    ConnectionLost,        // SystemError and RuntimeWarning: the connection ended in an upload
    InstanceNotFound,      // RuntimeWarning: connect_local found nobody
    StartFailed,           // SystemError: no instance could be started
    InvalidReply,          // SystemError: a reply that cannot be read
    CommandRefused,        // SystemError: the application answered with a failure
    CommandFailed,         // RuntimeError: the same, for sessions, views and images
};

// The class for `kind` (borrowed; lives as long as the process). When the package's classes
// cannot be had (the interpreter is exiting, say), the built-in type of that path. Caller
// holds the interpreter lock; no error is left pending.
PyObject* ErrorType(ErrorKind kind);

// The class for a built-in type that a path was handed (PyExc_SystemError, ...) when the
// path means `kind`: ErrorType(kind) when it inherits `builtin`, else `builtin` itself.
PyObject* ErrorTypeAs(ErrorKind kind, PyObject* builtin);

// PyErr_SetString with the class of `kind`.
void SetError(ErrorKind kind, const char* text);
inline void SetError(ErrorKind kind, const std::string& text) {
    SetError(kind, text.c_str());
}

// Takes the pending exception: its value (a new reference, its traceback attached), or null
// when none is pending. No error is pending afterwards.
PyObject* TakePendingException();

// True when the pending exception is of the class of `kind`.
bool PendingErrorIs(ErrorKind kind);

// Makes `cause` (a new reference, may be null) the __cause__ of the pending exception. Make the
// cause before the exception is set: nothing can be called while an error is pending.
void ChainCause(PyObject* cause);

}  // namespace raduviroda
