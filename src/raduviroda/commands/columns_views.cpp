#include "commands/columns_views.h"

#include "module/prologue.h"

namespace raduviroda {

PyObject* GetColumns(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "selectedOnly", "fullNames", nullptr};
    PyObject* handle = nullptr;
    PyObject* selectedOnly = nullptr;
    PyObject* fullNames = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OOO:get_columns", keywords, &handle, &selectedOnly,
                                 &fullNames)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("get_columns");
}

PyObject* GetSelectedColumns(PyObject* module, PyObject* args, PyObject* kwargs) {
    return GetColumns(module, args, kwargs);
}

PyObject* SetSelectedColumns(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "column_names", nullptr};
    PyObject* handle = nullptr;
    PyObject* columnNames = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:set_selected_columns", keywords, &handle,
                                 &columnNames)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("set_selected_columns");
}

PyObject* GetViewProperties(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "visibleOnly", nullptr};
    PyObject* handle = nullptr;
    PyObject* visibleOnly = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "O|O:get_view_properties", keywords, &handle,
                                 &visibleOnly)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("get_view_properties");
}

}  // namespace raduviroda
