// send_data: a whole table into the application in one modify transaction.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* SendData(PyObject* module, PyObject* args, PyObject* kwargs);

// _native.encode_values(data, column=""): the JSON (bytes) the column encoder writes for a
// column's values, or None when it leaves them to the JSON encoder. For tests and benchmarks.
PyObject* EncodeValues(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
