#include "commands/tables.h"

#include "channel/exchange.h"
#include "commands/table_reply.h"
#include "module/bridge.h"
#include "module/errors.h"
#include "module/prologue.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

namespace raduviroda {

namespace {

// The text format in which the read-back commands ask for dates.
constexpr char kDateTimeFormat[] = "%Y-%m-%d %H:%M:%S";

PyObject* NewReference(PyObject* object) {
    Py_INCREF(object);
    return object;
}

}  // namespace

namespace {

void AddGetDataParams(Exchange& exchange, const char* selectionName, PyObject* limitToFocus) {
    exchange.AddMessageId();
    exchange.AddParam("DateTimeFormat", std::string(kDateTimeFormat));
    exchange.AddParam("LimitToFocus", limitToFocus);
    exchange.AddParam("SelectionName", std::string(selectionName));
    exchange.SendEmptyThirdElement();
}

// get_data's result from the reply: its GetDataResponse list (new reference), or null with the
// error set.
PyObject* DataTableOf(PyObject* reply) {
    PyObject* data = FindData(reply);
    PyObject* table = data != nullptr ? PyDict_GetItemString(data, "GetDataResponse") : nullptr;
    if (table == nullptr || !PyList_Check(table)) {
        return RaiseUnreadableReply(reply, "Unable to parse response");
    }
    return NewReference(table);
}

void AddGetViewDataParams(Exchange& exchange, PyObject* name) {
    exchange.AddMessageId();
    exchange.AddParam("DateTimeFormat", std::string(kDateTimeFormat));
    exchange.AddParam("ViewName", name);
}

// get_view_data's result from the reply: its Data dict (new reference), or null with the error
// set.
PyObject* ViewDataOf(PyObject* reply) {
    PyObject* param = GetParam(reply);
    if (param == nullptr) return nullptr;
    PyObject* success = PyDict_GetItemString(param, "Success");
    if (success == nullptr) {
        PyErr_SetString(ErrorTypeAs(ErrorKind::InvalidReply, PyExc_RuntimeWarning),
                        "Invalid response received");
        return nullptr;
    }
    if (success == Py_True) {
        PyObject* data = GetData(reply);
        return data != nullptr ? NewReference(data) : nullptr;
    }
    if (PyObject* message = PyDict_GetItemString(param, "ErrorMessage")) {
        // the application's object as it is
        PyErr_SetObject(ErrorTypeAs(ErrorKind::CommandRefused, PyExc_RuntimeWarning), message);
    } else {
        PyErr_SetString(ErrorTypeAs(ErrorKind::CommandRefused, PyExc_RuntimeWarning),
                        "Response indicated error but no message was specified");
    }
    return nullptr;
}

// get_classification's result once the exchange is over (`replied`: Send's result): the list
// of labels (new reference), or null with the error set.
PyObject* ClassificationOf(const Exchange& exchange, bool replied) {
    if (exchange.Transmitted() && (!replied || exchange.Reply() == nullptr)) {
        // A Ctrl-C stays what it is; any other failed exchange gets this command's message.
        if (!PyErr_Occurred() || (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) &&
                                  !PendingErrorIs(ErrorKind::AuthenticationFailed))) {
            SetError(ErrorKind::InvalidReply, "Response could not be parsed properly.");
        }
        return nullptr;
    }
    if (!replied) return nullptr;

    PyObject* param = FindParam(exchange.Reply());
    PyObject* returnedName = param != nullptr ? PyDict_GetItemString(param, "Name") : nullptr;
    PyObject* data = FindData(exchange.Reply());
    if (data == nullptr || returnedName == nullptr) {
        SetError(ErrorKind::InvalidReply, "Unable to parse response: Invalid Response received");
        return nullptr;
    }
    PyObject* values = PyDict_GetItem(data, returnedName);
    if (values != nullptr && PyList_Check(values)) return NewReference(values);
    CheckResponseSuccess(exchange.Reply());
    if (!PyErr_Occurred()) {
        SetError(ErrorKind::InvalidReply,
                 "Unable to parse response: the classification has no list of values");
    }
    return nullptr;
}

}  // namespace

