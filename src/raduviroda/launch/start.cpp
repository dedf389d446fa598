#include "launch/start.h"

#include "module/prologue.h"

namespace raduviroda {

PyObject* StartOrvalith(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"local_orvalith", "path",      "cockpit", "data",
                                           "arguments",      "dashboard", nullptr};
    PyObject* localOrvalith = Py_True;
    const char* path = "";
    PyObject* cockpit = nullptr;
    PyObject* data = nullptr;
    const char* arguments = "";
    PyObject* dashboard = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OsOOsO:start_orvalith", KeywordList(keywords),
                                     &localOrvalith, &path, &cockpit, &data, &arguments,
                                     &dashboard)) {
        PyErr_SetString(PyExc_RuntimeWarning, "unable to parse arguments for start_orvalith failed");
        return nullptr;
    }
    return RaiseNotAvailableYet("start_orvalith");
}

}  // namespace raduviroda
