#include "commands/tables.h"

#include "channel/exchange.h"
#include "commands/table_reply.h"
#include "module/bridge.h"
#include "module/errors.h"
#include "module/prologue.h"
#include "module/worker_threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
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
// They send the same command as the module function and read the reply's text as it arrives.
// A reply that table_reply takes becomes ("arrays", rows, columns), each column a tuple
// (name, type, values, missing, unit):
//
//   "Float"   values: bytes of float64 (null: NaN)           missing: bytes of uint8 or None
//   "Bool"    values: bytes of uint8 (0 or 1)                missing: as above
//   "Date"    values: bytes of int64 in `unit` ("ns" or "us"; null: INT64_MIN)
//   "String"  values: list of str and None                   missing: None
//
// The bytes are a uint8 numpy array over the memory the column was read into (a bytearray when
// numpy is missing, or the column is empty); np.frombuffer takes either without a copy.
// `missing` is None when the column has no null. Any other reply is read as the module
// function reads it, and its result (or error) is that function's, as ("python", result).
//
// Declining: the reply's text is not kept, so a reply declined midway cannot be handed to
// json.loads afterwards. Its first kKeptBytes are kept, which is the whole of every error reply
// and small table; a larger reply that is declined (a 1DCurve column, say) is asked for again
// and read the ordinary way. These commands only read the application's state, so asking twice
// gives the caller what one ordinary exchange would have.

namespace {

namespace tr = table_reply;

constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

// The memory of one column's values, owned by a small Python object that numpy wraps through
// __array_interface__ (the limited API of 3.9 has no buffer protocol of its own to offer).
struct ColumnMemory {
    PyObject ob_base;
    char* data;
    Py_ssize_t size;
};

void ColumnMemoryDealloc(PyObject* self) {
    std::free(reinterpret_cast<ColumnMemory*>(self)->data);
    PyTypeObject* type = Py_TYPE(self);
    auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(self);
    Py_DECREF(type);
}

PyObject* ColumnMemoryInterface(PyObject* self, void*) {
    auto* memory = reinterpret_cast<ColumnMemory*>(self);
    return Py_BuildValue("{s:(n),s:s,s:(NO),s:i}", "shape", memory->size, "typestr", "|u1", "data",
                         PyLong_FromVoidPtr(memory->data), Py_False, "version", 3);
}

PyObject* ColumnMemoryType() {
    // Made once and kept: every column read afterwards is one of these.
    static PyObject* type = [] {
        static PyGetSetDef getset[] = {{const_cast<char*>("__array_interface__"),
                                        ColumnMemoryInterface, nullptr, nullptr, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(ColumnMemoryDealloc)},
                                      {Py_tp_getset, getset},
                                      {0, nullptr}};
        static PyType_Spec columnMemoryType = {"raduviroda._native.ColumnMemory",
                                               static_cast<int>(sizeof(ColumnMemory)), 0,
                                               Py_TPFLAGS_DEFAULT, slots};
        return PyType_FromSpec(&columnMemoryType);
    }();
    return type;
}

// The buffer's memory as a uint8 array (its base owns it), without a copy; null with an error
// set when that fails.
OwnedPyObject BytesOf(tr::Buffer& buffer) {
    PyObject* type = ColumnMemoryType();
    if (buffer.size() == 0 || type == nullptr) {
        PyErr_Clear();
        return OwnedPyObject(
            PyByteArray_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(buffer.size())));
    }
    OwnedPyObject numpy(PyImport_ImportModule("numpy"));
    if (!numpy) {
        PyErr_Clear();
        return OwnedPyObject(
            PyByteArray_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(buffer.size())));
    }
    OwnedPyObject owner(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0));
    if (!owner) return owner;
    auto* memory = reinterpret_cast<ColumnMemory*>(owner.get());
    memory->size = static_cast<Py_ssize_t>(buffer.size());
    memory->data = buffer.Release();
    return OwnedPyObject(PyObject_CallMethod(numpy.get(), "asarray", "O", owner.get()));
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

