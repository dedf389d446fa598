// send_data: a whole table into the application in one modify transaction.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* SendData(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
