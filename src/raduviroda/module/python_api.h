// The one way our sources include the interpreter's headers: the build defines
// Py_LIMITED_API and PY_SSIZE_T_CLEAN, and Python.h must come before any standard header.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
