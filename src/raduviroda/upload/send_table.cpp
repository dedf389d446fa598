/*
 * Implements send_data and encode_values. send_data reads the target from the handle, then sends
 * an Arrow source through SendArrowData and any other table, after CheckUploadData, as whole
 * columns through AddColumns or, when large, as empty columns followed by WriteColumnSlices. Every
 * path opens the transaction with BeginModifyTable, passes one `transmitted` flag through each
 * send, stops at the first pending Python error or failed send, and closes with FinishTransaction,
 * which ends or aborts; only a clean run is logged. encode_values runs the column encoder alone
 * and returns its JSON bytes.
 */
#include "upload/send_table.h"

#include "module/bridge.h"
#include "module/errors.h"
#include "module/prologue.h"
#include "upload/arrow_table.h"
#include "upload/column_encoder.h"
#include "upload/column_model.h"
#include "upload/transaction.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace raduviroda {

namespace {

using Clock = std::chrono::steady_clock;

// What a finished upload tells the package's logger: its size and how long it took.
void LogUpload(const Target& target, long long rows, std::size_t columns, Clock::time_point started,
               std::uint64_t bytesBefore) {
    // The size is the growth of BytesSentOnThisThread since bytesBefore, in decimal megabytes with
    // one digit; 2,345,678 bytes prints "2.3 MB".
    char size[32];
    std::snprintf(size, sizeof size, "%.1f MB",
                  static_cast<double>(BytesSentOnThisThread() - bytesBefore) / 1e6);
    LogEvent("sent " + std::to_string(rows) + " rows x " + std::to_string(columns) + " columns (" +
             size + " of JSON) to Orvalith at " + target.address + ":" +
             std::to_string(target.port) + " in " +
             SecondsText(std::chrono::duration<double>(Clock::now() - started).count()));
}

// The carriage return makes each call overwrite the same console line; done 3 of 8 prints
// "37.50%". Once done reaches all, a closing 100% line ends with a newline. Callers pass a
// non-zero `all`: a column count already checked non-empty, or a row count already checked
// positive.
void WriteProgress(double done, double all) {
    PySys_WriteStdout("\t%.2f%%\r", done / all * 100.0);
    if (done >= all) PySys_WriteStdout("\t100%%\t\t\t\t\n");
}

// The values of `batch` (row `firstRow` of the table onwards), one WriteValuesToColumn per
// column and slice of at most `sliceRows` rows.
bool WriteArrowBatch(const Target& target, const ArrowTableReader& reader,
                     const std::shared_ptr<ArrowBatch>& batch, std::int64_t firstRow,
                     std::uint32_t sliceRows, bool& transmitted) {
    // One value source per column, each built over this single batch with firstRow as its offset
    // into the table.
    const auto& columns = reader.Columns();
    const auto rows = static_cast<std::size_t>(BatchRows(*batch));
    std::vector<std::unique_ptr<ColumnValues>> sources;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        sources.push_back(reader.Values({batch}, c, firstRow));
    }
    std::vector<EncodedColumns::Piece> pieces;
    // Pieces are ordered slice by slice, every column of a slice before the next slice. With 250
    // rows, sliceRows 100 and 2 columns: (c0,0,100), (c1,0,100), (c0,100,200), (c1,100,200),
    // (c0,200,250), (c1,200,250).
    for (std::size_t begin = 0; begin < rows; begin += sliceRows) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            pieces.push_back(
                EncodedColumns::Piece{c, begin, std::min<std::size_t>(rows, begin + sliceRows)});
        }
    }
    // Take(index) later yields the JSON of the piece at that index in `pieces`.
    EncodedColumns encoded(std::move(sources), pieces);
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        // A refused command leaves a pending error and a failed send clears `transmitted`; either
        // one stops encoding and sending further pieces.
        if (PyErr_Occurred() || !transmitted) break;
        std::string json;
        encoded.Take(index, json);
        if (PyErr_Occurred()) break;
        const ArrowColumn& column = columns[pieces[index].column];
        Exchange exchange(target, "WriteValuesToColumn");
        // StartIndex is the row within the whole table: a batch starting at row 1000 and a piece
        // beginning at 100 write from row 1100.
        exchange.AddParam("StartIndex",
                          static_cast<long>(firstRow) + static_cast<long>(pieces[index].begin));
        exchange.AddParam("NameOfColumn", column.name);
        exchange.AddMessageId();
        exchange.AddParam("TypeOfColumn", column.typeName);
        exchange.AddRawData(column.name.c_str(), std::move(json));
        // The timeout grows with the piece's own row count, not with the table's.
        SendChecked(
            exchange,
            AddColumnTimeout(static_cast<std::uint32_t>(pieces[index].end - pieces[index].begin)),
            transmitted);
    }
    // The caller ignores this result and reads the same pending error and `transmitted` flag
    // directly.
    return !PyErr_Occurred() && transmitted;
}

