// connect, connect_local and close: attaching to a running instance and letting it go.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* Connect(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* ConnectLocal(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* Close(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
