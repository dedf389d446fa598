// View images: save_image, get_image, export_view_image.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* SaveImage(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* GetImage(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* ExportViewImage(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace raduviroda
