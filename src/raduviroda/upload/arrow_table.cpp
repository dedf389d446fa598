/*
 * Reads Arrow data from Python objects and writes column values as JSON array text for an upload.
 * Single arrays arrive through __arrow_c_array__ and tables through __arrow_c_stream__. LayoutOf
 * maps each Arrow type to a Kind and TypeNameOf maps that Kind to the application's column type.
 * ArrowBatch owns one array together with its view. ArrowTableReader::Open must run first: it
 * takes the stream, checks the schema and fills one layout and one column entry per child, in
 * schema order. Next then yields batches, Values wraps runs of them for one column as ArrowValues,
 * and WarnAboutLosses scans batches for values that would change.
 */
#include "upload/arrow_table.h"

#include "module/errors.h"
#include "upload/json_text.h"

#include <nanoarrow/nanoarrow.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

namespace raduviroda {

namespace {

// How a column's values are read and written.
enum class Kind { Signed, Unsigned, Double, Decimal, Bool, Text, Dictionary, Null, Date };

// What turning a stored value into its written form needs. Only the fields of the column's kind
// are read: the two Date scales, or the three decimal fields taken from the schema so each value
// can be rebuilt as an ArrowDecimal.
struct ColumnLayout {
    Kind kind = Kind::Null;
    // Day dates set secondsPerTick, and sub-second units set ticksPerSecond. Second timestamps
    // leave both at 1, so one tick is one second.
    std::int64_t ticksPerSecond = 1;  // Date: ticks of the stored unit per second, or
    std::int64_t secondsPerTick = 1;  // seconds per tick for days
    int decimalBitwidth = 128;
    int decimalPrecision = 0;
    int decimalScale = 0;
};

// Readable Arrow type for error messages. The returned length can exceed the buffer, so it is
// clipped to the 255 characters that fit before the terminator. Any result that is not positive
// gives "unknown".
std::string TypeText(const ArrowSchema* schema) {
    char text[256];
    const int64_t length = ArrowSchemaToString(schema, text, sizeof text, 0);
    return length > 0 ? std::string(text, std::min<std::size_t>(static_cast<std::size_t>(length),
                                                                sizeof text - 1))
                      : std::string("unknown");
}

// The string storages whose values ArrowArrayViewGetStringUnsafe reads. Used both to accept
// dictionary labels and to pick how a label is written.
bool IsTextType(ArrowType type) {
    return type == NANOARROW_TYPE_STRING || type == NANOARROW_TYPE_LARGE_STRING ||
           type == NANOARROW_TYPE_STRING_VIEW;
}

// Integer storages accepted as dictionary labels; any other label type makes the dictionary
// unsupported.
bool IsIntegerType(ArrowType type) {
    switch (type) {
        case NANOARROW_TYPE_INT8:
        case NANOARROW_TYPE_INT16:
        case NANOARROW_TYPE_INT32:
        case NANOARROW_TYPE_INT64:
        case NANOARROW_TYPE_UINT8:
        case NANOARROW_TYPE_UINT16:
        case NANOARROW_TYPE_UINT32:
        case NANOARROW_TYPE_UINT64:
            return true;
        default:
            return false;
    }
}

// The layout of a column of type `schema`; false when the application has no such type.
bool LayoutOf(const ArrowSchema* schema, ColumnLayout& layout) {
    // A schema that nanoarrow cannot parse is reported the same way as an unsupported type.
    ArrowSchemaView view;
    ArrowError error;
    if (ArrowSchemaViewInit(&view, schema, &error) != NANOARROW_OK) return false;
    switch (view.type) {
        case NANOARROW_TYPE_INT8:
        case NANOARROW_TYPE_INT16:
        case NANOARROW_TYPE_INT32:
        case NANOARROW_TYPE_INT64:
            layout.kind = Kind::Signed;
            return true;
        case NANOARROW_TYPE_UINT8:
        case NANOARROW_TYPE_UINT16:
        case NANOARROW_TYPE_UINT32:
        case NANOARROW_TYPE_UINT64:
            layout.kind = Kind::Unsigned;
            return true;
        // Float and double are both read through ArrowArrayViewGetDoubleUnsafe, which widens a
        // float.
        case NANOARROW_TYPE_FLOAT:
        case NANOARROW_TYPE_DOUBLE:
            layout.kind = Kind::Double;
            return true;
        case NANOARROW_TYPE_DECIMAL32:
        case NANOARROW_TYPE_DECIMAL64:
        case NANOARROW_TYPE_DECIMAL128:
        case NANOARROW_TYPE_DECIMAL256:
            layout.kind = Kind::Decimal;
            layout.decimalBitwidth = view.decimal_bitwidth;
            layout.decimalPrecision = view.decimal_precision;
            layout.decimalScale = view.decimal_scale;
            return true;
        case NANOARROW_TYPE_BOOL:
            layout.kind = Kind::Bool;
            return true;
        case NANOARROW_TYPE_STRING:
        case NANOARROW_TYPE_LARGE_STRING:
        case NANOARROW_TYPE_STRING_VIEW:
            layout.kind = Kind::Text;
            return true;
        case NANOARROW_TYPE_NA:
            layout.kind = Kind::Null;
            return true;
        // Days since the epoch: tick 2 becomes 2 × 86400 = 172800 seconds when written.
        case NANOARROW_TYPE_DATE32:
            layout.kind = Kind::Date;
            layout.secondsPerTick = 86400;
            return true;
        // Milliseconds: 1000 ticks per second.
        case NANOARROW_TYPE_DATE64:
            layout.kind = Kind::Date;
            layout.ticksPerSecond = 1000;
            return true;
        case NANOARROW_TYPE_TIMESTAMP: {
            layout.kind = Kind::Date;
            // Indexed by nanoarrow's time unit in the order second, milli, micro, nano. The
            // schema's time zone is not read.
            static const std::int64_t kPerSecond[] = {1, 1000, 1000000, 1000000000};
            layout.ticksPerSecond = kPerSecond[view.time_unit];
            return true;
        }
        // Only text or integer labels are accepted, and the index type is not checked here. The
        // kind is Dictionary whatever the label type, so integer labels are written as text.
        case NANOARROW_TYPE_DICTIONARY: {
            if (schema->dictionary == nullptr) return false;
            ArrowSchemaView values;
            if (ArrowSchemaViewInit(&values, schema->dictionary, &error) != NANOARROW_OK) {
                return false;
            }
            if (!IsTextType(values.type) && !IsIntegerType(values.type)) return false;
            layout.kind = Kind::Dictionary;
            return true;
        }
        // Every other type, such as lists, structs or binary, is refused. The callers then raise
        // an error that names the column.
        default:
            return false;
    }
}

// All numeric kinds become "Float". Text, null and dictionary columns, including those with
// integer labels, become "String".
const char* TypeNameOf(Kind kind) {
    switch (kind) {
        case Kind::Signed:
        case Kind::Unsigned:
        case Kind::Double:
        case Kind::Decimal:
            return "Float";
        case Kind::Bool:
            return "Bool";
        case Kind::Date:
            return "Date";
        case Kind::Text:
        case Kind::Dictionary:
        case Kind::Null:
            break;
    }
    return "String";
}

// A decimal as the nearest double, and whether that double's shortest text carries every digit.
double DecimalToDouble(const ArrowDecimal& decimal, bool& exact) {
    // Every path after this init resets the buffer before returning.
    ArrowBuffer buffer;
    ArrowBufferInit(&buffer);
    exact = true;
    // If the digits cannot be produced, the value is NaN and is marked as not exact.
    if (ArrowDecimalAppendDigitsToBuffer(&decimal, &buffer) != NANOARROW_OK) {
        ArrowBufferReset(&buffer);
        exact = false;
        return std::nan("");
    }
    // The unscaled integer as decimal digits, with a leading '-' when the value is negative.
    std::string digits(reinterpret_cast<const char*>(buffer.data),
                       static_cast<std::size_t>(buffer.size_bytes));
    ArrowBufferReset(&buffer);
    // For example, unscaled 12345 with scale 2 gives "12345e-2". from_chars then reads this as the
    // double nearest 123.45.
    const std::string text = digits + "e" + std::to_string(-decimal.scale);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);