// The labels or text of a String column as a list of str and None; null with an error set.
OwnedPyObject TextList(const tr::Table& table, const tr::Column& column) {
    OwnedPyObject list(PyList_New(static_cast<Py_ssize_t>(column.texts.size())));
    if (!list) return list;
    for (std::size_t row = 0; row < column.texts.size(); ++row) {
        const tr::TextRef& text = column.texts[row];
        PyObject* item;
        if (text.null) {
            Py_INCREF(Py_None);
            item = Py_None;
        } else {
            item = PyUnicode_DecodeUTF8(table.strings.data() + text.offset,
                                        static_cast<Py_ssize_t>(text.length), "strict");
            if (item == nullptr) return OwnedPyObject();
        }
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(row), item);  // steals `item`
    }
    return list;
}

// The table as ("arrays", rows, columns); null without an error when a text is not valid after
// all (decline), null with an error when memory ran out.
OwnedPyObject ArraysOf(tr::Table& table) {
    OwnedPyObject columns(PyList_New(0));
    if (!columns) return OwnedPyObject();
    for (tr::Column& column : table.columns) {
        const char* unit = nullptr;
        if (column.kind == tr::ColumnKind::Date) {
            const bool nanoseconds = tr::DatesFitNanoseconds(column.lowest, column.highest);
            unit = nanoseconds ? "ns" : "us";
            auto* values = reinterpret_cast<std::int64_t*>(column.values.data());
            WithoutInterpreterLock(
                [&] { tr::ScaleDates(values, column.rows, nanoseconds ? 1000000000 : 1000000); });
        }
        OwnedPyObject name(PyUnicode_DecodeUTF8(
            column.name.data(), static_cast<Py_ssize_t>(column.name.size()), "strict"));
        OwnedPyObject values = column.kind == tr::ColumnKind::String ? TextList(table, column)
                                                                     : BytesOf(column.values);
        if (!name || !values) {
            // Text that is not UTF-8 after all: json.loads decides what it is.
            if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
            return OwnedPyObject();
        }
        OwnedPyObject missing(column.AnyNull() ? BytesOf(column.missing).Detach()
                                               : NewReference(Py_None));
        OwnedPyObject unitObject(unit != nullptr ? PyUnicode_FromString(unit)
                                                 : NewReference(Py_None));
        if (!missing || !unitObject) return OwnedPyObject();
        OwnedPyObject entry(Py_BuildValue("(OsOOO)", name.get(), KindName(column.kind),
                                          values.get(), missing.get(), unitObject.get()));
        if (!entry || PyList_Append(columns.get(), entry.get()) < 0) return OwnedPyObject();
    }
    return OwnedPyObject(
        Py_BuildValue("(snO)", "arrays", static_cast<Py_ssize_t>(table.rows), columns.get()));
}

// Takes a reply's payload from the connector in pieces and hands them to the table reader on a
// thread of its own: the connector's thread reads the socket while this one parses. A few
// pieces at most wait; when all are full the connector stops reading until one is free, so a
// reply of any size needs no more than these.
class PieceReader final : public OrvalithNetworkConnector::IPayloadPieces, public tr::PieceSource {
  public:
    static constexpr std::size_t kPieces = 4;
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

    PieceReader() = default;
    ~PieceReader() {
        for (Slot& slot : slots_) std::free(slot.memory);
    }
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // Memory for the pieces (each with room for the reader's guard); false without it.
    bool Allocate() {
        for (Slot& slot : slots_) {
            slot.memory = static_cast<char*>(std::malloc(kPieceBytes + 1));
            if (slot.memory == nullptr) return false;
        }
        return true;
    }

