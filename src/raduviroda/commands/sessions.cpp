/*
 * Implements the session commands. load_session, save_session and the default-path setter only
 * forward their arguments through SessionCommand. SessionCommand raises the application's failure
 * as RuntimeError and otherwise returns None. start_cockpit reads the reply's Success flag itself
 * and raises CommandRefused with the application's message.
 */
#include "commands/sessions.h"

#include "channel/exchange.h"
#include "module/errors.h"
#include "module/prologue.h"

namespace raduviroda {

namespace {

// One session command: Param MessageID and two entries; the application's failure is raised
// as RuntimeError.
PyObject* SessionCommand(PyObject* handle, const char* command, const char* firstKey,
                         PyObject* first, const char* secondKey, PyObject* second,
                         std::uint32_t timeoutMs) {
    Exchange exchange(ReadTarget(handle), command);
    exchange.AddMessageId();
    exchange.AddParam(firstKey, first);
    // A null secondKey sends only the first entry; only the default-path setter uses that.
    if (secondKey != nullptr) exchange.AddParam(secondKey, second);
    // load_session and save_session pass the long-operation timeout; the default-path setter
    // passes 0.
    if (!exchange.Send(timeoutMs)) return nullptr;
    if (!CheckApplicationResult(exchange.Reply(), PyExc_RuntimeError)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject* LoadSession(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "filename", "restoreData", nullptr};
    PyObject* handle = nullptr;
    PyObject* filename = nullptr;
    PyObject* restoreData = nullptr;
    // filename and restoreData go out as the Python objects given, unchecked here, under Filename
    // and RestoreData.
    if (!ParseArgumentsAndHandle(args, kwargs, "OOO:load_session", keywords, &handle, &filename,
                                 &restoreData)) {
        return nullptr;
    }
    return SessionCommand(handle, "LoadSession", "Filename", filename, "RestoreData", restoreData,
                          kLongOperationTimeoutMs);
}

PyObject* SaveSession(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "filename", "mode", nullptr};
    PyObject* handle = nullptr;
    PyObject* filename = nullptr;
    PyObject* mode = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OOO:save_session", keywords, &handle, &filename,
                                 &mode)) {
        return nullptr;
    }
    // The Python filename argument goes out under FilePath, not Filename as in load_session.
    return SessionCommand(handle, "SaveSession", "FilePath", filename, "Mode", mode,
                          kLongOperationTimeoutMs);
}

PyObject* SetDefaultSaveSessionPath(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "path", nullptr};
    PyObject* handle = nullptr;
    PyObject* path = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:__vov_set_default_save_session_path", keywords,
                                 &handle, &path)) {
        return nullptr;
    }
    return SessionCommand(handle, "SetDefaultSaveSessionPath", "FilePath", path, nullptr, nullptr,
                          0);
}

PyObject* StartCockpit(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "dashboard", "skipRolesDialog", nullptr};
    PyObject* handle = nullptr;
    const char* dashboard = nullptr;
    PyObject* skipRolesDialog = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OsO:start_cockpit", keywords, &handle, &dashboard,
                                 &skipRolesDialog)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "StartDashboard");
    exchange.AddParam("ID", std::string(dashboard));
    // skipRolesDialog is sent as given, under AttemptAutomaticRoleAssignment.
    exchange.AddParam("AttemptAutomaticRoleAssignment", skipRolesDialog);
    exchange.AddMessageId();
    if (!exchange.Send(kLongOperationTimeoutMs)) return nullptr;

    PyObject* param = GetParam(exchange.Reply());
    if (param == nullptr) return nullptr;
    // This is an identity test with False: a missing Success, or any other value including 0,
    // counts as success.
    if (PyDict_GetItemString(param, "Success") == Py_False) {
        // The message object becomes the exception value exactly as sent, so it may be something
        // other than text.
        if (PyObject* message = PyDict_GetItemString(param, "ErrorMessage")) {
            // the application's object as it is
            PyErr_SetObject(ErrorType(ErrorKind::CommandRefused), message);
        } else {
            // Without an ErrorMessage the exception carries no value.
            PyErr_SetNone(ErrorType(ErrorKind::CommandRefused));
        }
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace raduviroda