    // Significant digits and the power of ten of the first, for the decimal and the double.
    std::string own = digits[0] == '-' ? digits.substr(1) : digits;
    // A value made only of zeros is exact, so exact keeps its initial true.
    const auto first = own.find_first_not_of('0');
    if (first == std::string::npos) return value;  // zero
    own = own.substr(first);
    // The power of ten of the first significant digit: 12345 at scale 2 gives 5 - 1 - 2 = 2, that
    // is 1.2345e2. Trailing zeros are stripped after this, so 1200 compares as "12".
    const long ownPower = static_cast<long>(own.size()) - 1 - decimal.scale;
    own.erase(own.find_last_not_of('0') + 1);
    // Scientific format with no precision gives the shortest text that reads back to the same
    // double, for example "1.2345e+02".
    char shortest[64];
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, std::fabs(value),
                                       std::chars_format::scientific);
    const std::string text2(shortest, written.ptr);
    const auto e = text2.find('e');
    std::string theirs = text2.substr(0, e);
    // The digits are compared without the point and without trailing zeros, the same way as the
    // decimal's digits.
    theirs.erase(std::remove(theirs.begin(), theirs.end(), '.'), theirs.end());
    theirs.erase(theirs.find_last_not_of('0') + 1);
    // strtol accepts the sign in "+02", so the exponent compares directly with ownPower.
    const long theirPower = std::strtol(text2.c_str() + e + 1, nullptr, 10);
    // A decimal with 20 significant digits cannot match the shortest double text, which holds at
    // most 17, so it is reported as not exact.
    exact = own == theirs && ownPower == theirPower;
    return value;
}

