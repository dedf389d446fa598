/*
 * Shared helpers of the modify transaction: they normalise arguments, validate a column-list
 * table, open and close the transaction, and send columns whole, in slices or from Arrow. Every
 * command goes through SendChecked, which together with the `transmitted` flag and the pending
 * Python error is the shared stop protocol: a failed send clears the flag, a refused reply leaves
 * an error, and each loop stops at either. FinishTransaction then picks a normal end or an abort,
 * and keeps the first error for the caller.
 */
#include "upload/transaction.h"

#include "module/errors.h"
#include "upload/arrow_table.h"
#include "upload/column_encoder.h"
#include "upload/column_model.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace raduviroda {

std::string NormaliseMode(const char* mode) {
    std::string text = mode != nullptr ? mode : "Auto";
    // Only an ASCII lowercase first letter is raised: "merge" becomes "Merge". "MERGE" and "mERGE"
    // match nothing and become "Auto", as do null and unknown modes.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 32);
    return text == "Replace" || text == "Merge" || text == "Append" ? text : "Auto";
}

std::string TableDescription(const char* description) {
    // Null or empty gives "Python".
    return description != nullptr && *description != '\0' ? description : "Python";
}

std::uint32_t AddColumnTimeout(std::uint32_t rows) {
    // Scales to 10000 per 500000 rows: 2,000,000 rows give 40000, truncated to an integer.
    // DefaultTimeoutMs is the floor, so small tables get the default.
    const float scaled = static_cast<float>(rows) / 500000.0f * 10000.0f;
    const auto timeout = static_cast<std::uint32_t>(scaled);
    return timeout < DefaultTimeoutMs() ? DefaultTimeoutMs() : timeout;
}

bool CheckUploadData(PyObject* data, std::uint32_t& rows) {
    // CountEntries may fail without raising; a generic message is set only then, so a more
    // specific error is kept.
    if (!CountEntries(data, rows)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(ErrorType(ErrorKind::InvalidTable),
                            "Could not determine the number of entries. (missing \"data\" key?)");
        }
        return false;
    }
    if (PyErr_Occurred()) return false;  // the first column's data has no length
    if (rows == 0) {
        SetError(ErrorKind::InvalidTable, "Data is not a valid sequence.");
        return false;
    }
    // The first error is replaced by the fixed message.
    if (!CheckColumnsConsistent(data)) {
        PyErr_Clear();
        const std::string detail = InconsistencyDetail(data);
        PyErr_SetString(ErrorType(ErrorKind::InvalidTable),
                        "Data entries are not consistent throughout the data. (i.e. columns don't "
                        "have the same length. Not every entry has 'name' and 'data')");
        if (!detail.empty()) {
            // Which column, and where: the cause, so that the message itself stays as it is.
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            // Normalising turns `value` into an exception instance, which PyException_SetCause
            // needs.
            PyErr_NormalizeException(&type, &value, &traceback);
            PyObject* cause =
                PyObject_CallFunction(ErrorType(ErrorKind::InvalidValue), "s", detail.c_str());
            // PyException_SetCause steals the reference to `cause`. A failed detail call leaves
            // the message without a cause.
            if (cause != nullptr && value != nullptr) PyException_SetCause(value, cause);
            PyErr_Restore(type, value, traceback);
        }
        return false;
    }
    return true;
}

// Nothing is sent while an error is pending, so one refusal stops every later command.
bool SendChecked(Exchange& exchange, std::uint32_t timeoutMs, bool& transmitted) {
    if (PyErr_Occurred()) return false;
    // Only a transport failure clears `transmitted`; a refusal raises through CheckResponseSuccess
    // instead.
    if (!exchange.Send(timeoutMs)) {
        transmitted = false;
        return false;
    }
    CheckResponseSuccess(exchange.Reply());
    return !PyErr_Occurred();
}

