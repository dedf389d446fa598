#include "upload/transaction.h"

#include "upload/column_encoder.h"
#include "upload/column_model.h"

#include <memory>
#include <string>
#include <vector>

namespace raduviroda {

std::string NormaliseMode(const char* mode) {
    std::string text = mode != nullptr ? mode : "Auto";
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
    return text == "Replace" || text == "Merge" || text == "Append" ? text : "Auto";
}

std::string TableDescription(const char* description) {
    return description != nullptr && *description != '\0' ? description : "Python";
}

std::uint32_t AddColumnTimeout(std::uint32_t rows) {
    const float scaled = static_cast<float>(rows) / 500000.0f * 10000.0f;
    const auto timeout = static_cast<std::uint32_t>(scaled);
    return timeout < DefaultTimeoutMs() ? DefaultTimeoutMs() : timeout;
}

bool CheckUploadData(PyObject* data, std::uint32_t& rows) {
    if (!CountEntries(data, rows)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError,
                            "Could not determine the number of entries. (missing \"data\" key?)");
        }
        return false;
    }
    if (PyErr_Occurred()) return false;  // the first column's data has no length
    if (rows == 0) {
        PyErr_SetString(PyExc_SystemError, "Data is not a valid sequence.");
        return false;
    }
    if (!CheckColumnsConsistent(data)) {
        PyErr_SetString(PyExc_SystemError,
                        "Data entries are not consistent throughout the data. (i.e. columns don't "
                        "have the same length. Not every entry has 'name' and 'data')");
        return false;
    }
    return true;
}

namespace {

// Sends a prepared exchange and applies the standard success check to its reply.
bool SendChecked(Exchange& exchange, std::uint32_t timeoutMs, bool& transmitted) {
    if (PyErr_Occurred()) return false;
    if (!exchange.Send(timeoutMs)) {
        transmitted = false;
        return false;
    }
    CheckResponseSuccess(exchange.Reply());
    return !PyErr_Occurred();
}

}  // namespace

bool BeginModifyTable(const Target& target, long rows, const std::string& mode,
                      PyObject* showConfirmationDialog, const std::string& description,
                      bool& transmitted) {
    Exchange exchange(target, "BeginModifyTable");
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
    if (count < 0) return false;
    const std::uint32_t timeout = AddColumnTimeout(rows);
    // The values of every column the column encoder covers are written ahead, off the
    // interpreter where it can; the others go through the JSON encoder with their command.
    std::vector<std::unique_ptr<ColumnValues>> sources;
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
            const bool written = includeValues && encoded.Take(static_cast<std::size_t>(i), json);
            if (PyErr_Occurred()) break;  // text that cannot be sent
            Exchange exchange(target, "AddColumn");
            BuildAddColumnCommand(exchange, column.get(), includeValues,
                                  written ? &json : nullptr);
            SendChecked(exchange, timeout, transmitted);
        }
        if (progress) {
            const float percent = static_cast<float>(i + 1) / static_cast<float>(count) * 100.0f;
            PySys_WriteStdout("\t%.2f%%\r", static_cast<double>(percent));
            if (i + 1 == count) PySys_WriteStdout("\t100%%\t\t\t\t\n");
        }
    }
    return !PyErr_Occurred() && transmitted;
}

bool EndModifyTable(const Target& target, bool abort, bool& transmitted) {
    Exchange exchange(target, "EndModifyTable");
    exchange.AddMessageId();
    if (abort) exchange.AddParamBool("Abort", true);
    return SendChecked(exchange, kLongOperationTimeoutMs, transmitted);
}

}  // namespace raduviroda