// Value `i` of a decimal column as the nearest double (see DecimalToDouble).
double DecimalAt(const ArrowArrayView* view, std::int64_t i, const ColumnLayout& layout,
                 bool& exact) {
    // Rebuilt from the layout on every call, since the view does not hold the decimal parameters.
    ArrowDecimal decimal;
    ArrowDecimalInit(&decimal, layout.decimalBitwidth, layout.decimalPrecision,
                     layout.decimalScale);
    // The unsafe getter does no bounds check: i must be within the view, and callers test for null
    // first.
    ArrowArrayViewGetDecimalUnsafe(view, i, &decimal);
    return DecimalToDouble(decimal, exact);
}

// Shared by the signed and the unsigned checks in WarnAboutLosses.
constexpr char kLargeIntegers[] =
    "integers beyond 2**53 lose digits, since the application keeps every number as a float64";

}  // namespace

// One batch of the stream: the struct array and its view, released together.
class ArrowBatch {
  public:
    // Zeroing leaves every release pointer null, so the destructor releases only what was filled.
    ArrowBatch() {
        std::memset(&array_, 0, sizeof array_);
        std::memset(&view_, 0, sizeof view_);
        std::memset(&schema_, 0, sizeof schema_);
    }
    ~ArrowBatch() {
        // The view is reset before the array it points into is released.
        if (viewReady_) ArrowArrayViewReset(&view_);
        if (array_.release != nullptr) array_.release(&array_);
        if (schema_.release != nullptr) schema_.release(&schema_);
    }
    ArrowBatch(const ArrowBatch&) = delete;
    ArrowBatch& operator=(const ArrowBatch&) = delete;

    // Call only after Array() has been filled by get_next or TakeArray. The view is built from the
    // schema, then bound to that array, and nanoarrow's reason goes into problem. On failure the
    // destructor still cleans up.
    bool Init(const ArrowSchema* schema, std::string& problem) {
        ArrowError error;
        // Keeps problem empty when nanoarrow fails without writing a message.
        error.message[0] = '\0';
        if (ArrowArrayViewInitFromSchema(&view_, schema, &error) != NANOARROW_OK) {
            problem = error.message;
            return false;
        }
        viewReady_ = true;
        if (ArrowArrayViewSetArray(&view_, &array_, &error) != NANOARROW_OK) {
            problem = error.message;
            return false;
        }
        return true;
    }

    // Producers write straight into this struct, and Init then binds the view to it.
    ArrowArray* Array() { return &array_; }
    // A batch of one column that is the array itself (not a struct of columns); it owns its
    // schema.
    ArrowSchema* SingleSchema() {
        single_ = true;
        return &schema_;
    }
    const ArrowArrayView* Column(std::size_t index) const {
        // In a struct batch each column is a child view. A single batch is the column itself, so
        // the index is not used there, and its callers pass 0.
        return single_ ? &view_ : view_.children[index];
    }
    // Zero until Init succeeds, because the view was zeroed.
    std::int64_t Rows() const { return view_.length; }

