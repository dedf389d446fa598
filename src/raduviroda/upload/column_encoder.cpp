/*
 * Turns a column's values into JSON text without building a Python object per value.
 * ColumnValues::From picks a reader for a list, an exact numpy ndarray or an object with
 * __arrow_c_array__. EncodedColumns writes a table's pieces ahead of their sending: array readers
 * read raw memory and run on the shared worker pool in blocks of rows, and list readers touch
 * Python objects, so Take writes them itself. Each block's text lands in its piece's slot, and
 * Take joins the parts when it asks for that piece. Pieces must be taken in order, since taken_
 * bounds how far the workers may run ahead.
 */
#include "upload/column_encoder.h"

#include "module/errors.h"
#include "upload/arrow_table.h"
#include "upload/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace raduviroda {

namespace {

// ---- numpy arrays ----------------------------------------------------------------------------

enum class Element { Float64, Float32, Signed, Unsigned, Bool, Datetime };

// A one-dimensional numpy array read through its __array_interface__: a pointer, a stride and
// an element type. The array is kept alive by the reference held here.
class ArrayValues final : public ColumnValues {
  public:
    // `data` points at row 0 and Put reads row i at data_ + i * stride_, so any byte step works, a
    // negative one included. `size` picks the integer width, and the two tick fields turn
    // datetime64 units into seconds.
    ArrayValues(OwnedPyObject array, const char* data, std::ptrdiff_t stride, std::size_t length,
                Element element, int size, std::int64_t ticksPerSecond, std::int64_t secondsPerTick)
        : ColumnValues(length),
          array_(std::move(array)),
          data_(data),
          stride_(stride),
          element_(element),
          size_(size),
          ticksPerSecond_(ticksPerSecond),
          secondsPerTick_(secondsPerTick) {}

    // Write reads only the array's buffer, so EncodedColumns runs it on worker threads with the
    // interpreter lock released.
    bool NeedsInterpreter() const override { return false; }

    // Values a block at a time, each written at a cursor into a scratch buffer, the block then
    // appended: no per-value bookkeeping of the string.
    bool Write(std::size_t begin, std::size_t end, std::string& out) const override {
        // The buffer holds 1024 values of at most kMaxValueText characters each, plus a comma each
        // and kValueSlack spare. It is allocated once per Write and reused for every block.
        constexpr std::size_t kBlock = 1024;
        std::vector<char> scratch(kBlock * (kMaxValueText + 1) + kValueSlack);
        out.push_back('[');
        for (std::size_t block = begin; block < end; block += kBlock) {
            const std::size_t stop = std::min(end, block + kBlock);
            char* cursor = scratch.data();
            for (std::size_t i = block; i < stop; ++i) {
                // Only the first value of the whole range goes without a comma, so each block
                // after the first starts with one and the appended blocks read as one array.
                if (i != begin) *cursor++ = ',';
                cursor = Put(cursor, data_ + static_cast<std::ptrdiff_t>(i) * stride_);
                // A date out of range stops the whole Write, and the piece is then left to the
                // JSON encoder.
                if (cursor == nullptr) return false;
            }
            out.append(scratch.data(), static_cast<std::size_t>(cursor - scratch.data()));
        }
        out.push_back(']');
        return true;
    }

  private:
    // One value's text at `cursor`; the cursor after it, or null for a date the text cannot
    // hold.
    char* Put(char* cursor, const char* at) const {
        switch (element_) {
            case Element::Float64:
                return PutDouble(cursor, Load<double>(at));
            case Element::Float32:
                return PutDouble(cursor, static_cast<double>(Load<float>(at)));
            case Element::Signed:
                // Integers are written exactly in decimal, after LoadSigned or LoadUnsigned has
                // widened them to 64 bits.
                return std::to_chars(cursor, cursor + kMaxValueText, LoadSigned(at)).ptr;
            case Element::Unsigned:
                return std::to_chars(cursor, cursor + kMaxValueText, LoadUnsigned(at)).ptr;
            case Element::Bool:
                // Any nonzero byte counts as true, not only 1.
                if (*at != 0) {
                    std::memcpy(cursor, "true", 4);
                    return cursor + 4;
                }
                std::memcpy(cursor, "false", 5);
                return cursor + 5;
            case Element::Datetime: {
                const auto ticks = Load<std::int64_t>(at);
                if (ticks == std::numeric_limits<std::int64_t>::min()) {  // NaT
                    std::memcpy(cursor, "null", 4);
                    return cursor + 4;
                }
                // Units of a second or finer (s, ms, us, ns) are divided down to whole seconds.
                // For example, 1,500,000,000 ticks with ticksPerSecond 1e9 give second 1.
                if (secondsPerTick_ == 1)
                    return PutDate(cursor, FloorDivide(ticks, ticksPerSecond_));
                // Coarser units (D, h, m) are multiplied up instead, so the product is checked
                // first. A day count above INT64_MAX / 86400 would overflow, so Put returns null
                // and the column goes to the JSON encoder.
                if (ticks > std::numeric_limits<std::int64_t>::max() / secondsPerTick_ ||
                    ticks < std::numeric_limits<std::int64_t>::min() / secondsPerTick_) {
                    return nullptr;
                }
                return PutDate(cursor, ticks * secondsPerTick_);
            }
        }
        return nullptr;
    }

