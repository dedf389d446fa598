#include "upload/send_table.h"

#include "module/bridge.h"
#include "module/prologue.h"
#include "upload/column_encoder.h"
#include "upload/column_model.h"
#include "upload/transaction.h"

namespace raduviroda {

PyObject* SendData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "data", "mode", "showConfirmationDialogFlag",
                                           "tableDescription", nullptr};
    PyObject* handle = nullptr;
    PyObject* data = nullptr;
    const char* mode = nullptr;
    PyObject* showConfirmationDialog = nullptr;
    const char* description = nullptr;
    const bool parsed =
        PyArg_ParseTupleAndKeywords(args, kwargs, "OO|sOs:send_data", KeywordList(keywords),
                                    &handle, &data, &mode, &showConfirmationDialog, &description);
    PyErr_Clear();
    if (!IsValidHandle(handle)) {
        PyErr_SetString(PyExc_RuntimeWarning, kInvalidHandle);
        return nullptr;
    }
    // The checks of the table run even when the arguments did not parse, and their messages
    // say more than the parse message would.
    const Target target = ReadTarget(handle);
    if (PyErr_Occurred()) return nullptr;
    std::uint32_t rows = 0;
    if (!CheckUploadData(data, rows)) return nullptr;
    if (!parsed) {
        // Arguments that only this parser rejects (a mode that is not text, say) keep the parse
        // message; others (an unknown keyword) get the interpreter's own, which says what is
        // wrong.
        PyObject* ignored[5];
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:send_data", KeywordList(keywords),
                                        &ignored[0], &ignored[1], &ignored[2], &ignored[3],
                                        &ignored[4])) {
            PyErr_SetString(PyExc_RuntimeWarning, kCouldNotParseParameters);
        }
        return nullptr;
    }

    const std::uint32_t sliceRows = UploadSliceRows();
    bool transmitted = true;
    const bool begun = BeginModifyTable(target, static_cast<long>(rows), NormaliseMode(mode),
                                        showConfirmationDialog, TableDescription(description),
                                        transmitted);
    OwnedPyObject columns = AsColumnList(data);
    PySys_WriteStdout("\t0%%\r");
    if (begun && columns && rows > sliceRows && CanSendInSlices(columns.get())) {
        // A large table: its columns empty first, then their values slice by slice, so that
        // the JSON of the whole table never exists at once.
        if (AddColumns(target, columns.get(), rows, false, false, transmitted)) {
            WriteColumnSlices(target, columns.get(), rows, sliceRows, true, transmitted);
        }
    } else if (begun && columns) {
        AddColumns(target, columns.get(), rows, true, true, transmitted);
    }

    if (!PyErr_Occurred() && transmitted) {
        EndModifyTable(target, false, transmitted);
    } else if (begun && transmitted) {
        // The application accepted the transaction and a column was refused (or could not be
        // built): end the transaction so that the application is not left with a half-built
        // table open. The first error is the one the caller sees.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        EndModifyTable(target, true, transmitted);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    if (PyErr_Occurred()) return nullptr;
    PrintApiVideoHint();
    Py_RETURN_NONE;
}

PyObject* EncodeValues(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"data", "column", nullptr};
    PyObject* data = nullptr;
    const char* column = "";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|s:encode_values", KeywordList(keywords),
                                     &data, &column)) {
        return nullptr;
    }
    auto source = ColumnValues::From(data, column);
    if (PyErr_Occurred()) return nullptr;
    if (!source) Py_RETURN_NONE;
    std::string json;
    json.reserve(source->Length() * 26 + 2);
    bool written = false;
    if (source->NeedsInterpreter()) {
        written = source->Write(0, source->Length(), json);
    } else {
        WithoutInterpreterLock([&] { written = source->Write(0, source->Length(), json); });
    }
    if (PyErr_Occurred()) return nullptr;
    if (!written) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
}

}  // namespace raduviroda