  private:
    ArrowArray array_;
    ArrowArrayView view_;
    ArrowSchema schema_;
    bool viewReady_ = false;
    bool single_ = false;
};

std::int64_t BatchRows(const ArrowBatch& batch) {
    // Only valid once Init has bound the view; before that it reads the zeroed length 0.
    return batch.Rows();
}

namespace {

// The values of one column over one or more batches.
class ArrowValues final : public ColumnValues {
  public:
    // The batches are shared, so every column's values keep them alive. length is the sum of their
    // rows. firstRow is added to row numbers in failure messages so that they count from the start
    // of the whole table.
    ArrowValues(std::vector<std::shared_ptr<ArrowBatch>> batches, std::size_t column,
                ColumnLayout layout, std::string name, std::size_t length, std::int64_t firstRow)
        : ColumnValues(length),
          batches_(std::move(batches)),
          column_(column),
          layout_(layout),
          name_(std::move(name)),
          firstRow_(firstRow) {}

    // Values come from Arrow buffers alone, so this reports no need for the interpreter and no
    // fallback.
    bool NeedsInterpreter() const override { return false; }
    bool HasFallback() const override { return false; }

    std::string Failure() const override {
        // Locked because Fail can be setting the message from another thread.
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

    // begin and end index rows over the batches laid end to end. With batches of 3 and 4 rows,
    // begin 2 and end 5 write local row 2 of the first batch, then local rows 0 and 1 of the
    // second. On false, out is left partly written and Failure holds the reason.
    bool Write(std::size_t begin, std::size_t end, std::string& out) const override {
        out.push_back('[');
        std::size_t batchStart = 0;
        bool firstValue = true;
        for (const auto& batch : batches_) {
            const auto rows = static_cast<std::size_t>(batch->Rows());
            const std::size_t from = std::max(begin, batchStart);
            const std::size_t to = std::min(end, batchStart + rows);
            if (from < to) {
                const ArrowArrayView* view = batch->Column(column_);
                for (std::size_t row = from; row < to; ++row) {
                    if (!firstValue) out.push_back(',');
                    firstValue = false;
                    if (!WriteValue(view, static_cast<std::int64_t>(row - batchStart), row, out)) {
                        return false;
                    }
                }
            }
            batchStart += rows;
            // Batches past end cannot overlap the range.
            if (batchStart >= end) break;
        }
        out.push_back(']');
        return true;
    }

  private:
    bool WriteValue(const ArrowArrayView* view, std::int64_t i, std::size_t row,
                    std::string& out) const {
        // The null test comes first, so the bytes stored in a null slot are never written.
        if (layout_.kind == Kind::Null || ArrowArrayViewIsNull(view, i)) {
            WriteNull(out);
            return true;
        }
        switch (layout_.kind) {
            case Kind::Signed:
                // Integers are written exactly. Any precision loss is reported only by
                // WarnAboutLosses.
                WriteInteger(ArrowArrayViewGetIntUnsafe(view, i), out);
                return true;
            case Kind::Unsigned:
                WriteUnsigned(ArrowArrayViewGetUIntUnsafe(view, i), out);
                return true;
            case Kind::Double: {
                char text[kMaxValueText + kValueSlack];
                char* end = PutDouble(text, ArrowArrayViewGetDoubleUnsafe(view, i));
                out.append(text, static_cast<std::size_t>(end - text));
                return true;
            }
            case Kind::Decimal: {
                bool exact;
                char text[kMaxValueText + kValueSlack];
                // Exactness is not used here; WarnAboutLosses reports rounded decimals.
                char* end = PutDouble(text, DecimalAt(view, i, layout_, exact));
                out.append(text, static_cast<std::size_t>(end - text));
                return true;
            }
            case Kind::Bool:
                // The unsafe integer getter reads a bool column's bit as 0 or 1.
                if (ArrowArrayViewGetIntUnsafe(view, i) != 0) {
                    out.append("true", 4);
                } else {
                    out.append("false", 5);
                }
                return true;
            case Kind::Text: {
                const ArrowStringView text = ArrowArrayViewGetStringUnsafe(view, i);
                return WriteCheckedText(text.data, static_cast<std::size_t>(text.size_bytes), row,
                                        out);
            }
            case Kind::Dictionary: {
                // The index comes from the indices view and the label from view->dictionary. An
                // out-of-range index fails the row rather than reading outside the labels.
                const ArrowArrayView* labels = view->dictionary;
                const std::int64_t index = ArrowArrayViewGetIntUnsafe(view, i);
                if (labels == nullptr || index < 0 || index >= labels->length) {
                    return Fail(row, "its dictionary index is out of range");
                }
                // A null label is written as null, the same as a null index.
                if (ArrowArrayViewIsNull(labels, index)) {
                    WriteNull(out);
                    return true;
                }
                if (IsTextType(labels->storage_type)) {
                    const ArrowStringView text = ArrowArrayViewGetStringUnsafe(labels, index);
                    return WriteCheckedText(text.data, static_cast<std::size_t>(text.size_bytes),
                                            row, out);
                }
                // Integer labels are formatted and then written as text, matching the "String"
                // column type. uint64 labels are read as unsigned so that values above INT64_MAX
                // keep their digits.
                std::string number;
                if (labels->storage_type == NANOARROW_TYPE_UINT64) {
                    WriteUnsigned(ArrowArrayViewGetUIntUnsafe(labels, index), number);
                } else {
                    WriteInteger(ArrowArrayViewGetIntUnsafe(labels, index), number);
                }
                WriteText(number.data(), number.size(), out);
                return true;
            }
            case Kind::Date: {
                // Converted to whole seconds. For example, DATE32 tick 19000 becomes 1641600000.
                // Millisecond 1500 goes through FloorDivide by 1000.
                const std::int64_t ticks = ArrowArrayViewGetIntUnsafe(view, i);
                std::int64_t seconds;
                if (layout_.secondsPerTick > 1) {
                    // Checked before multiplying so the product cannot overflow. Such a date is
                    // reported with the same message as one WriteDate refuses.
                    if (ticks > INT64_MAX / layout_.secondsPerTick ||
                        ticks < INT64_MIN / layout_.secondsPerTick) {
                        return Fail(row, "its date is outside the years 0 to 9999");
                    }
                    seconds = ticks * layout_.secondsPerTick;
                } else {
                    seconds = FloorDivide(ticks, layout_.ticksPerSecond);
                }
                if (!WriteDate(seconds, out)) {
                    return Fail(row, "its date is outside the years 0 to 9999");
                }
                return true;
            }
            case Kind::Null:
                break;
        }
        WriteNull(out);
        return true;
    }

    bool WriteCheckedText(const char* text, std::size_t length, std::size_t row,
                          std::string& out) const {
        std::size_t bad = 0;
        // The cheaper IsPlainText test runs first. Only text that fails it is fully validated, and
        // that validation reports the offset of the first bad byte.
        if (!IsPlainText(text, length) && !IsValidUtf8(text, length, bad)) {
            return Fail(row, "its text is not valid UTF-8 (at byte " + std::to_string(bad) + ")");
        }
        WriteText(text, length, out);
        return true;
    }

    // Blocks of rows are written on several threads at once: the first row at fault is named,
    // whichever thread found it first.
    bool Fail(std::size_t row, const std::string& why) const {
        // Only the earliest row is kept. If one thread fails at row 900 and another then at row
        // 120, the message names 120. A later or equal row leaves the message as it is. Always
        // returns false, so callers can return its result.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_.empty() && row >= failureRow_) return false;
        failureRow_ = row;
        // firstRow makes the row number count from the start of the table, not from the first
        // batch given.
        failure_ = "column '" + name_ + "', row " +
                   std::to_string(static_cast<std::int64_t>(row) + firstRow_) + ": " + why +
                   "; nothing of the table was kept";
        return false;
    }

    std::vector<std::shared_ptr<ArrowBatch>> batches_;
    std::size_t column_;
    ColumnLayout layout_;
    std::string name_;
    std::int64_t firstRow_;
    // Mutable because the const Write runs on several threads, and failures are recorded from
    // inside it.
    mutable std::mutex mutex_;
    mutable std::string failure_;
    mutable std::size_t failureRow_ = 0;
};

// The schema and array of an object's __arrow_c_array__(), moved out of their capsules.
bool TakeArray(PyObject* data, ArrowBatch& batch) {
    // If the call fails, its Python error stays pending.
    OwnedPyObject pair(PyObject_CallMethod(data, "__arrow_c_array__", nullptr));
    if (!pair) return false;
    if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) {
        SetError(ErrorKind::InvalidValue, "__arrow_c_array__ did not give a (schema, array) pair");
        return false;
    }
    // The capsule name is checked. A wrong name or a non-capsule gives null with a Python error
    // set.
    auto* schema = static_cast<ArrowSchema*>(
        PyCapsule_GetPointer(PyTuple_GetItem(pair.get(), 0), "arrow_schema"));
    if (schema == nullptr) return false;
    auto* array = static_cast<ArrowArray*>(
        PyCapsule_GetPointer(PyTuple_GetItem(pair.get(), 1), "arrow_array"));
    if (array == nullptr) return false;
    // A null release means the structure was already moved out or released.
    if (schema->release == nullptr || array->release == nullptr) {
        SetError(ErrorKind::InvalidValue, "the Arrow array was consumed already");
        return false;
    }
    *batch.SingleSchema() = *schema;
    // Clearing release moves ownership: the capsule keeps a released struct, and the batch's
    // destructor releases the copy.
    schema->release = nullptr;
    *batch.Array() = *array;
    array->release = nullptr;
    return true;
}

}  // namespace

