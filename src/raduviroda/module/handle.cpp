/*
 * Creates handles and reads and writes their attributes. A handle comes from the package's OrvPy
 * class, is checked against every name in kHandleAttributes, and carries _port, _address and
 * _supportsGetVersionInfo. Each function takes InterpreterLockGuard itself, so callers need not
 * hold the lock. Failures differ by getter: GetHandlePort returns -1 and leaves the Python error
 * set, while GetHandleAddress and HandleSupportsVersionInfo clear it and return empty text or
 * false.
 */
#include "module/handle.h"

#include "module/bridge.h"

namespace raduviroda {

PyObject* CreateHandle() {
    InterpreterLockGuard lock;
    OwnedPyObject module(PyImport_ImportModule("raduviroda.OrvPy"));
    if (!module) return nullptr;
    OwnedPyObject handleClass(PyObject_GetAttrString(module.get(), "OrvPy"));
    if (!handleClass) return nullptr;
    return PyObject_CallObject(handleClass.get(), nullptr);
}

bool IsValidHandle(PyObject* object) {
    InterpreterLockGuard lock;
    if (object == nullptr) return false;
    // The check also runs after a failed parse: attribute lookups must not run with that error
    // pending (they would clear or misread it), and the caller's error must survive them.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool valid = true;
    // The loop stops at the first missing name. For example, an object with _address and _port but
    // no send_data fails on the third name.
    for (const char* attribute : kHandleAttributes) {
        if (!PyObject_HasAttrString(object, attribute)) {
            valid = false;
            break;
        }
    }
    // PyObject_HasAttrString treats a failed lookup as a missing attribute, so the restore puts
    // back exactly what the caller had pending, including nothing.
    PyErr_Restore(type, value, traceback);
    return valid;
}

std::int32_t GetHandlePort(PyObject* handle) {
    InterpreterLockGuard lock;
    OwnedPyObject port(PyObject_GetAttrString(handle, "_port"));
    if (!port) return -1;
    // PyLong_AsLong returns -1 both for a real -1 and for an error, so only PyErr_Occurred tells
    // them apart. A stored _port of -1 comes back as -1 with no error set.
    long value = PyLong_AsLong(port.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    // Where long is 64 bits, a port of 4294967296 is rejected here. Where long is 32 bits,
    // PyLong_AsLong has already raised OverflowError for such a value.
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "the handle's _port does not fit a 32-bit int");
        return -1;
    }
    return static_cast<std::int32_t>(value);
}

std::string GetHandleAddress(PyObject* handle) {
    InterpreterLockGuard lock;
    std::string address;
    OwnedPyObject value(PyObject_GetAttrString(handle, "_address"));
    if (!value) {
        PyErr_Clear();
        return address;
    }
    // The result is ignored. On failure, address stays empty and a note goes to sys.stdout; on
    // success, the text stops at the first NUL byte.
    PyObjectToString(value.get(), address);
    return address;
}

bool SetHandlePort(PyObject* handle, std::int32_t port) {
    InterpreterLockGuard lock;
    OwnedPyObject value(PyLong_FromLong(port));
    return value && PyObject_SetAttrString(handle, "_port", value.get()) == 0;
}

bool SetHandleAddress(PyObject* handle, const std::string& address) {
    InterpreterLockGuard lock;
    // The address is stored as bytes of its exact size, not as str, so GetHandleAddress reads it
    // back unchanged up to the first NUL.
    OwnedPyObject value(
        PyBytes_FromStringAndSize(address.data(), static_cast<Py_ssize_t>(address.size())));
    return value && PyObject_SetAttrString(handle, "_address", value.get()) == 0;
}

bool HandleSupportsVersionInfo(PyObject* handle) {
    InterpreterLockGuard lock;
    OwnedPyObject value(PyObject_GetAttrString(handle, "_supportsGetVersionInfo"));
    // A handle without the attribute reads as false with no error. Any value other than the object
    // True, such as 1, also gives false.
    if (!value) PyErr_Clear();
    return value.get() == Py_True;
}

}  // namespace raduviroda