    // The connector's side (an I/O thread).
    bool HandleCommand(OrvalithNetworkConnector&, const orvalith::MessageOrigin&, const char*,
                       const char* payload) override {
        // A reply without a payload comes whole.
        std::lock_guard<std::mutex> lock(mutex_);
        whole_ = payload != nullptr ? payload : "";
        hasWhole_ = true;
        ended_ = true;
        changed_.notify_all();
        return true;
    }
    char* PieceBuffer(std::size_t& capacity, const std::function<void()>& resume) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[written_ % kPieces];
        if (slot.filled != 0) {
            resume_ = resume;
            return nullptr;
        }
        capacity = kPieceBytes;
        return slot.memory;
    }
    void PieceRead(std::size_t count, bool last) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[written_++ % kPieces];
        slot.memory[count] = '\0';
        slot.filled = count;
        if (last) ended_ = true;
        changed_.notify_all();
    }
    void PayloadCut() override {
        std::lock_guard<std::mutex> lock(mutex_);
        cut_ = ended_ = true;
        changed_.notify_all();
    }

    // The parser's side.
    bool Next(const char*& data, std::size_t& size) override {
        std::unique_lock<std::mutex> lock(mutex_);
        Slot& slot = slots_[handed_ % kPieces];
        // A slot handed out before is not free before it is released: filled stays set.
        changed_.wait(lock, [&] { return Ready(slot) || ended_ || over_; });
        if (cut_) return false;
        if (Ready(slot)) {
            ++handed_;
            data = slot.memory;
            size = slot.filled;
        } else if (hasWhole_ && !wholeTaken_ && !whole_.empty()) {
            wholeTaken_ = true;
            data = whole_.c_str();
            size = whole_.size();
        } else {
            return false;
        }
        Keep(data, size);
        return true;
    }

    void Release() override {
        std::function<void()> resume;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (read_ == handed_) {
                return;
            }
            slots_[read_++ % kPieces].filled = 0;
            resume = std::move(resume_);
            resume_ = nullptr;
        }
        changed_.notify_all();
        if (resume) resume();
    }

    // After a decline: takes the rest of the pieces, so that the connector completes the reply.
    void Drain() {
        const char* data;
        std::size_t size;
        while (Next(data, size)) Release();
    }

    // The send is over: no piece comes any more.
    void End() {
        std::lock_guard<std::mutex> lock(mutex_);
        over_ = true;
        changed_.notify_all();
    }

    // The reply's whole text when it was short enough to keep, else null.
    const std::string* KeptText() const { return keptWhole_ ? &kept_ : nullptr; }

  private:
    struct Slot {
        char* memory = nullptr;
        std::size_t filled = 0;
    };

    // The slot holds a piece not handed out yet: the ring has wrapped past the ones out.
    bool Ready(const Slot& slot) const { return slot.filled != 0 && handed_ < written_; }

    void Keep(const char* data, std::size_t size) {
        if (!keptWhole_) return;
        if (size > kKeptBytes - kept_.size()) {
            keptWhole_ = false;
            std::string().swap(kept_);
            return;
        }
        kept_.append(data, size);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[kPieces];
    std::size_t written_ = 0;  // pieces the connector filled
    std::size_t handed_ = 0;   // pieces handed to the parser
    std::size_t read_ = 0;     // pieces released again
    std::function<void()> resume_;
    std::string whole_;
    bool hasWhole_ = false;
    bool wholeTaken_ = false;
    bool ended_ = false;
    bool cut_ = false;
    bool over_ = false;
    std::string kept_;  // the parser's side
    bool keptWhole_ = true;
};

// How one reply was read: into `table`, or declined with its text kept (`kept`), or declined
// without it (ask again). `sent` false: the exchange failed, its error is set; true without a
// table or kept text also when there was no thread to read with and nothing was sent.
struct Reading {
    bool sent = false;
    bool decoded = false;
    std::string kept;
    bool haveKept = false;
    tr::Table table;
};