// The application type of a single array, or "" when the object gives no array or its type is
// unsupported. Any Python error is cleared so the caller can try other ways.
std::string ArrowColumnTypeName(PyObject* data) {
    ArrowBatch batch;
    ColumnLayout layout;
    const bool known = TakeArray(data, batch) && LayoutOf(batch.SingleSchema(), layout);
    PyErr_Clear();
    return known ? TypeNameOf(layout.kind) : "";
}

// The values of one Arrow array as a whole column. Row numbers start at 0. On nullptr a Python
// error is set.
std::unique_ptr<ColumnValues> ArrowArrayValues(PyObject* data, const std::string& column) {
    auto batch = std::make_shared<ArrowBatch>();
    if (!TakeArray(data, *batch)) return nullptr;
    ColumnLayout layout;
    const ArrowSchema* schema = batch->SingleSchema();
    if (!LayoutOf(schema, layout)) {
        PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                     "column '%s' has Arrow type %s, which cannot be sent to Orvalith; "
                     "convert it to numbers, text, booleans or dates first",
                     column.c_str(), TypeText(schema).c_str());
        return nullptr;
    }
    std::string problem;
    // Init runs after TakeArray, because the view must bind to the array that was moved in.
    if (!batch->Init(schema, problem)) {
        PyErr_Format(ErrorType(ErrorKind::InvalidValue), "column '%s' is no valid Arrow array: %s",
                     column.c_str(), problem.c_str());
        return nullptr;
    }
    const auto rows = static_cast<std::size_t>(batch->Rows());
    // One batch at column index 0; Column ignores the index for a single batch.
    return std::make_unique<ArrowValues>(std::vector<std::shared_ptr<ArrowBatch>>{batch}, 0, layout,
                                         column, rows, 0);
}

