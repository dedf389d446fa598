#include "upload/send_table.h"

#include "module/prologue.h"

namespace raduviroda {

PyObject* SendData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "data", "mode", "showConfirmationDialogFlag",
                                           "tableDescription", nullptr};
    PyObject* handle = nullptr;
    PyObject* data = nullptr;
    const char* mode = "auto";
    PyObject* showConfirmationDialog = Py_False;
    const char* tableDescription = "Python";
    if (!ParseArgumentsAndHandle(args, kwargs, "OO|sOs:send_data", keywords, &handle, &data, &mode,
                                 &showConfirmationDialog, &tableDescription)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("send_data");
}

}  // namespace raduviroda