PyObject* GetData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "selectionName", "limitToFocus", nullptr};
    PyObject* handle = nullptr;
    const char* selectionName = nullptr;
    PyObject* limitToFocus = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OsO:get_data", keywords, &handle, &selectionName,
                                 &limitToFocus)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetData");
    AddGetDataParams(exchange, selectionName, limitToFocus);
    if (!exchange.Send(kLongOperationTimeoutMs)) return nullptr;
    return DataTableOf(exchange.Reply());
}

PyObject* GetViewData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_view_data", keywords, &handle, &name)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetViewData");
    AddGetViewDataParams(exchange, name);
    if (!exchange.Send(kLongOperationTimeoutMs)) return nullptr;
    return ViewDataOf(exchange.Reply());
}

PyObject* GetClassification(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_classification", keywords, &handle, &name)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetClassification");
    exchange.AddMessageId();
    exchange.AddParam("ClassificationName", name);
    const bool replied = exchange.Send();
    return ClassificationOf(exchange, replied);
}

// The _native readers ---------------------------------------------------------------------------
//
// They send the same command as the module function and keep the reply's text. A reply that
// table_reply takes becomes ("arrays", rows, columns), each column a tuple
// (name, type, values, missing, unit):
//
//   "Float"   values: bytearray of float64 (null: NaN)       missing: bytearray of uint8 or None
//   "Bool"    values: bytearray of uint8 (0 or 1)            missing: as above
//   "Date"    values: bytearray of int64 in `unit` ("ns" or "us"; null: INT64_MIN)
//   "String"  values: list of str and None                   missing: None
//
// `missing` is None when the column has no null. Any other reply is parsed as the module
// function parses it, and its result (or error) is that function's, as ("python", result).

