/*
 * Implements the selection and filter commands. get_selection asks for a named selection and finds
 * its membership list in Data, under the name the reply gives in Param. get_filter reads a single
 * list from Data. set_selection sends a sequence checked by CheckSelectionSequence, which
 * set_selected_columns uses too. When no description is given, set_selection builds one.
 */
#include "commands/selections.h"

#include "channel/exchange.h"
#include "module/bridge.h"
#include "module/errors.h"
#include "module/prologue.h"

#include <string>

namespace raduviroda {

// str and bytes have the sequence protocol but are turned away, so "101" fails while [1, 0, 1] or
// a tuple passes.
bool CheckSelectionSequence(PyObject* sequence) {
    if (sequence != nullptr && PySequence_Check(sequence) && !PyBytes_Check(sequence) &&
        !PyUnicode_Check(sequence)) {
        return true;
    }
    PyErr_SetString(PyExc_SyntaxError,
                    "Given object for setting selection is not a valid sequence.");
    return false;
}

PyObject* GetSelection(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_selection", keywords, &handle, &name)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetSelection");
    exchange.AddMessageId();
    exchange.AddParam("SelectionName", name);
    if (!exchange.Send()) return nullptr;

    // The application names the selection it answers for in Param, and puts the membership
    // list under that name in Data.
    PyObject* param = FindParam(exchange.Reply());
    PyObject* data = FindData(exchange.Reply());
    if (param == nullptr || data == nullptr) {
        SetError(ErrorKind::InvalidReply, "Unable to parse response: Invalid Response received");
        return nullptr;
    }
    PyObject* returnedName = PyDict_GetItemString(param, "Name");
    // The returned name object itself is the key, so a name whose type differs from the Data key
    // finds nothing; PyDict_GetItem returns a borrowed reference and sets no error.
    PyObject* members = returnedName != nullptr ? PyDict_GetItem(data, returnedName) : nullptr;
    if (members != nullptr && PyList_Check(members)) {
        // An empty list is how a missing named selection shows up, so it becomes CommandRefused
        // rather than an empty result.
        if (PyList_Size(members) == 0) {
            SetError(ErrorKind::CommandRefused, "Given named selection does not exist");
            return nullptr;
        }
        Py_INCREF(members);
        return members;
    }
    // With no usable list, the application's own failure is raised first if the reply reports one;
    // only otherwise does the generic invalid-reply error apply.
    CheckResponseSuccess(exchange.Reply());
    if (!PyErr_Occurred()) {
        SetError(ErrorKind::InvalidReply,
                 "Unable to parse response: no membership list for the selection");
    }
    return nullptr;
}

PyObject* GetFilter(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", nullptr};
    PyObject* handle = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "O:get_filter", keywords, &handle)) return nullptr;
    Exchange exchange(ReadTarget(handle), "GetFilter");
    exchange.AddMessageId();
    if (!exchange.Send()) return nullptr;

    PyObject* data = FindData(exchange.Reply());
    // Data is optional here; a missing Data or a missing key falls to the same unreadable-reply
    // error as a list of the wrong type.
    PyObject* members = data != nullptr ? PyDict_GetItemString(data, "GetFilterResponse") : nullptr;
    if (members == nullptr || !PyList_Check(members)) {
        return RaiseUnreadableReply(exchange.Reply(), "Unable to parse response");
    }
    Py_INCREF(members);
    return members;
}

PyObject* SetSelection(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "sequence", "description", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* sequence = nullptr;
    const char* description = nullptr;
    const char* name = nullptr;
    const bool valid = ParseArgumentsAndHandle(args, kwargs, "OOss:set_selection", keywords,
                                               &handle, &sequence, &description, &name);
    // The sequence is checked even after a failed handle check, and its message then wins.
    if (!CheckSelectionSequence(sequence) || !valid) return nullptr;

    const Target target = ReadTarget(handle);
    std::string text = description;
    // description comes from the s format and is never null. Empty text gets a default such as
    // address:4000 Python selection, or R selection when run embedded.
    if (text.empty()) {
        text = target.address + ":" + std::to_string(target.port) +
               (IsRunEmbedded() ? " R selection" : " Python selection");
    }
    Exchange exchange(target, "SetSelection");
    // An empty name sends no SelectionName, while the description is always sent.
    if (*name != '\0') exchange.AddParam("SelectionName", std::string(name));
    exchange.AddParam("Description", text);
    exchange.AddMessageId();
    exchange.AddData("SelectionData", sequence);
    if (!exchange.Send()) return nullptr;
    if (!CheckApplicationResult(exchange.Reply(), PyExc_RuntimeError)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace raduviroda
