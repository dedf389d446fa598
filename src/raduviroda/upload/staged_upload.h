// The single steps of the modify transaction, for the package's staged uploads.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* SendDataBeginModify(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* SendDataAddColumn(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* SendDataAddEmptyColumns(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* SendDataWriteValuesToColumn(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* SendDataEndModify(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
