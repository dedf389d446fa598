#include "module/errors.h"

#include "module/bridge.h"

#include <array>
#include <cstddef>

namespace raduviroda {

namespace {

struct ErrorClass {
    const char* name;
    PyObject** builtin;  // the address: the PyExc_ objects are variables of the library
};

constexpr std::size_t kKinds = static_cast<std::size_t>(ErrorKind::CommandFailed) + 1;

// In the order of ErrorKind.
const std::array<ErrorClass, kKinds> kClasses = {{
    {"InvalidArgument", &PyExc_RuntimeWarning},
    {"InvalidHandle", &PyExc_RuntimeWarning},
    {"InvalidValue", &PyExc_ValueError},
    {"InvalidTable", &PyExc_SystemError},
    {"ConnectionFailed", &PyExc_SystemError},
    {"AuthenticationFailed", &PyExc_SystemError},
    {"ReplyTimeout", &PyExc_SystemError},
    {"ConnectionLost", &PyExc_SystemError},
    {"InstanceNotFound", &PyExc_RuntimeWarning},
    {"StartFailed", &PyExc_SystemError},
    {"InvalidReply", &PyExc_SystemError},
    {"CommandRefused", &PyExc_SystemError},
    {"CommandFailed", &PyExc_RuntimeError},
}};

// Strong references, taken once under the interpreter lock and kept for the process: the
// classes must outlive every module function that may raise them.
std::array<PyObject*, kKinds> loaded{};
bool tried = false;

void Load() {
    if (tried) return;
    tried = true;
    // Raising must not lose an exception that is already on its way (a cause, say).
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    OwnedPyObject module(PyImport_ImportModule("raduviroda._errors"));
    for (std::size_t i = 0; module && i < kClasses.size(); ++i) {
        PyObject* found = PyObject_GetAttrString(module.get(), kClasses[i].name);
        if (found != nullptr && PyType_Check(found) &&
            PyObject_IsSubclass(found, *kClasses[i].builtin) == 1) {
            loaded[i] = found;
        } else {
            Py_XDECREF(found);
        }
    }
    PyErr_Clear();
    if (!module) tried = false;  // the package may import later (a host that embeds us)
    PyErr_Restore(type, value, traceback);
}

}  // namespace

PyObject* ErrorType(ErrorKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    Load();
    return loaded[index] != nullptr ? loaded[index] : *kClasses[index].builtin;
}

PyObject* ErrorTypeAs(ErrorKind kind, PyObject* builtin) {
    PyObject* type = ErrorType(kind);
    if (type == builtin) return type;
    const int inherits = PyObject_IsSubclass(type, builtin);
    if (inherits < 0) PyErr_Clear();
    return inherits == 1 ? type : builtin;
}

void SetError(ErrorKind kind, const char* text) {
    PyErr_SetString(ErrorType(kind), text);
}

PyObject* TakePendingException() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

bool PendingErrorIs(ErrorKind kind) {
    if (!PyErr_Occurred()) return false;
    PyObject* type = ErrorType(kind);
    // The built-in stand-in would match errors of every other kind that share it.
    return type != *kClasses[static_cast<std::size_t>(kind)].builtin &&
           PyErr_ExceptionMatches(type);
}

void ChainCause(PyObject* cause) {
    OwnedPyObject owned(cause);
    if (!owned || !PyErr_Occurred()) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) PyException_SetCause(value, owned.Detach());
    PyErr_Restore(type, value, traceback);
}

}  // namespace raduviroda
