// Columns and views: get_columns, get_selected_columns, set_selected_columns, get_view_properties.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

// Each takes the module, the positional tuple and the keyword dict of a Python call, and returns a
// new reference or null with an exception set.
PyObject* GetColumns(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* GetSelectedColumns(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* SetSelectedColumns(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* GetViewProperties(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