namespace {

namespace tr = table_reply;

// Rows converted by one piece of work, so that one long column spreads over the threads too.
constexpr std::size_t kRowsPerPiece = std::size_t{1} << 18;

struct ColumnOutput {
    OwnedPyObject values;
    OwnedPyObject missing;
    char* valueBytes = nullptr;
    std::uint8_t* missingBytes = nullptr;
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
};

struct Piece {
    std::size_t column;
    std::size_t first;
    std::size_t last;
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
};

OwnedPyObject NewByteArray(std::size_t size, char*& bytes) {
    OwnedPyObject array(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    bytes = array ? PyByteArray_AsString(array.get()) : nullptr;
    return array;
}

const char* KindName(tr::ColumnKind kind) {
    switch (kind) {
        case tr::ColumnKind::Float:
            return "Float";
        case tr::ColumnKind::String:
            return "String";
        case tr::ColumnKind::Bool:
            return "Bool";
        case tr::ColumnKind::Date:
            return "Date";
    }
    return "";
}

bool ConvertPiece(const std::string& text, const tr::Table& table, std::vector<ColumnOutput>& out,
                  Piece& piece) {
    const tr::Column& column = table.columns[piece.column];
    ColumnOutput& output = out[piece.column];
    const tr::Token* tokens = column.values.data();
    switch (column.kind) {
        case tr::ColumnKind::Float:
            return tr::ConvertFloats(text.c_str(), tokens, piece.first, piece.last,
                                     reinterpret_cast<double*>(output.valueBytes),
                                     output.missingBytes);
        case tr::ColumnKind::Bool:
            return tr::ConvertBools(tokens, piece.first, piece.last,
                                    reinterpret_cast<std::uint8_t*>(output.valueBytes),
                                    output.missingBytes);
        case tr::ColumnKind::Date:
            return tr::ConvertDates(table.strings.get(), tokens, piece.first, piece.last,
                                    reinterpret_cast<std::int64_t*>(output.valueBytes),
                                    output.missingBytes, piece.lowest, piece.highest);
        case tr::ColumnKind::String:
            return true;
    }
    return false;
}

// The labels or text of a String column as a list of str and None; null with an error set.
OwnedPyObject TextList(const tr::Table& table, const tr::Column& column) {
    OwnedPyObject list(PyList_New(static_cast<Py_ssize_t>(column.values.size())));
    if (!list) return list;
    for (std::size_t row = 0; row < column.values.size(); ++row) {
        const tr::Token& token = column.values[row];
        PyObject* item;
        if (token.kind == tr::Token::kNull) {
            Py_INCREF(Py_None);
            item = Py_None;
        } else {
            item = PyUnicode_DecodeUTF8(table.strings.get() + token.offset,
                                        static_cast<Py_ssize_t>(token.length), "strict");
            if (item == nullptr) return OwnedPyObject();
        }
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(row), item);  // steals `item`
    }
    return list;
}

// The decoded table as ("arrays", rows, columns); null without an error when table_reply
// declines the reply, null with an error when memory ran out.
OwnedPyObject DecodeReply(const std::string& text, const tr::Request& request) {
    tr::Table table;
    const bool scanned =
        WithoutInterpreterLock([&] { return tr::ScanTableReply(text, request, table); });
    if (!scanned) return OwnedPyObject();

    const std::size_t rows = table.rows;
    std::vector<ColumnOutput> outputs(table.columns.size());
    std::vector<Piece> pieces;
    std::size_t convertedValues = 0;
    for (std::size_t index = 0; index < table.columns.size(); ++index) {
        const tr::Column& column = table.columns[index];
        ColumnOutput& output = outputs[index];
        if (column.kind == tr::ColumnKind::String) continue;
        const std::size_t width = column.kind == tr::ColumnKind::Bool ? 1 : 8;
        output.values = NewByteArray(rows * width, output.valueBytes);
        if (!output.values) return OwnedPyObject();
        if (column.anyNull) {
            char* bytes = nullptr;
            output.missing = NewByteArray(rows, bytes);
            if (!output.missing) return OwnedPyObject();
            output.missingBytes = reinterpret_cast<std::uint8_t*>(bytes);
        }
        convertedValues += rows;
        for (std::size_t first = 0; first < rows; first += kRowsPerPiece) {
            pieces.push_back(Piece{index, first, std::min(rows, first + kRowsPerPiece)});
        }
    }

    // Numbers, flags and dates on worker threads (they touch only the buffers above, which
    // nobody else sees yet), while this thread makes the text columns' str objects.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i = next++; i < pieces.size() && !failed; i = next++) {
            if (!ConvertPiece(text, table, outputs, pieces[i])) failed = true;
        }
    };
    std::vector<std::thread> workers;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // A small table is converted before a thread would have started.
    const std::size_t wanted = pieces.size() > 1 && convertedValues >= kRowsPerPiece
                                   ? std::min<std::size_t>(cores, pieces.size()) - 1
                                   : 0;
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // this thread does the rest
        }
    }
    std::vector<OwnedPyObject> texts(table.columns.size());
    bool textFailed = false;
    for (std::size_t index = 0; index < table.columns.size() && !textFailed; ++index) {
        if (table.columns[index].kind != tr::ColumnKind::String) continue;
        texts[index] = TextList(table, table.columns[index]);
        textFailed = !texts[index];
    }
    WithoutInterpreterLock([&] {
        work();
        for (std::thread& worker : workers) worker.join();
    });
    if (textFailed) {
        // Text that is not UTF-8 after all: json.loads decides what it is.
        if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
        return OwnedPyObject();
    }
    if (failed) return OwnedPyObject();

    for (const Piece& piece : pieces) {
        ColumnOutput& output = outputs[piece.column];
        output.lowest = std::min(output.lowest, piece.lowest);
        output.highest = std::max(output.highest, piece.highest);
    }
    OwnedPyObject columns(PyList_New(0));
    if (!columns) return OwnedPyObject();
    for (std::size_t index = 0; index < table.columns.size(); ++index) {
        const tr::Column& column = table.columns[index];
        ColumnOutput& output = outputs[index];
        const char* unit = nullptr;
        if (column.kind == tr::ColumnKind::Date) {
            const bool nanoseconds = tr::DatesFitNanoseconds(output.lowest, output.highest);
            unit = nanoseconds ? "ns" : "us";
            auto* values = reinterpret_cast<std::int64_t*>(output.valueBytes);
            WithoutInterpreterLock(
                [&] { tr::ScaleDates(values, rows, nanoseconds ? 1000000000 : 1000000); });
        }
        OwnedPyObject name(PyUnicode_DecodeUTF8(
            column.name.data(), static_cast<Py_ssize_t>(column.name.size()), "strict"));
        if (!name) {
            if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
            return OwnedPyObject();
        }
        PyObject* values =
            column.kind == tr::ColumnKind::String ? texts[index].get() : output.values.get();
        PyObject* missing = output.missing ? output.missing.get() : Py_None;
        OwnedPyObject unitObject(unit != nullptr ? PyUnicode_FromString(unit)
                                                 : NewReference(Py_None));
        OwnedPyObject entry(unitObject ? Py_BuildValue("(OsOOO)", name.get(), KindName(column.kind),
                                                       values, missing, unitObject.get())
                                       : nullptr);
        if (!entry || PyList_Append(columns.get(), entry.get()) < 0) return OwnedPyObject();
    }
    return OwnedPyObject(
        Py_BuildValue("(snO)", "arrays", static_cast<Py_ssize_t>(rows), columns.get()));
}