// Owns the moved stream and its schema. layouts runs parallel to columns_.
struct ArrowTableReader::State {
    ArrowArrayStream stream;
    ArrowSchema schema;
    std::vector<ColumnLayout> layouts;
    // Columns warned about (a column can lose in one way only: its type's), not scanned again.
    std::set<std::size_t> warned;
    std::int64_t rowsRead = 0;

    State() {
        std::memset(&stream, 0, sizeof stream);
        std::memset(&schema, 0, sizeof schema);
    }
    ~State() {
        // The schema is released before the stream that produced it.
        if (schema.release != nullptr) schema.release(&schema);
        if (stream.release != nullptr) stream.release(&stream);
    }

    std::string StreamError() {
        // get_last_error may be absent or may return null; either case gives the fixed text.
        const char* text =
            stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
        return text != nullptr ? text : "the producer gave no reason";
    }
};

ArrowTableReader::ArrowTableReader() : state_(std::make_unique<State>()) {}

ArrowTableReader::~ArrowTableReader() = default;

// Lists, tuples and dicts are never Arrow sources. Other objects qualify by having
// __arrow_c_stream__, unless their type's module name starts with "pandas". When the module name
// cannot be read, the name stays empty and the object is accepted.
bool ArrowTableReader::IsArrowSource(PyObject* data) {
    if (data == nullptr || PyList_Check(data) || PyTuple_Check(data) || PyDict_Check(data)) {
        return false;
    }
    if (PyObject_HasAttrString(data, "__arrow_c_stream__") == 0) return false;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(data));
    OwnedPyObject module(PyObject_GetAttrString(type, "__module__"));
    std::string name;
    if (module && PyUnicode_Check(module.get())) PyObjectToString(module.get(), name);
    PyErr_Clear();
    return name.rfind("pandas", 0) != 0;
}

