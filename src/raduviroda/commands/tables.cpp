#include "commands/tables.h"

#include "module/bridge.h"
#include "module/prologue.h"

namespace raduviroda {

PyObject* GetData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "selectionName", "limitToFocus", nullptr};
    PyObject* handle = nullptr;
    const char* selectionName = nullptr;
    PyObject* limitToFocus = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OsO:get_data", keywords, &handle, &selectionName,
                                 &limitToFocus)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("get_data");
}

PyObject* GetViewData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_view_data", keywords, &handle, &name)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("get_view_data");
}

PyObject* GetClassification(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_classification", keywords, &handle,
                                 &name)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("get_classification");
}

PyObject* LoadDemoData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"dataset", nullptr};
    const char* dataset = "openpv_sampled";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s:load_demo_data", KeywordList(keywords),
                                     &dataset)) {
        PyErr_SetString(PyExc_RuntimeWarning, "unable to parse arguments for load_demo_data");
        return nullptr;
    }
    InterpreterLockGuard lock;
    OwnedPyObject module(PyImport_ImportModule("raduviroda.OrvPy"));
    if (!module) return nullptr;
    OwnedPyObject handleClass(PyObject_GetAttrString(module.get(), "OrvPy"));
    if (!handleClass) return nullptr;
    OwnedPyObject method(PyObject_GetAttrString(handleClass.get(), "_vov_load_demo_data"));
    if (!method) return nullptr;
    return PyObject_CallFunction(method.get(), "s", dataset);
}

}  // namespace raduviroda
