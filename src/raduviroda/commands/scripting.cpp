#include "commands/scripting.h"

#include "module/prologue.h"

namespace raduviroda {

PyObject* SendCommand(PyObject*, PyObject* args, PyObject*) {
    // The command's own arguments are free, so there is no parser format: position 0 is the
    // handle, position 1 the command name, the rest belongs to the command.
    if (PyTuple_Size(args) < 2) {
        PyErr_SetString(PyExc_RuntimeWarning, "Missing parameter 'command'");
        return nullptr;
    }
    if (!IsValidHandle(PyTuple_GetItem(args, 0))) {
        PyErr_SetString(PyExc_RuntimeWarning, kInvalidHandle);
        return nullptr;
    }
    return RaiseNotAvailableYet("send_command");
}

PyObject* AddToolbarButton(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "callback", "callback_arg", "label",
                                           "icon",   "tooltip",  nullptr};
    PyObject* handle = nullptr;
    PyObject* callback = nullptr;
    PyObject* callbackArgument = nullptr;
    const char* label = nullptr;
    const char* icon = nullptr;
    const char* tooltip = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO|Osss:add_toolbar_button", keywords, &handle,
                                 &callback, &callbackArgument, &label, &icon, &tooltip)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("add_toolbar_button");
}

}  // namespace raduviroda