// Tries num_rows, then height, taking the first that is a non-negative int. Otherwise it uses
// len(), and -1 when that fails. Each failure's error is cleared so none is left pending.
long long ArrowTableReader::RowCountOf(PyObject* source) {
    for (const char* attribute : {"num_rows", "height"}) {
        OwnedPyObject value(PyObject_GetAttrString(source, attribute));
        if (value && PyLong_Check(value.get())) {
            const long long rows = PyLong_AsLongLong(value.get());
            if (rows >= 0) return rows;
        }
        PyErr_Clear();
    }
    const Py_ssize_t length = PyObject_Length(source);
    PyErr_Clear();
    return length >= 0 ? static_cast<long long>(length) : -1;
}

// Takes the stream and checks each column. It stops at the first bad name or type, but collects
// every repeated name before failing.
bool ArrowTableReader::Open(PyObject* source) {
    OwnedPyObject capsule(PyObject_CallMethod(source, "__arrow_c_stream__", nullptr));
    if (!capsule) return false;
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
    if (stream == nullptr) return false;
    if (stream->release == nullptr) {
        SetError(ErrorKind::InvalidValue, "the Arrow stream was consumed already");
        return false;
    }
    // Moved out: the capsule keeps a released stream, which it does not release again.
    state_->stream = *stream;
    stream->release = nullptr;

    ArrowArrayStream& own = state_->stream;
    // A non-zero status is an error code; the producer's own message is added when it gives one.
    if (own.get_schema(&own, &state_->schema) != 0) {
        PyErr_Format(ErrorType(ErrorKind::InvalidValue), "the Arrow stream has no schema: %s",
                     state_->StreamError().c_str());
        return false;
    }
    const ArrowSchema& schema = state_->schema;
    // "+s" is Arrow's struct format: the top level must be a struct whose children are the
    // columns.
    if (std::strcmp(schema.format, "+s") != 0) {
        SetError(ErrorKind::InvalidValue, "an Arrow table must be a stream of record batches");
        return false;
    }
    std::set<std::string> seen;
    std::vector<std::string> repeated;
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const ArrowSchema* child = schema.children[i];
        // A column with no name counts as the name "", so two unnamed columns are reported as
        // repeated.
        std::string name = child->name != nullptr ? child->name : "";
        std::size_t bad = 0;
        if (!IsValidUtf8(name.data(), name.size(), bad)) {
            PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                         "the name of the column at position %lld is not valid "
                         "UTF-8",
                         static_cast<long long>(i));
            return false;
        }
        ColumnLayout layout;
        if (!LayoutOf(child, layout)) {
            PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                         "column '%s' has Arrow type %s, which cannot be sent to Orvalith; "
                         "convert it to numbers, text, booleans or dates first",
                         name.c_str(), TypeText(child).c_str());
            return false;
        }
        // Each repeated name is listed once. Names a, b, a, a give "repeated: 'a'".
        if (!seen.insert(name).second &&
            std::find(repeated.begin(), repeated.end(), name) == repeated.end()) {
            repeated.push_back(name);
        }
        state_->layouts.push_back(layout);
        columns_.push_back(ArrowColumn{name, TypeNameOf(layout.kind)});
    }
    if (!repeated.empty()) {
        std::string list;
        for (const auto& name : repeated) list += (list.empty() ? "'" : ", '") + name + "'";
        PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                     "column names must be unique; repeated: %s", list.c_str());
        return false;
    }
    return true;
}