    // memcpy rather than a cast, since a value at an arbitrary stride need not be aligned for T.
    template <typename T>
    static T Load(const char* at) {
        T value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    // Widens the stored integer of size_ bytes to int64. ReadTypestr only admits 1, 2, 4 or 8, so
    // the default case means 8.
    std::int64_t LoadSigned(const char* at) const {
        switch (size_) {
            case 1:
                return Load<std::int8_t>(at);
            case 2:
                return Load<std::int16_t>(at);
            case 4:
                return Load<std::int32_t>(at);
            default:
                return Load<std::int64_t>(at);
        }
    }
    std::uint64_t LoadUnsigned(const char* at) const {
        switch (size_) {
            case 1:
                return Load<std::uint8_t>(at);
            case 2:
                return Load<std::uint16_t>(at);
            case 4:
                return Load<std::uint32_t>(at);
            default:
                return Load<std::uint64_t>(at);
        }
    }

    // Holding the array keeps data_ valid for as long as this source lives, on whatever thread
    // writes it.
    OwnedPyObject array_;
    const char* data_;
    std::ptrdiff_t stride_;
    Element element_;
    int size_;
    std::int64_t ticksPerSecond_;
    std::int64_t secondsPerTick_;
};

// Only an exact numpy.ndarray matches, judged by its type's __module__ and __name__, so numpy
// itself is never imported here. Any other type, a subclass included, fails this test and falls to
// the later checks in From.
bool IsNumpyArray(PyObject* data) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(data));
    OwnedPyObject module(PyObject_GetAttrString(type, "__module__"));
    OwnedPyObject name(PyObject_GetAttrString(type, "__name__"));
    const bool numpy = module && name && PyUnicode_Check(module.get()) &&
                       PyUnicode_Check(name.get()) &&
                       PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                       PyUnicode_CompareWithASCIIString(name.get(), "ndarray") == 0;
    // A failed attribute lookup leaves an error behind; clearing it means a false answer sets no
    // error.
    PyErr_Clear();
    return numpy;
}

