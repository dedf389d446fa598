/*
 * Exposes the modify transaction one command per call, for uploads that the package drives step by
 * step: begin, add columns with or without values, write values into a column, and end. No state
 * is kept between calls; the caller must send them in that order on one handle and pass the
 * begin's numEntries again to end. Begin and end swap a transport failure for a fixed
 * connection-lost message in an exception type each caller chooses. The write step reads the reply
 * itself and turns a refusal into CommandRefused carrying the application's message.
 */
#include "upload/staged_upload.h"

#include "channel/exchange.h"
#include "module/bridge.h"
#include "module/errors.h"
#include "module/prologue.h"
#include "upload/column_model.h"
#include "upload/transaction.h"

namespace raduviroda {

namespace {

constexpr char kLostConnection[] = "RaduviroDa lost connection to Orvalith.";

// A failed send of a begin or end command gets this message instead of the channel's.
void ReplaceTransportError(bool transmitted, PyObject* type) {
    // Runs only after a failed send; a refused reply keeps its own pending error.
    if (transmitted) return;
    // A keyboard interrupt during the send is left as it is, so the user's interrupt is not
    // reported as a dropped connection.
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return;
    // A refused secret says more than "lost connection".
    if (PendingErrorIs(ErrorKind::AuthenticationFailed)) return;
    // SetString replaces whatever error the channel left. The type given by the caller decides the
    // exception class: SystemError for begin, RuntimeWarning for end.
    PyErr_SetString(ErrorTypeAs(ErrorKind::ConnectionLost, type), kLostConnection);
}

// add_column and add_empty_columns: the same checks and loop, with or without the values.
PyObject* AddColumnsStaged(PyObject* args, PyObject* kwargs, const char* format,
                           bool includeValues) {
    static const char* const keywords[] = {"object", "data", nullptr};
    PyObject* handle = nullptr;
    PyObject* data = nullptr;
    // Only the name in `format` differs between add_column and add_empty_columns; it shows in the
    // parse messages.
    const bool parsed =
        PyArg_ParseTupleAndKeywords(args, kwargs, format, KeywordList(keywords), &handle, &data);
    // Cleared so that the handle check runs even when parsing failed.
    PyErr_Clear();
    if (!IsValidHandle(handle)) {
        SetError(ErrorKind::InvalidHandle, kInvalidHandle);
        return nullptr;
    }
    // The table checks run even after a failed parse; their messages say more.
    const Target target = ReadTarget(handle);
    // An error from ReadTarget skips the Arrow path; it is then caught by the check below.
    if (!PyErr_Occurred() && parsed && ArrowTableReader::IsArrowSource(data)) {
        ArrowTableReader reader;
        bool transmitted = true;
        // AddArrowColumns reads every batch before sending; includeValues decides whether the
        // columns carry their values.
        if (!reader.Open(data) || !AddArrowColumns(target, reader, includeValues, transmitted)) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    std::uint32_t rows = 0;
    if (PyErr_Occurred() || !CheckUploadData(data, rows)) return nullptr;
    // Unlike send_data, a failed parse always gets the generic message here, with no second parse.
    if (!parsed) {
        SetError(ErrorKind::InvalidArgument, kCouldNotParseParameters);
        return nullptr;
    }
    OwnedPyObject columns = AsColumnList(data);
    bool transmitted = true;
    // `rows` from the check sets the per-column timeout; progress is never printed for staged
    // columns.
    if (!columns || !AddColumns(target, columns.get(), rows, includeValues, false, transmitted)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject* SendDataBeginModify(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {
        "object", "numEntries", "mode", "showConfirmationDialogFlag", "tableDescription", nullptr};
    PyObject* handle = nullptr;
    int numEntries = 0;
    const char* mode = nullptr;
    PyObject* showConfirmationDialog = nullptr;
    const char* description = nullptr;
    const bool parsed = PyArg_ParseTupleAndKeywords(
        args, kwargs, "Oi|sOs:__vov_send_data_begin_modify", KeywordList(keywords), &handle,
        &numEntries, &mode, &showConfirmationDialog, &description);
    PyErr_Clear();
    if (!IsValidHandle(handle)) {
        SetError(ErrorKind::InvalidHandle, kInvalidHandle);
        return nullptr;
    }
    const Target target = ReadTarget(handle);
    if (PyErr_Occurred()) return nullptr;
    // The second parse still takes numEntries as an int, so a count that is not an integer keeps
    // the interpreter's own message.
    if (!parsed) {
        // A second parse taking every argument as an object: arguments it accepts keep the
        // parse message, others get the interpreter's own.
        PyObject* ignored[5] = {};
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "Oi|OOO:__vov_send_data_begin_modify",
                                        KeywordList(keywords), &ignored[0], &numEntries,
                                        &ignored[2], &ignored[3], &ignored[4])) {
            SetError(ErrorKind::InvalidArgument, kCouldNotParseParameters);
        }
        return nullptr;
    }
    // Only zero is rejected here; the count is otherwise passed on unchanged.
    if (numEntries == 0) {
        SetError(ErrorKind::InvalidTable, "Sequence must have at least 1 value in it.");
        return nullptr;
    }
    bool transmitted = true;
    // The result is not needed: a refusal leaves an error pending and a failed send clears
    // `transmitted`, and both are checked below.
    BeginModifyTable(target, numEntries, NormaliseMode(mode), showConfirmationDialog,
                     TableDescription(description), transmitted);
    ReplaceTransportError(transmitted, PyExc_SystemError);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject* SendDataAddColumn(PyObject*, PyObject* args, PyObject* kwargs) {
    return AddColumnsStaged(args, kwargs, "OO:__vov_send_data_add_column", true);
}

PyObject* SendDataAddEmptyColumns(PyObject*, PyObject* args, PyObject* kwargs) {
    return AddColumnsStaged(args, kwargs, "OO:__vov_send_data_add_empty_columns", false);
}

PyObject* SendDataWriteValuesToColumn(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object",     "dataSlice",  "columnName",
                                           "startIndex", "columnType", nullptr};
    PyObject* handle = nullptr;
    PyObject* dataSlice = nullptr;
    const char* columnName = nullptr;
    int startIndex = 0;
    const char* columnType = nullptr;
    const bool valid = ParseArgumentsAndHandle(
        args, kwargs, "OOsi|s:__vov_send_data_write_values_to_column", keywords, &handle,
        &dataSlice, &columnName, &startIndex, &columnType);
    // The slice is checked even after a failed handle check, and its message then wins.
    if (dataSlice == nullptr || !PySequence_Check(dataSlice)) {
        SetError(ErrorKind::InvalidValue, "The data slice must be a sequence.");
        return nullptr;
    }
    if (!valid) return nullptr;
    if (columnName == nullptr || *columnName == '\0') {
        SetError(ErrorKind::InvalidValue, "Column name must be defined.");
        return nullptr;
    }
    if (startIndex < 0) {
        SetError(ErrorKind::InvalidValue, "The start index must be a number >= 0.");
        return nullptr;
    }
    // The slice goes to the JSON encoder as a Python sequence; nothing here goes through the
    // column encoder.
    Exchange exchange(ReadTarget(handle), "WriteValuesToColumn");
    exchange.AddParam("StartIndex", static_cast<long>(startIndex));
    exchange.AddParam("NameOfColumn", std::string(columnName));
    exchange.AddMessageId();
    exchange.AddData(columnName, dataSlice);
    if (columnType != nullptr && *columnType != '\0') {
        exchange.AddParam("TypeOfColumn", std::string(columnType));
    } else {
        // Without a given type, the first element whose type GuessValueType can tell sets
        // TypeOfColumn. Elements it cannot tell are skipped; if none can be told, the command
        // carries no type.
        const Py_ssize_t size = PySequence_Size(dataSlice);
        for (Py_ssize_t i = 0; i < size; ++i) {
            OwnedPyObject value(PySequence_GetItem(dataSlice, i));
            ValueType type;
            if (value && GuessValueType(value.get(), type)) {
                exchange.AddParam("TypeOfColumn", std::string(TypeName(type)));
                break;
            }
        }
        // A failed size check returns -1 with an error; the loop did not run, and clearing lets
        // the command still be sent.
        if (size < 0) PyErr_Clear();
    }
    if (!exchange.Send()) return nullptr;

    // Success is read from the reply's parameter dict; a missing dict or key is an invalid reply.
    PyObject* param = FindParam(exchange.Reply());
    PyObject* success = param != nullptr ? PyDict_GetItemString(param, "Success") : nullptr;
    if (success == nullptr) {
        SetError(ErrorKind::InvalidReply, "Received invalid network response.");
        return nullptr;
    }
    // Only Py_False counts as a refusal; any other Success value is taken as success.
    if (success == Py_False) {
        PyObject* message = PyDict_GetItemString(param, "ErrorMessage");
        std::string text;
        // A missing or non-string message and an empty one each get their own fixed text.
        if (message == nullptr || !PyUnicode_Check(message) || !PyObjectToString(message, text)) {
            text = "Orvalith returned an unspecified error.";
        } else if (text.empty()) {
            text = "Orvalith indicated an error occurred but no error message has been defined.";
        }
        SetError(ErrorKind::CommandRefused, text);
        return nullptr;
    }
    Py_RETURN_NONE;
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
    const Target target = ReadTarget(handle);
    if (PyErr_Occurred()) return nullptr;
    // A zero count is rejected before anything is sent; any other value is not used further.
    if (numEntries == 0) {
        // No transaction can hold zero rows: there is nothing to end.
        SetError(ErrorKind::InvalidValue, "numEntries must not be 0: no transaction was begun");
        return nullptr;
    }
    bool transmitted = true;
    // Only Py_True aborts; other true values such as 1 end the transaction normally.
    EndModifyTable(target, anyFailure == Py_True, transmitted);
    ReplaceTransportError(transmitted, PyExc_RuntimeWarning);
    if (PyErr_Occurred()) return nullptr;
    PrintApiVideoHint();
    Py_RETURN_NONE;
}

}  // namespace raduviroda
