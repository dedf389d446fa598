// Reading tables back: get_data, get_view_data, get_classification, and the demo data.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* GetData(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* GetViewData(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* GetClassification(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* LoadDemoData(PyObject* module, PyObject* args, PyObject* kwargs);

// raduviroda._native: the same commands, with replies read into arrays where they allow it.
PyObject* NativeGetData(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* NativeGetViewData(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* NativeGetClassification(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