// Reads a Python int into Py_ssize_t. A null, a non-int or an int that does not fit gives false
// with no error left set.
bool AsSize(PyObject* number, Py_ssize_t& value) {
    if (number == nullptr || !PyLong_Check(number)) return false;
    value = PyLong_AsSsize_t(number);
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The element type of a typestr such as "<f8", "|b1" or "<M8[ns]"; false for the others.
bool ReadTypestr(const std::string& typestr, Element& element, int& size,
                 std::int64_t& ticksPerSecond, std::int64_t& secondsPerTick) {
    // At least an order byte, a kind byte and one size digit.
    if (typestr.size() < 3) return false;
    const char order = typestr[0];
    const char kind = typestr[1];
    // Every platform we build for is little-endian; "|" marks single bytes, "=" native order.
    if (order == '>') return false;
    // atoi stops at the first non-digit, so "<M8[ns]" gives size 8 and leaves the unit for later.
    size = std::atoi(typestr.c_str() + 2);
    ticksPerSecond = secondsPerTick = 1;
    switch (kind) {
        case 'f':
            if (size == 8)
                element = Element::Float64;
            else if (size == 4)
                element = Element::Float32;
            else
                return false;
            return true;
        case 'i':
        case 'u':
            if (size != 1 && size != 2 && size != 4 && size != 8) return false;
            element = kind == 'i' ? Element::Signed : Element::Unsigned;
            return true;
        case 'b':
            element = Element::Bool;
            return size == 1;
        case 'M': {
            element = Element::Datetime;
            const auto open = typestr.find('[');
            if (size != 8 || open == std::string::npos || typestr.back() != ']') return false;
            // The text between the brackets. For "<M8[ns]" (7 chars, '[' at index 3) that is 7 - 3
            // - 2 = 2 chars from index 4, "ns".
            const std::string unit = typestr.substr(open + 1, typestr.size() - open - 2);
            static const struct {
                const char* name;
                std::int64_t ticksPerSecond;
                std::int64_t secondsPerTick;
            } kUnits[] = {{"D", 1, 86400}, {"h", 1, 3600},     {"m", 1, 60},         {"s", 1, 1},
                          {"ms", 1000, 1}, {"us", 1000000, 1}, {"ns", 1000000000, 1}};
            for (const auto& known : kUnits) {
                if (unit == known.name) {
                    ticksPerSecond = known.ticksPerSecond;
                    secondsPerTick = known.secondsPerTick;
                    return true;
                }
            }
            return false;
        }
        default:
            return false;
    }
}

// Reads numpy's __array_interface__ dict. A shape of more than one dimension, an unknown typestr
// or a malformed entry gives null with no error, so the column goes to the JSON encoder.
std::unique_ptr<ColumnValues> FromArray(PyObject* data) {
    OwnedPyObject interface(PyObject_GetAttrString(data, "__array_interface__"));
    if (!interface || !PyDict_Check(interface.get())) {
        PyErr_Clear();
        return nullptr;
    }
    // These are borrowed from the dict, which `interface` keeps alive while they are used here.
    PyObject* shape = PyDict_GetItemString(interface.get(), "shape");
    PyObject* typestr = PyDict_GetItemString(interface.get(), "typestr");
    PyObject* pointer = PyDict_GetItemString(interface.get(), "data");
    PyObject* strides = PyDict_GetItemString(interface.get(), "strides");
    if (shape == nullptr || !PyTuple_Check(shape) || PyTuple_Size(shape) != 1 ||
        typestr == nullptr || !PyUnicode_Check(typestr) || pointer == nullptr ||
        !PyTuple_Check(pointer) || PyTuple_Size(pointer) < 1) {
        return nullptr;
    }
    std::string type;
    if (!PyObjectToString(typestr, type)) return nullptr;
    Element element;
    int size;
    std::int64_t ticksPerSecond, secondsPerTick;
    if (!ReadTypestr(type, element, size, ticksPerSecond, secondsPerTick)) return nullptr;
    Py_ssize_t length = 0;
    if (!AsSize(PyTuple_GetItem(shape, 0), length) || length < 0) return nullptr;
    // Strides missing or None mean a contiguous array, so the step is the element size.
    Py_ssize_t stride = size;
    if (strides != nullptr && strides != Py_None) {
        if (!PyTuple_Check(strides) || PyTuple_Size(strides) != 1 ||
            !AsSize(PyTuple_GetItem(strides, 0), stride)) {
            return nullptr;
        }
    }
    // The first entry of "data" is the buffer's address as an int.
    void* address = PyLong_AsVoidPtr(PyTuple_GetItem(pointer, 0));
    if (address == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    // A null address is accepted only for an empty array, where nothing is ever read.
    if (address == nullptr && length > 0) return nullptr;
    return std::make_unique<ArrayValues>(
        OwnedPyObject::FromBorrowed(data), static_cast<const char*>(address), stride,
        static_cast<std::size_t>(length), element, size, ticksPerSecond, secondsPerTick);
}

// ---- lists -----------------------------------------------------------------------------------

enum class Item { Number, Bool, Text };

// A list of numbers, of booleans or of text, with None for missing values. Its items are
// Python objects, so it is written with the interpreter lock held.
class ListValues final : public ColumnValues {
  public:
    ListValues(OwnedPyObject list, std::size_t length, Item item, std::string column)
        : ColumnValues(length), list_(std::move(list)), item_(item), column_(std::move(column)) {}

    // Write reads list items, which only the interpreter lock protects, so EncodedColumns writes
    // these on the calling thread.
    bool NeedsInterpreter() const override { return true; }

    bool Write(std::size_t begin, std::size_t end, std::string& out) const override {
        // The list may have changed since it was looked at (other threads run while commands
        // are sent), so every item is checked again here.
        out.push_back('[');
        for (std::size_t i = begin; i < end; ++i) {
            if (i != begin) out.push_back(',');
            // PyList_GetItem gives null for an index past the end, as when the list has shrunk
            // since it was measured. The error is cleared and the column falls back to the JSON
            // encoder.
            PyObject* value = PyList_GetItem(list_.get(), static_cast<Py_ssize_t>(i));
            if (value == nullptr) {
                PyErr_Clear();
                return false;
            }
            if (value == Py_None) {
                WriteNull(out);
            } else if (!WriteItem(value, i, out)) {
                return false;
            }
        }
        out.push_back(']');
        return true;
    }

  private:
    // FromList fixed the kind from the first item that is not None. An item of another kind
    // returns false, and then the whole column goes to the JSON encoder.
    bool WriteItem(PyObject* value, std::size_t row, std::string& out) const {
        switch (item_) {
            case Item::Bool:
                // Only the two singletons are accepted, so a 0 or 1 in a boolean list is refused.
                if (value == Py_True) {
                    out.append("true", 4);
                } else if (value == Py_False) {
                    out.append("false", 5);
                } else {
                    return false;
                }
                return true;
            case Item::Number:
                return WriteNumber(value, out);
            case Item::Text:
                return WriteTextItem(value, row, out);
        }
        return false;
    }

    static bool WriteNumber(PyObject* value, std::string& out) {
        // bool is a subclass of int, so it is refused before PyLong_Check could let True through
        // as 1.
        if (PyBool_Check(value)) return false;
        if (PyFloat_Check(value)) {
            char text[kMaxValueText + kValueSlack];
            out.append(text,
                       static_cast<std::size_t>(PutDouble(text, PyFloat_AsDouble(value)) - text));
            return true;
        }
        if (!PyLong_Check(value)) return false;
        int overflow = 0;
        // Ints that fit in long long are written signed. On overflow the value is tried as
        // unsigned, which takes 2**63 up to 2**64 - 1 and refuses negatives below -2**63.
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0) {
            // -1 is also a real value, so only a pending error marks a failure.
            if (number == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            WriteInteger(number, out);
            return true;
        }
        const unsigned long long large = PyLong_AsUnsignedLongLong(value);
        if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;  // beyond 64 bits: the JSON encoder writes it
        }
        WriteUnsigned(large, out);
        return true;
    }

    // Text is encoded to UTF-8. If that fails (a lone surrogate), a ValueError naming the row is
    // left pending for Take's caller, together with the false return.
    bool WriteTextItem(PyObject* value, std::size_t row, std::string& out) const {
        if (!PyUnicode_Check(value)) return false;
        OwnedPyObject bytes(PyUnicode_AsUTF8String(value));
        if (!bytes) {
            PyErr_Clear();
            RaiseInvalidText(value, row);
            return false;
        }
        char* text = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(bytes.get(), &text, &length) < 0) return false;
        WriteText(text, static_cast<std::size_t>(length), out);
        return true;
    }

    // The repr is forced to ASCII with backslash escapes so a surrogate prints as an escape. It is
    // cut to 60 characters: 57 kept plus "...".
    void RaiseInvalidText(PyObject* value, std::size_t row) const {
        OwnedPyObject shown(PyObject_Repr(value));
        std::string text = "?";
        if (shown) {
            OwnedPyObject ascii(
                PyUnicode_AsEncodedString(shown.get(), "ascii", "backslashreplace"));
            if (ascii) PyObjectToString(ascii.get(), text);
        }
        if (text.size() > 60) text = text.substr(0, 57) + "...";
        // Any error left by repr or the encode is cleared, so the ValueError below is the one
        // raised.
        PyErr_Clear();
        PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                     "column '%s', row %zu: the text %s is not valid Unicode (it holds a lone "
                     "surrogate, as left by decoding bytes with errors='surrogateescape'); "
                     "nothing was sent. Decode the bytes with their real encoding, or with "
                     "errors='replace'",
                     column_.c_str(), row, text.c_str());
    }

    OwnedPyObject list_;
    Item item_;
    std::string column_;
};

