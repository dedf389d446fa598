/*
 * Implements the column and view commands as functions callable from Python. Each one parses its
 * arguments and handle, builds an Exchange to the handle's target with a message id and
 * parameters, and sends it. It then turns the reply into a Python result or a raised error.
 * GetSelectedColumns takes the same arguments and sends the same request as GetColumns.
 * SetSelectedColumns returns None once the application reports success.
 */
#include "commands/columns_views.h"

#include "channel/exchange.h"
#include "commands/selections.h"
#include "module/errors.h"
#include "module/prologue.h"

namespace raduviroda {

PyObject* GetColumns(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "selectedOnly", "fullNames", nullptr};
    PyObject* handle = nullptr;
    PyObject* selectedOnly = nullptr;
    PyObject* fullNames = nullptr;
    // ParseArgumentsAndHandle both parses the arguments and checks the handle; on failure an
    // exception is already set, so returning null is enough.
    if (!ParseArgumentsAndHandle(args, kwargs, "OOO:get_columns", keywords, &handle, &selectedOnly,
                                 &fullNames)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetColumnNames");
    exchange.AddMessageId();
    exchange.AddParam("SelectedOnly", selectedOnly);
    exchange.AddParam("FullNames", fullNames);
    if (!exchange.Send()) return nullptr;

    PyObject* data = FindData(exchange.Reply());
    if (data == nullptr) {
        SetError(ErrorKind::InvalidReply, "Unable to parse response: Missing data");
        return nullptr;
    }
    // The list comes back only when the reply's Data holds a list under ColumnNames; a missing key
    // or any other type is raised as an invalid reply.
    PyObject* names = PyDict_GetItemString(data, "ColumnNames");
    if (names == nullptr || !PyList_Check(names)) {
        SetError(ErrorKind::InvalidReply, "Unable to parse response: Selection was empty");
        return nullptr;
    }
    // PyDict_GetItemString lends a borrowed reference, so one is added before handing the list to
    // the caller, who then owns it.
    Py_INCREF(names);
    return names;
}

PyObject* GetSelectedColumns(PyObject* module, PyObject* args, PyObject* kwargs) {
    // Same arguments and same GetColumnNames request; whether only the selected columns come back
    // depends on the caller's selectedOnly value.
    return GetColumns(module, args, kwargs);
}

PyObject* SetSelectedColumns(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "column_names", nullptr};
    PyObject* handle = nullptr;
    PyObject* columnNames = nullptr;
    const bool valid = ParseArgumentsAndHandle(args, kwargs, "OO:set_selected_columns", keywords,
                                               &handle, &columnNames);
    // columnNames is still null when parsing failed, and null counts as not a sequence, so this
    // check's SyntaxError replaces the parse error.
    if (!CheckSelectionSequence(columnNames) || !valid) return nullptr;

    Exchange exchange(ReadTarget(handle), "SetSelectedColumns");
    exchange.AddMessageId();
    exchange.AddData("SelectionColumns", columnNames);
    if (!exchange.Send()) return nullptr;
    if (!CheckApplicationResult(exchange.Reply(), PyExc_RuntimeError)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* GetViewProperties(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "visibleOnly", nullptr};
    PyObject* handle = nullptr;
    PyObject* visibleOnly = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "O|O:get_view_properties", keywords, &handle,
                                 &visibleOnly)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetViewProperties");
    exchange.AddMessageId();
    // Only the True singleton adds VisibleOnly; 1 or any other truthy value leaves the parameter
    // out entirely.
    if (visibleOnly == Py_True) exchange.AddParamBool("VisibleOnly", true);
    if (!exchange.Send()) return nullptr;
    PyObject* data = GetData(exchange.Reply());
    // GetData's result is returned with a reference of its own; a null from it passes straight
    // through as the failure.
    Py_XINCREF(data);
    return data;
}

}  // namespace raduviroda