void FinishTransaction(const Target& target, bool begun, bool& transmitted) {
    // A false `begun` from SendChecked comes with a pending error or a cleared `transmitted`, so
    // this branch runs only after an accepted begin.
    if (!PyErr_Occurred() && transmitted) {
        EndModifyTable(target, false, transmitted);
    } else if (begun && transmitted) {
        // The application accepted the transaction and a column was refused (or could not be
        // built): end the transaction so that the application is not left with a half-built
        // table open. The first error is the one the caller sees.
        PyObject *type, *value, *traceback;
        // The pending error is set aside so that the abort can be sent, since SendChecked sends
        // nothing while an error is pending; any error from the abort is then dropped and the
        // first one restored.
        PyErr_Fetch(&type, &value, &traceback);
        EndModifyTable(target, true, transmitted);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
}

bool BeginModifyTable(const Target& target, long rows, const std::string& mode,
                      PyObject* showConfirmationDialog, const std::string& description,
                      bool& transmitted) {
    Exchange exchange(target, "BeginModifyTable");
    // The table name is always "MainTable". The dialog flag is sent only for Py_True, and the
    // begin uses timeout 0.
    exchange.AddParam("NameOfTable", std::string("MainTable"));
    exchange.AddParam("NumOfEntries", rows);
    exchange.AddParam("Mode", mode);
    if (showConfirmationDialog == Py_True) exchange.AddParamBool("ShowConfirmationDialog", true);
    exchange.AddParam("TableDescription", description);
    exchange.AddMessageId();
    return SendChecked(exchange, 0, transmitted);
}

bool AddColumns(const Target& target, PyObject* columns, std::uint32_t rows, bool includeValues,
                bool progress, bool& transmitted) {
    const Py_ssize_t count = PySequence_Size(columns);
    // A failed size check returns with its error pending.
    if (count < 0) return false;
    const std::uint32_t timeout = AddColumnTimeout(rows);
    // The values of every column the column encoder covers are written ahead, off the
    // interpreter where it can; the others go through the JSON encoder with their command.
    std::vector<std::unique_ptr<ColumnValues>> sources;
    // Without values no source is built, so Take is never called and every column is added empty.
    if (includeValues) {
        for (Py_ssize_t i = 0; i < count && !PyErr_Occurred(); ++i) {
            OwnedPyObject column(PySequence_GetItem(columns, i));
            if (!column) break;
            sources.push_back(
                ColumnValues::From(ColumnData(column.get()), ColumnName(column.get())));
        }
        if (PyErr_Occurred()) return false;
    }
    EncodedColumns encoded(std::move(sources));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyErr_Occurred() || !transmitted) break;
        OwnedPyObject column(PySequence_GetItem(columns, i));
        if (!column) break;
        {
            std::string json;
            // The short-circuit keeps Take from running without values; Take returns false for a
            // column the encoder left, which is then sent as a null JSON pointer.
            const bool written = includeValues && encoded.Take(static_cast<std::size_t>(i), json);
            if (PyErr_Occurred()) break;  // text that cannot be sent
            Exchange exchange(target, "AddColumn");
            BuildAddColumnCommand(exchange, column.get(), includeValues, written ? &json : nullptr);
            SendChecked(exchange, timeout, transmitted);
        }
        // Progress counts columns: column 3 of 8 prints "37.50%", and the last one prints the
        // closing 100% line.
        if (progress) {
            const float percent = static_cast<float>(i + 1) / static_cast<float>(count) * 100.0f;
            PySys_WriteStdout("\t%.2f%%\r", static_cast<double>(percent));
            if (i + 1 == count) PySys_WriteStdout("\t100%%\t\t\t\t\n");
        }
    }
    return !PyErr_Occurred() && transmitted;
}

std::uint32_t UploadSliceRows() {
    std::uint32_t rows = kDefaultSliceRows;
    OwnedPyObject package(PyImport_ImportModule("raduviroda"));
    // Read from the package attribute _UPLOAD_SLICE_ROWS on each call. Only an int in
    // 1..UINT32_MAX is used; 0, -5 or 2**40 keep kDefaultSliceRows, and True, being an int, gives
    // 1.
    OwnedPyObject value(package ? PyObject_GetAttrString(package.get(), "_UPLOAD_SLICE_ROWS")
                                : nullptr);
    if (value && PyLong_Check(value.get())) {
        const long long given = PyLong_AsLongLong(value.get());
        if (given > 0 && given <= static_cast<long long>(UINT32_MAX)) {
            rows = static_cast<std::uint32_t>(given);
        }
    }
    // Clears errors from the import or the lookup: a missing setting is not an error.
    PyErr_Clear();
    return rows;
}

