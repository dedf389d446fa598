// Sessions and cockpits: load_session, save_session, the default save path, start_cockpit.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* LoadSession(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* SaveSession(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* SetDefaultSaveSessionPath(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* StartCockpit(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
