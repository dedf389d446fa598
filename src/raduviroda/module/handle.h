// The handle: an instance of raduviroda.OrvPy.OrvPy that carries the address and port of one
// application instance. Every operation takes the interpreter lock itself, so the connector's
// threads may use them too.
#pragma once

#include "module/python_api.h"

#include <cstdint>
#include <string>

namespace raduviroda {

// A new handle (raduviroda.OrvPy.OrvPy()), or null with the Python error left set.
PyObject* CreateHandle();

// The object has every attribute a handle needs (see kHandleAttributes).
bool IsValidHandle(PyObject* object);

// The attributes a valid handle carries, in the order they are checked.
inline constexpr const char* kHandleAttributes[] = {
    "_address",
    "_port",
    "send_data",
    "get_selection",
    "get_filter",
    "get_view_data",
    "set_selection",
    "start_dashboard",
    "get_classification",
    "get_view_properties",
    "load_session",
    "get_columns",
    "set_selected_columns",
    "get_selected_columns",
};

// _port as a 32-bit int; -1 with an error set when it is not an int in range.
std::int32_t GetHandlePort(PyObject* handle);
// Text of _address (bytes as they are, str as UTF-8); empty when it cannot be converted.
std::string GetHandleAddress(PyObject* handle);
bool SetHandlePort(PyObject* handle, std::int32_t port);
bool SetHandleAddress(PyObject* handle, const std::string& address);
// True only when _supportsGetVersionInfo is the object True.
bool HandleSupportsVersionInfo(PyObject* handle);

}  // namespace raduviroda