// ("python", result) for a result of the module function's path; null passes its error on.
PyObject* OrdinaryResult(PyObject* result) {
    if (result == nullptr) return nullptr;
    OwnedPyObject owned(result);
    return Py_BuildValue("(sO)", "python", owned.get());
}

}  // namespace

PyObject* NativeGetData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "selectionName", "limitToFocus", nullptr};
    PyObject* handle = nullptr;
    const char* selectionName = nullptr;
    PyObject* limitToFocus = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OsO:get_data", keywords, &handle, &selectionName,
                                 &limitToFocus)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetData");
    AddGetDataParams(exchange, selectionName, limitToFocus);
    std::string text;
    if (!exchange.SendKeepingText(text, kLongOperationTimeoutMs)) return nullptr;
    if (OwnedPyObject decoded = DecodeReply(text, {tr::Target::kDataColumns, "GetDataResponse"})) {
        return decoded.Detach();
    }
    if (PyErr_Occurred()) return nullptr;
    exchange.AdoptReplyText(text);
    return OrdinaryResult(DataTableOf(exchange.Reply()));
}

PyObject* NativeGetViewData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_view_data", keywords, &handle, &name)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetViewData");
    AddGetViewDataParams(exchange, name);
    std::string text;
    if (!exchange.SendKeepingText(text, kLongOperationTimeoutMs)) return nullptr;
    if (OwnedPyObject decoded = DecodeReply(text, {tr::Target::kViewColumns, "Columns"})) {
        return decoded.Detach();
    }
    if (PyErr_Occurred()) return nullptr;
    exchange.AdoptReplyText(text);
    return OrdinaryResult(ViewDataOf(exchange.Reply()));
}

PyObject* NativeGetClassification(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "name", nullptr};
    PyObject* handle = nullptr;
    PyObject* name = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OO:get_classification", keywords, &handle, &name)) {
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetClassification");
    exchange.AddMessageId();
    exchange.AddParam("ClassificationName", name);
    std::string text;
    const bool replied = exchange.SendKeepingText(text);
    if (replied) {
        if (OwnedPyObject decoded = DecodeReply(text, {tr::Target::kClassification, ""})) {
            return decoded.Detach();
        }
        if (PyErr_Occurred()) return nullptr;
        exchange.AdoptReplyText(text);
    }
    return OrdinaryResult(ClassificationOf(exchange, replied));
}

PyObject* LoadDemoData(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"dataset", nullptr};
    const char* dataset = "openpv_sampled";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s:load_demo_data", KeywordList(keywords),
                                     &dataset)) {
        SetError(ErrorKind::InvalidArgument, "unable to parse arguments for load_demo_data");
        return nullptr;
    }
    InterpreterLockGuard lock;
    OwnedPyObject module(PyImport_ImportModule("raduviroda.OrvPy"));
    if (!module) return nullptr;
    OwnedPyObject handleClass(PyObject_GetAttrString(module.get(), "OrvPy"));
    if (!handleClass) return nullptr;
    OwnedPyObject method(PyObject_GetAttrString(handleClass.get(), "_vov_load_demo_data"));
    if (!method) return nullptr;
    return PyObject_CallFunction(method.get(), "s", dataset);
}

}  // namespace raduviroda
