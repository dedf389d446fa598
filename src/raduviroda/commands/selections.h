// Selections and the filter: get_selection (alias get_condition), get_filter, set_selection.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* GetSelection(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* GetFilter(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* SetSelection(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