// Only the first item that is not None decides the kind; later items are checked only when
// written. An item of any other type gives null with no error.
std::unique_ptr<ColumnValues> FromList(PyObject* data, const std::string& column) {
    const Py_ssize_t length = PyList_Size(data);
    if (length < 0) {
        PyErr_Clear();
        return nullptr;
    }
    Item item = Item::Number;  // all None: written as nulls whatever the kind
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject* value = PyList_GetItem(data, i);
        if (value == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        if (value == Py_None) continue;
        if (PyBool_Check(value)) {
            item = Item::Bool;
        } else if (PyUnicode_Check(value)) {
            item = Item::Text;
        } else if (PyFloat_Check(value) || PyLong_Check(value)) {
            item = Item::Number;
        } else {
            return nullptr;
        }
        break;
    }
    return std::make_unique<ListValues>(OwnedPyObject::FromBorrowed(data),
                                        static_cast<std::size_t>(length), item, column);
}

}  // namespace

// Tried in this order: lists, exact numpy arrays, then anything with __arrow_c_array__. Anything
// else gives null, and the JSON encoder writes it.
std::unique_ptr<ColumnValues> ColumnValues::From(PyObject* data, const std::string& column) {
    if (data == nullptr) return nullptr;
    if (PyList_Check(data)) return FromList(data, column);
    if (IsNumpyArray(data)) return FromArray(data);
    if (PyObject_HasAttrString(data, "__arrow_c_array__") == 1) {
        return ArrowArrayValues(data, column);
    }
    return nullptr;
}

