// Selections and the filter: get_selection (alias get_condition), get_filter, set_selection.
#pragma once

#include "module/python_api.h"

namespace raduviroda {

PyObject* GetSelection(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* GetFilter(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* SetSelection(PyObject* module, PyObject* args, PyObject* kwargs);

// A sequence of per-record (or per-column) entries as the set commands take it: anything with
// the sequence protocol except text. Otherwise raises SyntaxError and returns false; a missing
// object (null) counts as not a sequence.
bool CheckSelectionSequence(PyObject* sequence);

}  // namespace raduviroda