// Whether `source` asks to go batch by batch whatever its length: the package's stream of a
// temporary file, which exists so that the table is never whole in memory.
bool AsksForBatches(PyObject* source) {
    // A missing attribute gives null plus an AttributeError. Comparing with 1 treats an IsTrue
    // failure (-1) as no.
    OwnedPyObject value(PyObject_GetAttrString(source, "_raduviroda_batch_by_batch"));
    const bool asks = value && PyObject_IsTrue(value.get()) == 1;
    // Clears any error from the lookup or the truth test, so that only a true attribute counts.
    PyErr_Clear();
    return asks;
}

// send_data of an object read through its __arrow_c_stream__ (see arrow_table.h). A table of
// at most a slice of rows goes as whole columns; a larger one (whose row count its object
// tells), or one that asks for it, as empty columns, then batch by batch, so that neither its
// JSON nor, for a reader, its batches exist at once.
PyObject* SendArrowData(const Target& target, PyObject* source, const std::string& mode,
                        PyObject* showConfirmationDialog, const std::string& description) {
    // The clock and the byte counter start before the reader opens, so the log covers the whole
    // call.
    const auto started = Clock::now();
    const std::uint64_t bytesBefore = BytesSentOnThisThread();
    ArrowTableReader reader;
    if (!reader.Open(source)) return nullptr;
    const auto& columns = reader.Columns();
    if (columns.empty()) {
        SetError(ErrorKind::InvalidValue, "nothing to send: the table has no columns");
        return nullptr;
    }
    const std::uint32_t sliceRows = UploadSliceRows();
    // streamed needs a told count above one slice, or a positive count together with the
    // attribute. Example: with sliceRows 100000, told 250000 streams; told 50000 without the
    // attribute is read whole. A count of zero or less never streams, so the batches are then read
    // in full to count the rows.
    const long long told = ArrowTableReader::RowCountOf(source);
    const bool streamed =
        told > static_cast<long long>(sliceRows) || (told > 0 && AsksForBatches(source));
    std::vector<std::shared_ptr<ArrowBatch>> batches;
    long long rows = told;
    if (!streamed) {
        rows = 0;
        // The non-streamed path keeps every batch in memory; its row count is the sum of their
        // lengths, not the told count.
        while (auto batch = reader.Next()) {
            if (!reader.WarnAboutLosses(*batch)) return nullptr;
            rows += BatchRows(*batch);
            batches.push_back(std::move(batch));
        }
        // A null batch ends the loop; a pending error tells a failed read apart from the end of
        // the stream.
        if (PyErr_Occurred()) return nullptr;
    }
    if (rows <= 0) {
        SetError(ErrorKind::InvalidValue, "nothing to send: the table has no rows");
        return nullptr;
    }
    // 0x7FFFFFFF (2147483647) is the cap, checked before `rows` is narrowed to uint32 here and to
    // long in BeginModifyTable.
    if (rows > 0x7FFFFFFF) {
        PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                     "the table has %lld rows; Orvalith takes at most %d", rows, 0x7FFFFFFF);
        return nullptr;
    }
    const auto rowCount = static_cast<std::uint32_t>(rows);

    bool transmitted = true;
    // The begin command declares the row count before any column is sent. A failed begin leaves
    // `begun` false with an error pending or `transmitted` cleared, so neither branch below runs.
    const bool begun = BeginModifyTable(target, static_cast<long>(rows), mode,
                                        showConfirmationDialog, description, transmitted);
    PySys_WriteStdout("\t0%%\r");
    // Whole columns with values are sent only for a table read in full that fits one slice. A
    // table read in full but longer than a slice (its told count was zero or less) takes the other
    // branch, replaying the stored batches.
    if (begun && !streamed && rowCount <= sliceRows) {
        std::vector<std::unique_ptr<ColumnValues>> sources;
        for (std::size_t c = 0; c < columns.size(); ++c)
            sources.push_back(reader.Values(batches, c));
        EncodedColumns encoded(std::move(sources));
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (PyErr_Occurred() || !transmitted) break;
            std::string json;
            encoded.Take(c, json);
            if (PyErr_Occurred()) break;
            // AddArrowColumn consumes the JSON string into the AddColumn command.
            AddArrowColumn(target, columns[c], rowCount, &json, transmitted);
            WriteProgress(static_cast<double>(c + 1), static_cast<double>(columns.size()));
        }
    } else if (begun) {
        // Every column is first added empty; a refused or failed column stops the rest.
        for (const auto& column : columns) {
            if (!AddArrowColumn(target, column, rowCount, nullptr, transmitted)) break;
        }
        long long sent = 0;
        std::size_t next = 0;
        while (!PyErr_Occurred() && transmitted) {
            std::shared_ptr<ArrowBatch> batch =
                streamed ? reader.Next() : (next < batches.size() ? batches[next++] : nullptr);
            if (!batch) break;
            if (streamed && !reader.WarnAboutLosses(*batch)) break;
            // Rows beyond the declared count are refused before they are sent. Example: told 1000,
            // sent 900, next batch 200 gives 1100 > 1000. The pending error makes
            // FinishTransaction abort the transaction.
            if (sent + BatchRows(*batch) > rows) {
                PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                             "the Arrow stream holds more rows than the %lld "
                             "its object tells; nothing of the table was kept",
                             rows);
                break;
            }
            // `sent` is the table row at which this batch starts.
            WriteArrowBatch(target, reader, batch, sent, sliceRows, transmitted);
            sent += BatchRows(*batch);
            WriteProgress(static_cast<double>(sent), static_cast<double>(rows));
        }
        // A stream that ends short of the declared count also raises, and the transaction is
        // aborted.
        if (!PyErr_Occurred() && transmitted && sent != rows) {
            PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                         "the Arrow stream holds %lld rows, not the %lld its "
                         "object tells; nothing of the table was kept",
                         sent, rows);
        }
    }
    // Ends the transaction normally when nothing failed, or aborts it after a refusal; the first
    // error stays the one returned.
    FinishTransaction(target, begun, transmitted);
    if (PyErr_Occurred()) return nullptr;
    LogUpload(target, rows, columns.size(), started, bytesBefore);
    PrintApiVideoHint();
    Py_RETURN_NONE;
}

}  // namespace