Reading ReadReply(Exchange& exchange, const tr::Request& request, std::uint32_t timeoutMs) {
    Reading reading;
    PieceReader reader;
    if (!reader.Allocate()) {
        PyErr_NoMemory();
        return reading;
    }
    bool decoded = false;
    std::thread parser;
    try {
        parser = std::thread([&] {
            decoded = tr::ReadTableReply(reader, request, reading.table, WorkerThreads());
            if (!decoded) reader.Drain();
        });
    } catch (const std::system_error&) {
        // Nothing to read it with as it arrives: nothing is sent, and the caller asks the
        // ordinary way.
        reading.sent = true;
        return reading;
    }
    reading.sent = exchange.SendToPieces(reader, timeoutMs);
    reader.End();
    if (parser.joinable()) WithoutInterpreterLock([&] { parser.join(); });
    reading.decoded = reading.sent && decoded;
    if (reading.sent && !decoded && reader.KeptText() != nullptr) {
        reading.kept = *reader.KeptText();
        reading.haveKept = true;
    }
    if (!reading.decoded) reading.table = tr::Table();
    return reading;
}

// ("python", result) for a result of the module function's path; null passes its error on.
PyObject* OrdinaryResult(PyObject* result) {
    if (result == nullptr) return nullptr;
    OwnedPyObject owned(result);
    return Py_BuildValue("(sO)", "python", owned.get());
}

// The reply as arrays; null with no error set when it must be read the ordinary way (then
// `exchange` holds its reply when its text was kept, or must be asked again: `again`).
OwnedPyObject ReadAsArrays(Exchange& exchange, const tr::Request& request, std::uint32_t timeoutMs,
                           bool& sent, bool& again) {
    Reading reading = ReadReply(exchange, request, timeoutMs);
    sent = reading.sent;
    again = false;
    if (!reading.sent) return OwnedPyObject();
    if (reading.decoded) {
        if (OwnedPyObject arrays = ArraysOf(reading.table)) return arrays;
        if (PyErr_Occurred()) return OwnedPyObject();
        again = true;
        return OwnedPyObject();
    }
    if (reading.haveKept) {
        exchange.AdoptReplyText(reading.kept);
    } else {
        again = true;
    }
    return OwnedPyObject();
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
    bool sent = false, again = false;
    OwnedPyObject arrays = ReadAsArrays(exchange, {tr::Target::kDataColumns, "GetDataResponse"},
                                        kLongOperationTimeoutMs, sent, again);
    if (arrays) return arrays.Detach();
    if (!sent || PyErr_Occurred()) return nullptr;
    if (again) {
        Exchange ordinary(ReadTarget(handle), "GetData");
        AddGetDataParams(ordinary, selectionName, limitToFocus);
        if (!ordinary.Send(kLongOperationTimeoutMs)) return nullptr;
        return OrdinaryResult(DataTableOf(ordinary.Reply()));
    }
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
    bool sent = false, again = false;
    OwnedPyObject arrays = ReadAsArrays(exchange, {tr::Target::kViewColumns, "Columns"},
                                        kLongOperationTimeoutMs, sent, again);
    if (arrays) return arrays.Detach();
    if (!sent || PyErr_Occurred()) return nullptr;
    if (again) {
        Exchange ordinary(ReadTarget(handle), "GetViewData");
        AddGetViewDataParams(ordinary, name);
        if (!ordinary.Send(kLongOperationTimeoutMs)) return nullptr;
        return OrdinaryResult(ViewDataOf(ordinary.Reply()));
    }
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
    bool sent = false, again = false;
    OwnedPyObject arrays =
        ReadAsArrays(exchange, {tr::Target::kClassification, ""}, 0, sent, again);
    if (arrays) return arrays.Detach();
    if (sent && PyErr_Occurred()) return nullptr;
    if (again) {
        Exchange ordinary(ReadTarget(handle), "GetClassification");
        ordinary.AddMessageId();
        ordinary.AddParam("ClassificationName", name);
        const bool replied = ordinary.Send();
        return OrdinaryResult(ClassificationOf(ordinary, replied));
    }
    return OrdinaryResult(ClassificationOf(exchange, sent));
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
