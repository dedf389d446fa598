// Script commands and toolbar buttons: send_command, add_toolbar_button.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* SendCommand(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* AddToolbarButton(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
