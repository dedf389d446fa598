// connect, connect_local and close: attaching to a running instance and letting it go, and the
// client handshake that every new handle goes through.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* Connect(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* ConnectLocal(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* Close(PyObject* module, PyObject* args, PyObject* kwargs);

// Announces this client (RegisterClient) and learns whether the application answers
// GetVersionInfo. False only when `handle` is not a handle; every other failure is left as a
// pending error.
bool RegisterClientHandshake(PyObject* handle);

// Fetches the product and version (GetVersionInfo) into the handle's attributes. False when
// `handle` is not a handle or an attribute cannot be stored; other failures are left pending.
bool FetchVersionInfo(PyObject* handle);

}  // namespace raduviroda