namespace {

// Rows of a block, at least: fewer would make the joining of the blocks' text cost more than
// the threads save (about 1.5 MB of JSON of doubles).
constexpr std::size_t kBlockRows = 65536;

// Room for the longest floats and their commas: pages never written are never made resident.
std::size_t TextReserve(std::size_t rows) {
    // 26 bytes per row plus the two brackets. For example, 65,536 rows reserve 1,703,938 bytes.
    return rows * 26 + 2;
}

}  // namespace

EncodedColumns::EncodedColumns(std::vector<std::unique_ptr<ColumnValues>> sources,
                               std::vector<Piece> pieces)
    : sources_(std::move(sources)), pieces_(std::move(pieces)) {
    // Without explicit pieces, each column is one whole piece, and a null source gets an empty
    // range.
    if (pieces_.empty()) {
        for (std::size_t column = 0; column < sources_.size(); ++column) {
            const std::size_t length = sources_[column] ? sources_[column]->Length() : 0;
            pieces_.push_back(Piece{column, 0, length});
        }
    }
    slots_.resize(pieces_.size());
    bool arrays = false;
    // The shared pool is taken only when some piece can be written without the interpreter.
    for (std::size_t piece = 0; piece < pieces_.size(); ++piece) arrays |= OnWorker(piece);
    if (arrays) pool_ = WorkerPool::Shared();
    // A large piece in as many blocks as there are workers (the calling thread takes one when
    // it waits for the piece), each of kBlockRows rows at least. More blocks would only add to
    // the text copied when they are joined.
    const std::size_t threads = pool_ != nullptr ? pool_->Threads() : 1;
    for (std::size_t piece = 0; piece < pieces_.size(); ++piece) {
        if (!OnWorker(piece)) continue;
        const Piece& range = pieces_[piece];
        const std::size_t rows = range.end - range.begin;
        // For example, with 4 threads and 200,000 rows, 200,000 / 65,536 = 3, so there are 3
        // blocks. They are [0,66666), [66666,133333) and [133333,200000).
        const std::size_t blocks = std::max<std::size_t>(1, std::min(threads, rows / kBlockRows));
        for (std::size_t part = 0; part < blocks; ++part) {
            // The bounds come from an integer split of the rows, so the blocks cover the range
            // with no gap and their sizes differ by at most one.
            units_.push_back(Unit{piece, range.begin + rows * part / blocks,
                                  range.begin + rows * (part + 1) / blocks, part});
        }
        // Take waits until pending reaches zero, and each Run lowers it once.
        slots_[piece].pending = blocks;
        slots_[piece].parts.resize(blocks);
    }
    if (pool_ == nullptr) return;
    // Workers may run up to threads + 1 pieces beyond the one being taken; see Claim.
    ahead_ = pool_->Threads() + 1;
    // From here on, worker threads may call Claim and Run, so every member they read must already
    // be set.
    pool_->Add(*this);
}

EncodedColumns::~EncodedColumns() {
    // The workers never enter the interpreter, so they are waited for with the lock held.
    if (pool_ != nullptr) pool_->Remove(*this);
}

// Only array pieces qualify. A null source, or one that needs the interpreter, stays on the
// calling thread.
bool EncodedColumns::OnWorker(std::size_t piece) const {
    const auto& source = sources_[pieces_[piece].column];
    return source && !source->NeedsInterpreter();
}

// Take calls this with Lock() held. units_ is ordered by piece, so claims advance in piece order.
// For example, with taken_ 2 and ahead_ 5, blocks of pieces up to 7 may be claimed.
bool EncodedColumns::Claim(std::size_t& unit) {
    // The next block within reach of the piece being sent.
    if (next_ >= units_.size() || units_[next_].piece > taken_ + ahead_) return false;
    unit = next_++;
    return true;
}

