// The three modules of the extension file: raduviroda and raduviroda.experimental (the public
// functions), and raduviroda._native (the package's own fast paths, not for users): their
// function tables, their state, and their init functions. The only file that names every
// function.
#include "module/python_api.h"

#include "commands/columns_views.h"
#include "commands/images.h"
#include "commands/scripting.h"
#include "commands/selections.h"
#include "commands/sessions.h"
#include "commands/tables.h"
#include "launch/connect.h"
#include "launch/machine.h"
#include "launch/start.h"
#include "module/docstrings.h"
#include "upload/send_table.h"
#include "upload/staged_upload.h"

namespace raduviroda {
namespace {

// The cast goes through the generic void (*)() type so that converting between unrelated function
// pointer types raises no warning. Because the flags are METH_VARARGS | METH_KEYWORDS, the
// interpreter calls the function with (module, args, kwargs), matching its real signature.
PyMethodDef Function(const char* name, PyCFunctionWithKeywords function, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
                       METH_VARARGS | METH_KEYWORDS, doc};
}

// Two pairs of names share one function: get_condition and get_selection both call GetSelection,
// and start_dashboard and start_cockpit both call StartCockpit. Each name keeps its own docstring.
// The all-null entry ends the table, because the interpreter stops reading there, so any new entry
// must go above it.
PyMethodDef raduvirodaFunctions[] = {
    Function("start_orvalith", StartOrvalith, doc::start_orvalith),
    Function("connect", Connect, doc::connect),
    Function("connect_local", ConnectLocal, doc::connect_local),
    Function("load_demo_data", LoadDemoData, doc::load_demo_data),
    Function("send_data", SendData, doc::send_data),
    Function("get_condition", GetSelection, doc::get_condition),
    Function("get_selection", GetSelection, doc::get_selection),
    Function("get_filter", GetFilter, doc::get_filter),
    Function("close", Close, doc::close),
    Function("get_view_data", GetViewData, doc::get_view_data),
    Function("get_view_properties", GetViewProperties, doc::get_view_properties),
    Function("set_selection", SetSelection, doc::set_selection),
    Function("start_dashboard", StartCockpit, doc::start_dashboard),
    Function("start_cockpit", StartCockpit, doc::start_cockpit),
    Function("get_columns", GetColumns, doc::get_columns),
    Function("get_selected_columns", GetSelectedColumns, doc::get_selected_columns),
    Function("set_selected_columns", SetSelectedColumns, doc::set_selected_columns),
    Function("get_classification", GetClassification, doc::get_classification),
    Function("load_session", LoadSession, doc::load_session),
    Function("get_data", GetData, doc::get_data),
    Function("save_image", SaveImage, doc::save_image),
    Function("get_image", GetImage, doc::get_image),
    Function("__vov_send_data_begin_modify", SendDataBeginModify, doc::vov_send_data_begin_modify),
    Function("__vov_send_data_add_column", SendDataAddColumn, doc::vov_send_data_add_column),
    Function("__vov_send_data_add_empty_columns", SendDataAddEmptyColumns,
             doc::vov_send_data_add_empty_columns),
    Function("__vov_send_data_write_values_to_column", SendDataWriteValuesToColumn,
             doc::vov_send_data_write_values_to_column),
    Function("__vov_send_data_end_modify", SendDataEndModify, doc::vov_send_data_end_modify),
    Function("__vov_set_default_save_session_path", SetDefaultSaveSessionPath,
             doc::vov_set_default_save_session_path),
    {nullptr, nullptr, 0, nullptr},
};

// These functions live in a separate module with its own init function, so importing raduviroda
// alone does not register them.
PyMethodDef experimentalFunctions[] = {
    Function("export_view_image", ExportViewImage, doc::export_view_image),
    Function("save_session", SaveSession, doc::save_session),
    Function("send_command", SendCommand, doc::send_command),
    Function("add_toolbar_button", AddToolbarButton, doc::add_toolbar_button),
    {nullptr, nullptr, 0, nullptr},
};

// Called by the companion package only (column encoding and reply decoding on whole arrays;
// what its command line checks and changes on the machine).
PyMethodDef nativeFunctions[] = {
    Function("encode_values", EncodeValues,
             "encode_values(data, column='')\n--\n\nThe JSON (bytes) the column encoder writes "
             "for a column's values, or None when the JSON encoder writes them."),
    Function("get_data", NativeGetData,
             "get_data(object, selectionName, limitToFocus)\n--\n\n"
             "GetData with the reply read into arrays: (\"arrays\", rows, columns), or "
             "(\"python\", what raduviroda.get_data returns) for a reply read the ordinary way."),
    Function("get_view_data", NativeGetViewData,
             "get_view_data(object, name)\n--\n\n"
             "GetViewData with the reply read into arrays, as _native.get_data."),
    Function("get_classification", NativeGetClassification,
             "get_classification(object, name)\n--\n\n"
             "GetClassification with the labels read straight from the reply, as "
             "_native.get_data."),
    Function("secret_state", SecretState,
             "secret_state()\n--\n\n"
             "The secret file in use, looked at as the handshake would without creating it: a "
             "dict with path, named_by, finding, problem and key_bytes."),
    Function("renew_secret", RenewSecretFile,
             "renew_secret()\n--\n\n"
             "Writes a new key into the secret file in use (readable by this user alone) and "
             "returns its path; OSError when it cannot."),
    Function("port_file", PortFileState,
             "port_file(which)\n--\n\n"
             "The port file of the last instance (\"instance\") or of the launcher service "
             "(\"starter\"): a dict with path, exists, first_line, port and problem."),
    Function("starter_running", StarterRunning,
             "starter_running()\n--\n\n"
             "Whether a process of the launcher service's executable runs on this machine."),
    {nullptr, nullptr, 0, nullptr},
};

// A PyModuleDef must outlive the module built from it, because the module keeps a pointer to the
// definition. That is why the three definitions below are namespace-scope variables rather than
// temporaries.
PyModuleDef MakeDefinition(const char* name, PyMethodDef* functions) {
    return PyModuleDef{
        PyModuleDef_HEAD_INIT,
        name,
        nullptr,  // no module docstring
        0,        // no state: the exception classes live in the package (raduviroda._errors)
        functions,
        nullptr,  // no slots: single-phase initialisation
        nullptr,
        nullptr,
        nullptr,
    };
}

// raduvirodaDefinition is built during static initialisation, before any init function can run.
PyModuleDef raduvirodaDefinition = MakeDefinition("raduviroda", raduvirodaFunctions);
PyModuleDef experimentalDefinition =
    MakeDefinition("raduviroda.experimental", experimentalFunctions);
PyModuleDef nativeDefinition = MakeDefinition("raduviroda._native", nativeFunctions);

// PyModule_Create2 takes an explicit API version. 3 is the value that PyModule_Create passes when
// built against the limited API. On failure it returns null with an error set, and the init
// functions pass that straight on to the import.
PyObject* CreateModule(PyModuleDef* definition) {
    return PyModule_Create2(definition, 3);
}

}  // namespace
}  // namespace raduviroda

// PyMODINIT_FUNC gives the function C linkage and exports it, so the interpreter can look it up by
// name in the extension file.
PyMODINIT_FUNC PyInit_raduviroda(void) {
    return raduviroda::CreateModule(&raduviroda::raduvirodaDefinition);
}

PyMODINIT_FUNC PyInit_raduviroda_experimental(void) {
    return raduviroda::CreateModule(&raduviroda::experimentalDefinition);
}

// The dot in raduviroda._native becomes an underscore here, which together with the leading
// underscore of _native gives the double underscore in the symbol name.
PyMODINIT_FUNC PyInit_raduviroda__native(void) {
    return raduviroda::CreateModule(&raduviroda::nativeDefinition);
}