bool CanSendInSlices(PyObject* columns) {
    const Py_ssize_t count = PySequence_Size(columns);
    // An empty sequence or a failed size check means no slicing.
    if (count <= 0) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        OwnedPyObject column(PySequence_GetItem(columns, i));
        // Any column that is not a dict, or that has "meta-columns", sends the whole table as
        // whole columns.
        if (!column || !PyDict_Check(column.get()) ||
            PyDict_GetItemString(column.get(), "meta-columns") != nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool WriteColumnSlices(const Target& target, PyObject* columns, std::uint32_t rows,
                       std::uint32_t sliceRows, bool progress, bool& transmitted) {
    const Py_ssize_t count = PySequence_Size(columns);
    if (count < 0) return false;
    std::vector<OwnedPyObject> dicts;
    std::vector<std::string> names;
    std::vector<std::string> types;
    std::vector<std::unique_ptr<ColumnValues>> sources;
    // Names, types and value sources are gathered once; the column dicts are kept so that pieces
    // the encoder leaves can be sliced later.
    for (Py_ssize_t i = 0; i < count && !PyErr_Occurred(); ++i) {
        OwnedPyObject column(PySequence_GetItem(columns, i));
        if (!column) return false;
        names.push_back(ColumnName(column.get()));
        types.push_back(ColumnTypeName(column.get()));
        sources.push_back(ColumnValues::From(ColumnData(column.get()), names.back()));
        dicts.push_back(std::move(column));
    }
    if (PyErr_Occurred()) return false;
    // Slice by slice, every column of a slice before the next slice.
    std::vector<EncodedColumns::Piece> pieces;
    // Each step is at most the rows left, so the last slice is shorter and `begin` stops exactly
    // at `rows`, never wrapping in uint32. Example: 250 rows and slices of 100 give 0-100,
    // 100-200, 200-250.
    for (std::uint32_t begin = 0; begin < rows; begin += std::min(sliceRows, rows - begin)) {
        const std::uint32_t end = begin + std::min(sliceRows, rows - begin);
        for (std::size_t column = 0; column < dicts.size(); ++column) {
            pieces.push_back(EncodedColumns::Piece{column, begin, end});
        }
    }
    EncodedColumns encoded(std::move(sources), pieces);
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (PyErr_Occurred() || !transmitted) break;
        const EncodedColumns::Piece& piece = pieces[index];
        std::string json;
        const bool written = encoded.Take(index, json);
        if (PyErr_Occurred()) break;  // text that cannot be sent
        Exchange exchange(target, "WriteValuesToColumn");
        exchange.AddParam("StartIndex", static_cast<long>(piece.begin));
        exchange.AddParam("NameOfColumn", names[piece.column]);
        exchange.AddMessageId();
        exchange.AddParam("TypeOfColumn", types[piece.column]);
        if (written) {
            exchange.AddRawData(names[piece.column].c_str(), std::move(json));
        } else {
            // Left to the JSON encoder: the slice of the values as a sequence of their own.
            OwnedPyObject slice(PySequence_GetSlice(ColumnData(dicts[piece.column].get()),
                                                    static_cast<Py_ssize_t>(piece.begin),
                                                    static_cast<Py_ssize_t>(piece.end)));
            // A failed slice stops the loop with its error pending.
            if (!slice) break;
            exchange.AddData(names[piece.column].c_str(), slice.get());
        }
        // The timeout follows this slice's row count; the result is read through the pending error
        // and `transmitted` at the top of the loop.
        SendChecked(exchange, AddColumnTimeout(piece.end - piece.begin), transmitted);
        if (progress) {
            // Progress counts pieces, not rows: 6 pieces print about 16.67% after the first.
            const float percent =
                static_cast<float>(index + 1) / static_cast<float>(pieces.size()) * 100.0f;
            PySys_WriteStdout("\t%.2f%%\r", static_cast<double>(percent));
            if (index + 1 == pieces.size()) PySys_WriteStdout("\t100%%\t\t\t\t\n");
        }
    }
    return !PyErr_Occurred() && transmitted;
}

bool AddArrowColumn(const Target& target, const ArrowColumn& column, std::uint32_t rows,
                    std::string* json, bool& transmitted) {
    Exchange exchange(target, "AddColumn");
    exchange.AddParam("NameOfColumn", column.name);
    exchange.AddMessageId();
    exchange.AddParam("TypeOfColumn", column.typeName);
    // A null `json` adds the column empty; values are written later with WriteValuesToColumn. The
    // string is moved out, so the caller's copy is left unspecified.
    if (json != nullptr) exchange.AddRawData(column.name.c_str(), std::move(*json));
    return SendChecked(exchange, AddColumnTimeout(rows), transmitted);
}

bool AddArrowColumns(const Target& target, ArrowTableReader& reader, bool includeValues,
                     bool& transmitted) {
    std::vector<std::shared_ptr<ArrowBatch>> batches;
    std::uint32_t rows = 0;
    // Every batch is read into memory, since the row count is known only at the end; losses are
    // reported only when values are sent.
    while (auto batch = reader.Next()) {
        if (includeValues && !reader.WarnAboutLosses(*batch)) return false;
        rows += static_cast<std::uint32_t>(BatchRows(*batch));
        batches.push_back(std::move(batch));
    }
    if (PyErr_Occurred()) return false;
    const auto& columns = reader.Columns();
    std::vector<std::unique_ptr<ColumnValues>> sources;
    if (includeValues) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            sources.push_back(reader.Values(batches, c));
        }
    }
    EncodedColumns encoded(std::move(sources));
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (PyErr_Occurred() || !transmitted) break;
        std::string json;
        if (includeValues) encoded.Take(c, json);
        if (PyErr_Occurred()) break;
        // Each column's timeout uses the full row count, even when it is added empty.
        AddArrowColumn(target, columns[c], rows, includeValues ? &json : nullptr, transmitted);
    }
    return !PyErr_Occurred() && transmitted;
}

bool EndModifyTable(const Target& target, bool abort, bool& transmitted) {
    Exchange exchange(target, "EndModifyTable");
    exchange.AddMessageId();
    // Abort is sent only when true; a normal end has no Abort parameter. Ending uses
    // kLongOperationTimeoutMs.
    if (abort) exchange.AddParamBool("Abort", true);
    return SendChecked(exchange, kLongOperationTimeoutMs, transmitted);
}

}  // namespace raduviroda
