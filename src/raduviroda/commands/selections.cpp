#include "commands/selections.h"

#include "module/prologue.h"

namespace raduviroda {

PyObject* GetSelection(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_selection", keywords, &handle, &name)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("get_selection");
}

PyObject* GetFilter(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", nullptr};
    PyObject* handle = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "O:get_filter", keywords, &handle)) return nullptr;
    return RaiseNotAvailableYet("get_filter");
}

PyObject* SetSelection(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "sequence", "description", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* sequence = nullptr;
    const char* description = nullptr;
    const char* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OOss:set_selection", keywords, &handle, &sequence,
                                 &description, &name)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("set_selection");
}

}  // namespace raduviroda
