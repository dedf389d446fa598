#include "upload/staged_upload.h"

#include "module/prologue.h"

namespace raduviroda {

PyObject* SendDataBeginModify(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "numEntries", "mode",
                                           "showConfirmationDialogFlag", "tableDescription",
                                           nullptr};
    PyObject* handle = nullptr;
    int numEntries = 0;
    const char* mode = "Auto";
    PyObject* showConfirmationDialog = nullptr;
    const char* tableDescription = "Python";
    if (!ParseArgumentsAndHandle(args, kwargs, "Oi|sOs:__vov_send_data_begin_modify", keywords,
                                 &handle, &numEntries, &mode, &showConfirmationDialog,
                                 &tableDescription)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("__vov_send_data_begin_modify");
}

PyObject* SendDataAddColumn(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "data", nullptr};
    PyObject* handle = nullptr;
    PyObject* data = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:__vov_send_data_add_column", keywords, &handle,
                                 &data)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("__vov_send_data_add_column");
}

PyObject* SendDataAddEmptyColumns(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "data", nullptr};
    PyObject* handle = nullptr;
    PyObject* data = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:__vov_send_data_add_empty_columns", keywords,
                                 &handle, &data)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("__vov_send_data_add_empty_columns");
}

PyObject* SendDataWriteValuesToColumn(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object",     "dataSlice",  "columnName",
                                           "startIndex", "columnType", nullptr};
    PyObject* handle = nullptr;
    PyObject* dataSlice = nullptr;
    const char* columnName = nullptr;
    int startIndex = 0;
    const char* columnType = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OOsi|s:__vov_send_data_write_values_to_column",
                                 keywords, &handle, &dataSlice, &columnName, &startIndex,
                                 &columnType)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("__vov_send_data_write_values_to_column");
}

PyObject* SendDataEndModify(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "numEntries", "anyFailure", nullptr};
    PyObject* handle = nullptr;
    int numEntries = 0;
    PyObject* anyFailure = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OiO:__vov_send_data_end_modify", keywords, &handle,
                                 &numEntries, &anyFailure)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("__vov_send_data_end_modify");
}

}  // namespace raduviroda
