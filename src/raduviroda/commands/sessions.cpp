#include "commands/sessions.h"

#include "module/prologue.h"

namespace raduviroda {

PyObject* LoadSession(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "filename", "restoreData", nullptr};
    PyObject* handle = nullptr;
    PyObject* filename = nullptr;
    PyObject* restoreData = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OOO:load_session", keywords, &handle, &filename,
                                 &restoreData)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("load_session");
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
    return RaiseNotAvailableYet("save_session");
}

PyObject* SetDefaultSaveSessionPath(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "path", nullptr};
    PyObject* handle = nullptr;
    PyObject* path = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:__vov_set_default_save_session_path", keywords,
                                 &handle, &path)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("__vov_set_default_save_session_path");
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
    return RaiseNotAvailableYet("start_cockpit");
}

}  // namespace raduviroda