PyObject* SendData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {
        "object", "data", "mode", "showConfirmationDialogFlag", "tableDescription", nullptr};
    PyObject* handle = nullptr;
    PyObject* data = nullptr;
    const char* mode = nullptr;
    PyObject* showConfirmationDialog = nullptr;
    const char* description = nullptr;
    // A failed parse does not return here: its error is cleared so that the handle and table
    // checks below report first.
    const bool parsed =
        PyArg_ParseTupleAndKeywords(args, kwargs, "OO|sOs:send_data", KeywordList(keywords),
                                    &handle, &data, &mode, &showConfirmationDialog, &description);
    PyErr_Clear();
    if (!IsValidHandle(handle)) {
        SetError(ErrorKind::InvalidHandle, kInvalidHandle);
        return nullptr;
    }
    // The checks of the table run even when the arguments did not parse, and their messages
    // say more than the parse message would.
    const Target target = ReadTarget(handle);
    if (PyErr_Occurred()) return nullptr;
    // Only a fully parsed call is checked for an Arrow source; every other call goes through the
    // column-list checks.
    if (parsed && ArrowTableReader::IsArrowSource(data)) {
        return SendArrowData(target, data, NormaliseMode(mode), showConfirmationDialog,
                             TableDescription(description));
    }
    // CheckUploadData sets `rows` from the data and raises for a table with no rows or with
    // inconsistent columns.
    std::uint32_t rows = 0;
    if (!CheckUploadData(data, rows)) return nullptr;
    if (!parsed) {
        // Arguments that only this parser rejects (a mode that is not text, say) keep the parse
        // message; others (an unknown keyword) get the interpreter's own, which says what is
        // wrong.
        PyObject* ignored[5];
        // A second parse takes every optional argument as any object. If it succeeds, the first
        // failure was a type this parser rejects, so the generic message is set; if it fails, the
        // interpreter's own error is left pending.
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:send_data", KeywordList(keywords),
                                        &ignored[0], &ignored[1], &ignored[2], &ignored[3],
                                        &ignored[4])) {
            SetError(ErrorKind::InvalidArgument, kCouldNotParseParameters);
        }
        return nullptr;
    }

    // Unlike the Arrow path, timing starts only after the checks.
    const auto started = Clock::now();
    const std::uint64_t bytesBefore = BytesSentOnThisThread();
    const std::uint32_t sliceRows = UploadSliceRows();
    bool transmitted = true;
    const bool begun =
        BeginModifyTable(target, static_cast<long>(rows), NormaliseMode(mode),
                         showConfirmationDialog, TableDescription(description), transmitted);
    // A null result leaves an error pending, so neither branch runs, and FinishTransaction aborts
    // a begun transaction.
    OwnedPyObject columns = AsColumnList(data);
    PySys_WriteStdout("\t0%%\r");
    // Slicing needs more rows than one slice and CanSendInSlices: every column a dict without
    // "meta-columns". Anything else goes as whole columns.
    if (begun && columns && rows > sliceRows && CanSendInSlices(columns.get())) {
        // A large table: its columns empty first, then their values slice by slice, so that
        // the JSON of the whole table never exists at once.
        if (AddColumns(target, columns.get(), rows, false, false, transmitted)) {
            WriteColumnSlices(target, columns.get(), rows, sliceRows, true, transmitted);
        }
    } else if (begun && columns) {
        // Whole columns carry their values and print progress per column.
        AddColumns(target, columns.get(), rows, true, true, transmitted);
    }

    FinishTransaction(target, begun, transmitted);
    if (PyErr_Occurred()) return nullptr;
    // The logged column count is 0 when no column list could be made.
    LogUpload(target, rows, columns ? static_cast<std::size_t>(PySequence_Size(columns.get())) : 0,
              started, bytesBefore);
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
    // A null source with no pending error means the encoder leaves this column to the JSON
    // encoder; the caller gets None.
    auto source = ColumnValues::From(data, column);
    if (PyErr_Occurred()) return nullptr;
    if (!source) Py_RETURN_NONE;
    std::string json;
    // Reserves an estimated 26 bytes per value plus 2, so that most columns are written without
    // reallocating.
    json.reserve(source->Length() * 26 + 2);
    bool written = false;
    // The interpreter lock is released only for a source that does not need the interpreter while
    // writing.
    if (source->NeedsInterpreter()) {
        written = source->Write(0, source->Length(), json);
    } else {
        WithoutInterpreterLock([&] { written = source->Write(0, source->Length(), json); });
    }
    if (PyErr_Occurred()) return nullptr;
    // Write returning false also means the encoder declined the values, which again yields None.
    if (!written) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
}

}  // namespace raduviroda
