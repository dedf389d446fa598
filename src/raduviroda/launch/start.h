// start_orvalith: starting an application instance directly or through the launcher service.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* StartOrvalith(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