// Returns nullptr both at the end of the stream, with no error set, and on failure, with a Python
// error set.
std::shared_ptr<ArrowBatch> ArrowTableReader::Next() {
    auto batch = std::make_shared<ArrowBatch>();
    ArrowArrayStream& stream = state_->stream;
    int status = 0;
    // The producer may need the interpreter (a reader over Python objects takes it itself).
    WithoutInterpreterLock([&] { status = stream.get_next(&stream, batch->Array()); });
    if (status != 0) {
        PyErr_Format(ErrorType(ErrorKind::InvalidValue), "reading the Arrow stream failed: %s",
                     state_->StreamError().c_str());
        return nullptr;
    }
    // The stream signals its end by leaving the array released.
    if (batch->Array()->release == nullptr) return nullptr;  // the end
    std::string problem;
    // Every batch is checked against the schema read in Open, which gives one child view per
    // column.
    if (!batch->Init(&state_->schema, problem)) {
        PyErr_Format(ErrorType(ErrorKind::InvalidValue),
                     "the Arrow stream gave a batch that does not fit its "
                     "schema: %s",
                     problem.c_str());
        return nullptr;
    }
    return batch;
}

// firstRow should be the table row of the first batch's first row; it only affects the row numbers
// in failure messages.
std::unique_ptr<ColumnValues> ArrowTableReader::Values(
    const std::vector<std::shared_ptr<ArrowBatch>>& batches, std::size_t column,
    std::int64_t firstRow) const {
    std::size_t rows = 0;
    for (const auto& batch : batches) rows += static_cast<std::size_t>(batch->Rows());
    return std::make_unique<ArrowValues>(batches, column, state_->layouts[column],
                                         columns_[column].name, rows, firstRow);
}

// Warns at most once per column over the reader's life. Each unwarned column is scanned only up to
// its first value that would change. Returns false only when importing or calling the warnings
// module failed, with that Python error pending.
bool ArrowTableReader::WarnAboutLosses(const ArrowBatch& batch) {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (state_->warned.count(c) != 0) continue;
        const ColumnLayout& layout = state_->layouts[c];
        const ArrowArrayView* view = batch.Column(c);
        auto warn = [&](const char* text) {
            state_->warned.insert(c);
            // Through the package, which points the warning at the caller's own line.
            OwnedPyObject module(PyImport_ImportModule("raduviroda._warnings"));
            OwnedPyObject done(module ? PyObject_CallMethod(module.get(), "warn_column", "ss",
                                                            columns_[c].name.c_str(), text)
                                      : nullptr);
            return static_cast<bool>(done);
        };
        bool found = false;
        const char* text = nullptr;
        for (std::int64_t i = 0; i < view->length && !found; ++i) {
            if (ArrowArrayViewIsNull(view, i)) continue;
            switch (layout.kind) {
                case Kind::Double:
                    found = std::isinf(ArrowArrayViewGetDoubleUnsafe(view, i));
                    text =
                        "infinite values are sent as missing values (null); the application "
                        "has no infinity";
                    break;
                case Kind::Signed: {
                    const std::int64_t value = ArrowArrayViewGetIntUnsafe(view, i);
                    // Doubles hold every integer up to 2**53 exactly. 9007199254740993, which is
                    // 2**53 + 1, is warned about.
                    found = value > (1LL << 53) || value < -(1LL << 53);
                    text = kLargeIntegers;
                    break;
                }
                case Kind::Unsigned:
                    found = ArrowArrayViewGetUIntUnsafe(view, i) > (1ULL << 53);
                    text = kLargeIntegers;
                    break;
                case Kind::Date:
                    // A tick that is not a multiple of ticksPerSecond carries a fraction: 1500 ms
                    // gives a remainder of 500 and a warning. Day dates and second timestamps
                    // never warn.
                    found = layout.ticksPerSecond > 1 &&
                            ArrowArrayViewGetIntUnsafe(view, i) % layout.ticksPerSecond != 0;
                    text = "fractions of a second are dropped; dates are sent to the second";
                    break;
                case Kind::Decimal: {
                    bool exact;
                    // Each non-null decimal is converted in full just to learn whether it is
                    // exact.
                    DecimalAt(view, i, layout, exact);
                    found = !exact;
                    text =
                        "decimals with more digits than a float64 holds are rounded, since the "
                        "application keeps every number as a float64";
                    break;
                }
                default:
                    // Other kinds never lose anything, so the scan ends after the first non-null
                    // value.
                    i = view->length;
                    break;
            }
        }
        // The column is recorded as warned inside warn, so later batches skip it.
        if (found && !warn(text)) return false;
    }
    return true;
}

}  // namespace raduviroda