// Writes one block without the lock, then files its text under the lock. So Take sees pending
// reach zero only when every part is in place.
void EncodedColumns::Run(std::size_t unit) {
    const Unit& block = units_[unit];
    const Piece& piece = pieces_[block.piece];
    const ColumnValues& source = *sources_[piece.column];
    std::string json;
    bool written = false;
    try {
        // The first block's text becomes the piece's, the others' joined to it.
        json.reserve(
            TextReserve(block.part == 0 ? piece.end - piece.begin : block.end - block.begin));
        written = source.Write(block.begin, block.end, json);
    } catch (const std::bad_alloc&) {
        json = std::string();  // the JSON encoder gets its turn
    }
    std::lock_guard<std::mutex> lock(Lock());
    Slot& slot = slots_[block.piece];
    slot.parts[block.part] = std::move(json);
    slot.failed |= !written;
    --slot.pending;
}

// The blocks' arrays as one: "[a,b]" and "[c]" make "[a,b,c]".
void EncodedColumns::Join(std::vector<std::string>& parts, std::string& out) {
    // Each later part drops its leading '[', and the previous ']' becomes the comma. parts is
    // never empty, since every array piece gets at least one block.
    out = std::move(parts[0]);
    for (std::size_t part = 1; part < parts.size(); ++part) {
        const std::string& text = parts[part];
        out.back() = ',';
        out.append(text, 1, std::string::npos);
    }
}

bool EncodedColumns::Take(std::size_t index, std::string& out) {
    if (index >= pieces_.size()) return false;
    {
        std::lock_guard<std::mutex> lock(Lock());
        // Recording the piece being sent lets Claim reach further, and the pool is then woken so
        // that idle workers notice.
        taken_ = index;
    }
    if (pool_ != nullptr) pool_->Wake();
    // A column with no source returns false without an error, so the JSON encoder writes it.
    if (!sources_[pieces_[index].column]) return false;
    const Piece piece = pieces_[index];
    ColumnValues& source = *sources_[piece.column];
    bool written = false;
    if (source.NeedsInterpreter()) {
        out.clear();
        // A guess of 8 bytes per row for lists, whose text length is not known ahead.
        out.reserve((piece.end - piece.begin) * 8 + 2);
        written = source.Write(piece.begin, piece.end, out);
    } else {
        // The interpreter lock is dropped while this thread waits for or writes blocks, so other
        // Python threads can run meanwhile.
        WithoutInterpreterLock([&] {
            std::unique_lock<std::mutex> lock(Lock());
            Slot& slot = slots_[index];
            while (slot.pending != 0) {
                // Blocks of this piece that no worker has taken yet are written here (and of an
                // earlier piece that was not taken, which this one waits behind).
                std::size_t unit = 0;
                // Only a unit of this piece or an earlier one is taken here. Blocks of later
                // pieces are left to the workers, so the wait ends as soon as this piece is done.
                if (next_ < units_.size() && units_[next_].piece <= index && Claim(unit)) {
                    if (pool_ != nullptr) {
                        pool_->RunHere(*this, unit, lock);
                    } else {
                        lock.unlock();
                        Run(unit);
                        lock.lock();
                    }
                } else if (pool_ != nullptr) {
                    // Woken when a block is finished, after which pending is checked again.
                    pool_->Finished().wait(lock);
                } else {
                    slot.failed = true;  // no thread could ever write it: the JSON encoder does
                    break;
                }
            }
            written = !slot.failed;
            std::vector<std::string> parts = std::move(slot.parts);
            // clear leaves the moved-from vector empty, in a known state for later use.
            slot.parts.clear();
            // Joined without the pool's lock, which the workers need meanwhile.
            lock.unlock();
            try {
                if (written) Join(parts, out);
            } catch (const std::bad_alloc&) {
                written = false;  // the JSON encoder gets its turn, as for a block
            }
        });
    }
    // A failure with no fallback and no error already set becomes a ValueError carrying the
    // source's own message, or a generic one if it has none.
    if (!written && !source.HasFallback() && !PyErr_Occurred()) {
        const std::string failure = source.Failure();
        PyErr_SetString(ErrorType(ErrorKind::InvalidValue),
                        failure.empty() ? "a column could not be written" : failure.c_str());
    }
    return written;
}

}  // namespace raduviroda
