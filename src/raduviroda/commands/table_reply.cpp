#include "commands/table_reply.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

namespace raduviroda::table_reply {

Buffer::~Buffer() {
    std::free(data_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

bool Buffer::Reserve(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = bytes;
    return true;
}

bool Buffer::Grow(std::size_t more) {
    constexpr std::size_t kFirst = std::size_t{64} << 10;
    if (more > std::numeric_limits<std::size_t>::max() / 2 - size_) return false;
    return Reserve(std::max({size_ + more, capacity_ + capacity_ / 2, kFirst}));
}

char* Buffer::Release() {
    char* data = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return data;
}

namespace {

// What an open container of the reply is to us.
enum class Role {
    kRoot,          // the reply object
    kCommand,       // its JsonCommand list
    kElement,       // an object in that list (index in Frame::index of the parent)
    kParam,         // JsonCommand[1].Param
    kData,          // JsonCommand[2].Data
    kTarget,        // the list that holds the table
    kColumn,        // one column object of that list
    kColumnValues,  // the column's "data" list
    kOther,         // anything else: skipped
};

struct Frame {
    Role role = Role::kOther;
    std::size_t index = 0;  // lists: index of the next element; kElement: its own index
    std::string key;        // objects: the key whose value comes next
    // kColumn: which keys were seen.
    bool hasName = false, hasType = false, hasData = false;
    // kRoot / kElement / kParam / kData: keys that must not repeat (json.loads keeps the last).
    bool seenA = false, seenB = false;
};

// The reader's input: the pieces one after the other. Numbers and strings that RapidJSON reads
// go to its own stack (it copies them), so a value cut by a piece's end reaches the handler
// whole; the plain values that the handler reads itself never cross a piece's end.
class Converter;

class PieceStream {
  public:
    using Ch = char;
    explicit PieceStream(PieceSource& source) : source_(source) {}

    // From now on the pieces go to `converter` when read, which releases them once it
    // converted the numbers taken from them.
    void ConvertWith(Converter* converter) { converter_ = converter; }
    // The piece being read is done with.
    void ReleaseHeld();

    Ch Peek() { return p_ != end_ || Refill() ? *p_ : '\0'; }
    Ch Take() { return p_ != end_ || Refill() ? *p_++ : '\0'; }
    std::size_t Tell() const { return base_ + static_cast<std::size_t>(p_ - begin_); }
    // Not used when not reading in place; declared for RapidJSON's stream concept.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

    // For the handler's own reading of plain values within the current piece.
    const char* Position() const { return p_; }
    const char* End() const { return end_; }
    void SetPosition(const char* position) { p_ = position; }

  private:
    bool Refill() {
        const char* data = nullptr;
        std::size_t size = 0;
        ReleaseHeld();
        if (ended_ || !source_.Next(data, size) || size == 0) {
            ended_ = true;
            return false;
        }
        base_ += static_cast<std::size_t>(end_ - begin_);
        begin_ = p_ = data;
        end_ = data + size;
        held_ = true;
        return true;
    }

    PieceSource& source_;
    Converter* converter_ = nullptr;
    bool held_ = false;
    const char* begin_ = nullptr;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    std::size_t base_ = 0;
    bool ended_ = false;
};

// Converts numbers of the plain-value loop on a thread of its own: the reader notes where each
// number's text is (in a piece it has not released) and where its double goes (in a column
// buffer of its final size), and hands over each piece's notes when it moves past the piece.
class Converter {
  public:
    explicit Converter(PieceSource& source) : source_(source) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Converter() { Finish(); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    void Add(const char* text, std::size_t length, char* out) {
        batch_.push_back(Number{text, static_cast<std::uint32_t>(length), out});
    }
    // Pieces handed over and not converted yet: when more than one waits, the converting
    // thread is the slower of the two, and the reader converts numbers itself meanwhile.
    bool Behind() const { return waiting_.load(std::memory_order_relaxed) > 1; }

    // The reader moved past a piece: convert its numbers, then release it.
    void PieceDone() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(batch_));
            waiting_.fetch_add(1, std::memory_order_relaxed);
        }
        batch_ = {};
        changed_.notify_one();
    }
    // Waits until everything handed over is converted; false when a number could not be.
    bool Finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_ = true;
            }
            changed_.notify_one();
            thread_.join();
        }
        return !failed_;
    }

  private:
    struct Number {
        const char* text;
        std::uint32_t length;
        char* out;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return finished_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::vector<Number> batch = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            for (const Number& number : batch) {
                double value;
                if (!ParseFloat(number.text, number.length, value)) {
                    failed_ = true;
                    value = 0.0;
                }
                std::memcpy(number.out, &value, sizeof value);
            }
            source_.Release();
            waiting_.fetch_sub(1, std::memory_order_relaxed);
            lock.lock();
        }
    }

    PieceSource& source_;
    std::vector<Number> batch_;  // the reader's, for the piece it reads
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<Number>> queue_;
    bool finished_ = false;
    std::atomic<std::size_t> waiting_{0};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

void PieceStream::ReleaseHeld() {
    if (!held_) return;
    held_ = false;
    if (converter_ != nullptr) {
        converter_->PieceDone();
    } else {
        source_.Release();
    }
}

// Rows of the first column from which a second thread converts the later columns' numbers.
constexpr std::size_t kRowsForConverter = std::size_t{1} << 16;

using Stored = Column::Stored;

Stored StoredFor(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::Float:
            return Stored::kNumber;
        case ColumnKind::Bool:
            return Stored::kFlag;
        case ColumnKind::Date:
            return Stored::kDate;
        case ColumnKind::String:
            return Stored::kText;
    }
    return Stored::kNothing;
}

std::size_t WidthOf(Stored stored) {
    switch (stored) {
        case Stored::kNumber:
        case Stored::kDate:
            return 8;
        case Stored::kFlag:
            return 1;
        default:
            return 0;
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
  public:
    Handler(PieceStream& stream, PieceSource& source, const Request& request, Table& table,
            unsigned threads)
        : stream_(stream), source_(source), request_(request), table_(table), threads_(threads) {}

    // Waits for the numbers handed to the second thread; false when one could not be converted.
    bool FinishConverting() {
        stream_.ReleaseHeld();
        return converter_ == nullptr || converter_->Finish();
    }

    bool Null() { return Scalar(Kind::kNull, nullptr, 0); }
    bool Bool(bool value) { return Scalar(value ? Kind::kTrue : Kind::kFalse, nullptr, 0); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        return Scalar(Kind::kNumber, text, length);
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return Scalar(Kind::kText, text, length);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        stack_.back().key.assign(text, length);
        return true;
    }
    bool StartObject() { return Open(false); }
    bool StartArray() { return Open(true); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    // True once the whole reply was read and had what the request asks for.
    bool Complete() const {
        if (!targetFound_) return false;
        if (request_.target == Target::kViewColumns) return success_ == Kind::kTrue;
        return true;
    }

  private:
    enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kText };

    // Where a value that starts now goes: the role its container gives it (kOther to skip),
    // or false for a reply that we decline.
    bool Place(bool isObject, bool isArray, Role& role) {
        role = Role::kOther;
        if (stack_.empty()) {
            if (!isObject) return false;  // not a dict: the ordinary path says why
            role = Role::kRoot;
            return true;
        }
        Frame& parent = stack_.back();
        switch (parent.role) {
            case Role::kRoot:
                if (parent.key != "JsonCommand") return true;
                if (parent.seenA || !isArray) return false;
                parent.seenA = true;
                role = Role::kCommand;
                return true;
            case Role::kCommand: {
                const std::size_t index = parent.index++;
                if ((index == 1 || index == 2) && isObject) role = Role::kElement;
                elementIndex_ = index;
                return true;
            }
            case Role::kElement: {
                const bool param = parent.index == 1 && parent.key == "Param";
                const bool data = parent.index == 2 && parent.key == "Data";
                if (!param && !data) return true;
                if (parent.seenA || !isObject) return false;
                parent.seenA = true;
                role = param ? Role::kParam : Role::kData;
                return true;
            }
            case Role::kParam:
                if (parent.key == "Success" || parent.key == "Name") {
                    // Only scalars are of use; each may appear once.
                    bool& seen = parent.key == "Success" ? parent.seenA : parent.seenB;
                    if (seen) return false;
                    seen = true;
                }
                return true;
            case Role::kData: {
                const std::string_view wanted = request_.target == Target::kClassification
                                                    ? std::string_view(table_.paramName)
                                                    : std::string_view(request_.key);
                if (request_.target == Target::kClassification && !nameIsText_) return false;
                if (parent.key != wanted) return true;
                if (parent.seenA || !isArray) return false;
                parent.seenA = true;
                role = Role::kTarget;
                if (request_.target == Target::kClassification) {
                    table_.columns.emplace_back();
                    Column& column = table_.columns.back();
                    column.name = table_.paramName;
                    column.kind = ColumnKind::String;
                    column.typed = true;
                }
                return true;
            }
            case Role::kTarget:
                if (request_.target == Target::kClassification) return !isObject && !isArray;
                if (!isObject) return false;
                role = Role::kColumn;
                table_.columns.emplace_back();
                return true;
            case Role::kColumn:
                if (parent.key == "data") {
                    if (parent.hasData || !isArray) return false;
                    parent.hasData = true;
                    role = Role::kColumnValues;
                    return true;
                }
                // A name or type that is a list or an object: not text.
                return !((isObject || isArray) && (parent.key == "name" || parent.key == "type"));
            case Role::kColumnValues:
                return !isObject && !isArray;  // lists or objects as values: not ours
            case Role::kOther:
                return true;
        }
        return false;
    }

    bool Open(bool isArray) {
        Role role;
        if (!Place(!isArray, isArray, role)) return false;
        Frame frame;
        frame.role = role;
        if (role == Role::kElement) frame.index = elementIndex_;
        stack_.push_back(std::move(frame));
        // The reader calls this before it takes the '[': the list's first value is its to
        // read, and the plain-value loop takes over after it (Scalar).
        return true;
    }

    bool Close() {
        const Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.role == Role::kTarget) {
            targetFound_ = true;
            if (request_.target == Target::kClassification) {
                Column& column = table_.columns.back();
                if (!Settle(column)) return false;
                table_.rows = column.rows;
            }
        } else if (frame.role == Role::kColumn) {
            return EndColumn(frame);
        }
        return true;
    }

    // The column's values in the form its type asks for, once it is known: nulls read before
    // the first value are written out, and text read before a Date type became dates.
    bool Settle(Column& column) {
        const Stored wanted = StoredFor(column.kind);
        if (column.stored == Stored::kNothing) return Store(column, wanted);
        if (column.stored == wanted) return true;
        if (column.stored != Stored::kText || wanted != Stored::kDate) return false;
        // "type": "Date" after the data: the text becomes dates now.
        column.stored = Stored::kDate;
        if (!column.values.Reserve(column.rows * 8)) return false;
        for (const TextRef& text : column.texts) {
            std::int64_t seconds = kNaT;
            if (!text.null &&
                !DateValue(column, table_.strings.data() + text.offset, text.length, seconds)) {
                return false;
            }
            column.values.Push(seconds);
        }
        std::vector<TextRef>().swap(column.texts);
        return true;
    }

    bool EndColumn(const Frame& frame) {
        if (!frame.hasName || !frame.hasType || !frame.hasData) return false;
        Column& column = table_.columns.back();
        if (!Settle(column)) return false;
        if (table_.columns.size() == 1) {
            table_.rows = column.rows;
        } else if (column.rows != table_.rows) {
            return false;
        }
        return true;
    }

    // From now on the column's values are stored as `stored`: what was read so far (nulls
    // only) is written out in that form. False when the column already holds another form,
    // or its type takes none of this.
    bool Store(Column& column, Stored stored) {
        if (column.stored == stored) return true;
        if (column.stored != Stored::kNothing) return false;
        if (column.typed) {
            const Stored wanted = StoredFor(column.kind);
            if (stored != wanted && !(stored == Stored::kText && wanted == Stored::kDate)) {
                return false;
            }
        }
        column.stored = stored;
        // A column after the first has the first one's length; more would be declined anyway.
        const std::size_t expected = table_.columns.size() > 1 ? table_.rows : 0;
        const std::size_t nulls = column.rows;
        if (stored == Stored::kText) {
            column.texts.reserve(std::max(expected, nulls));
        } else if (!column.values.Reserve(std::max(expected, nulls) * WidthOf(stored))) {
            return false;
        }
        for (std::size_t i = 0; i < nulls; ++i) {
            if (!PushNullValue(column)) return false;
        }
        if (nulls > 0) {
            if (!column.missing.Reserve(std::max(expected, nulls))) return false;
            for (std::size_t i = 0; i < nulls; ++i) column.missing.Push(std::uint8_t{1});
        }
        return true;
    }

    bool PushNullValue(Column& column) {
        switch (column.stored) {
            case Stored::kNumber:
                return column.values.Push(kNaN);
            case Stored::kFlag:
                return column.values.Push(std::uint8_t{0});
            case Stored::kDate:
                return column.values.Push(kNaT);
            case Stored::kText:
                column.texts.emplace_back();
                return true;
            case Stored::kNothing:
                return true;
        }
        return false;
    }

    bool AddNull(Column& column) {
        if (column.stored != Stored::kNothing) {
            if (column.missing.size() == 0) {
                // The first null: every value before it was there.
                const std::size_t expected = table_.columns.size() > 1 ? table_.rows : 0;
                if (!column.missing.Reserve(std::max(expected, column.rows + 1))) return false;
                for (std::size_t i = 0; i < column.rows; ++i) column.missing.Push(std::uint8_t{0});
            }
            if (!column.missing.Push(std::uint8_t{1}) || !PushNullValue(column)) return false;
        }
        ++column.rows;
        return true;
    }

    // After a value that was there.
    bool Present(Column& column) {
        ++column.rows;
        return column.missing.size() == 0 || column.missing.Push(std::uint8_t{0});
    }

    // `inPiece`: the text stays where it is until the piece is released (the plain-value
    // loop's numbers), so its conversion may wait for the second thread.
    bool AddNumber(Column& column, const char* text, std::size_t length, bool inPiece = false) {
        if (!Store(column, Stored::kNumber)) return false;
        if (inPiece && Later(column) && table_.rows >= kRowsForConverter && threads_ > 1) {
            if (converter_ == nullptr) StartConverter();
            if (converter_ != nullptr && !converter_->Behind()) {
                // A later column has its final size: the place of this value stays put.
                char* out = column.values.Claim(sizeof(double));
                if (out == nullptr) return false;
                converter_->Add(text, length, out);
                return Present(column);
            }
        }
        double value;
        if (!ParseFloat(text, length, value)) return false;
        return column.values.Push(value) && Present(column);
    }

    // A column after the first: its length is known, and one value more than that declines.
    bool Later(const Column& column) const {
        return request_.target != Target::kClassification && table_.columns.size() > 1 &&
               &column == &table_.columns.back();
    }

    void StartConverter() {
        try {
            converter_ = std::make_unique<Converter>(source_);
            stream_.ConvertWith(converter_.get());
        } catch (const std::system_error&) {
            threads_ = 1;  // no thread to be had: this one converts
        }
    }

    bool AddFlag(Column& column, bool value) {
        if (!Store(column, Stored::kFlag)) return false;
        return column.values.Push(static_cast<std::uint8_t>(value)) && Present(column);
    }

    bool DateValue(Column& column, const char* text, std::size_t length, std::int64_t& seconds) {
        if (!ParseDate(text, length, seconds)) return false;
        column.lowest = std::min(column.lowest, seconds);
        column.highest = std::max(column.highest, seconds);
        return true;
    }

    bool AddText(Column& column, const char* text, std::size_t length) {
        const bool date = column.typed && column.kind == ColumnKind::Date;
        if (!Store(column, date ? Stored::kDate : Stored::kText)) return false;
        if (date) {
            std::int64_t seconds;
            return DateValue(column, text, length, seconds) && column.values.Push(seconds) &&
                   Present(column);
        }
        if (length > std::numeric_limits<std::uint32_t>::max()) return false;
        TextRef ref;
        ref.offset = table_.strings.size();
        ref.length = static_cast<std::uint32_t>(length);
        ref.null = false;
        if (!table_.strings.Append(text, length)) return false;
        column.texts.push_back(ref);
        return Present(column);
    }

    bool AddValue(Column& column, Kind kind, const char* text, std::size_t length) {
        if (Later(column) && column.rows >= table_.rows) return false;  // longer than the first
        switch (kind) {
            case Kind::kNull:
                return AddNull(column);
            case Kind::kFalse:
            case Kind::kTrue:
                return AddFlag(column, kind == Kind::kTrue);
            case Kind::kNumber:
                return AddNumber(column, text, length);
            case Kind::kText:
                return AddText(column, text, length);
        }
        return false;
    }

    // `text` is the unescaped text of a string or the text of a number (null otherwise).
    bool Scalar(Kind kind, const char* text, std::size_t length) {
        Role role;
        if (!Place(false, false, role)) return false;
        Frame& parent = stack_.back();
        switch (parent.role) {
            case Role::kParam:
                if (parent.key == "Success") success_ = kind;
                if (parent.key == "Name") {
                    nameIsText_ = kind == Kind::kText;
                    if (nameIsText_) table_.paramName.assign(text, length);
                }
                return true;
            case Role::kColumn:
                if (parent.key == "name" || parent.key == "type") {
                    if (kind != Kind::kText) return false;
                    bool& seen = parent.key == "name" ? parent.hasName : parent.hasType;
                    if (seen) return false;
                    seen = true;
                    Column& column = table_.columns.back();
                    if (parent.key == "name") {
                        column.name.assign(text, length);
                        return true;
                    }
                    const std::string_view type(text, length);
                    if (type == "Float")
                        column.kind = ColumnKind::Float;
                    else if (type == "String")
                        column.kind = ColumnKind::String;
                    else if (type == "Bool")
                        column.kind = ColumnKind::Bool;
                    else if (type == "Date")
                        column.kind = ColumnKind::Date;
                    else
                        return false;  // 1DCurve and the rest: the ordinary path
                    column.typed = true;
                }
                return true;
            case Role::kTarget:
                // A classification's labels: text or null.
                if (kind != Kind::kText && kind != Kind::kNull) return false;
                return AddValue(table_.columns.back(), kind, text, length);
            case Role::kColumnValues:
                return AddValue(table_.columns.back(), kind, text, length) && ReadPlainValues();
            default:
                return true;
        }
    }

    static const char* SkipSpace(const char* p) {
        while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
        return p;
    }

    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    // Past the digits at `q`, eight bytes at a time while eight are left before `end` (the
    // piece's end, behind which the NUL guard stops the byte loop). Numbers of 15 to 17
    // digits are most of a table reply, and this scan is much of the reading thread's work.
    static const char* SkipDigits(const char* q, const char* end) {
        constexpr std::uint64_t kZeros = 0x3030303030303030ull;
        constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
        constexpr std::uint64_t kTen = 0x7676767676767676ull;  // 0x80 - 10 in each byte
        constexpr std::uint64_t kHigh = 0x8080808080808080ull;
        while (kLittleEndian && end - q >= 8) {
            std::uint64_t bytes;
            std::memcpy(&bytes, q, 8);
            const std::uint64_t offset = bytes ^ kZeros;  // a digit becomes 0 to 9
            // The high bit of each byte that is not a digit: 10 or more, or a high bit of its
            // own (masked first, so that no byte carries into the next).
            const std::uint64_t other = (((offset & kLow7) + kTen) | offset) & kHigh;
            if (other != 0) return q + (LowestSetBit(other) >> 3);
            q += 8;
        }
        while (IsDigit(*q)) ++q;
        return q;
    }

    // The first byte in memory order is the lowest on little-endian machines; on others the
    // byte loop alone is used.
    static constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    static unsigned LowestSetBit(std::uint64_t value) {
        return static_cast<unsigned>(__builtin_ctzll(value));
    }

    // Reads one plain value at `p`, which ends before `end` (the piece's end, where a NUL
    // stands), into the column and moves `p` past it: a number (JSON's grammar exactly), null,
    // true, false, or a string of printable ASCII without escapes. `ok` false: the value does
    // not fit the column (decline). Returns false, with `p` unmoved, for anything else, and for
    // a value that may go on in the next piece: RapidJSON reads those.
    bool PlainValue(const char*& p, const char* end, Column& column, bool& ok) {
        const char* q = p;
        if (Later(column) && column.rows >= table_.rows) {
            ok = false;  // longer than the first column
            return true;
        }
        switch (*q) {
            case 'n':
                if (end - q < 4 || std::memcmp(q, "null", 4) != 0) return false;
                ok = AddNull(column);
                q += 4;
                break;
            case 't':
                if (end - q < 4 || std::memcmp(q, "true", 4) != 0) return false;
                ok = AddFlag(column, true);
                q += 4;
                break;
            case 'f':
                if (end - q < 5 || std::memcmp(q, "false", 5) != 0) return false;
                ok = AddFlag(column, false);
                q += 5;
                break;
            case '"': {
                const char* close = q + 1;
                while (*close >= 0x20 && *close < 0x7f && *close != '"' && *close != '\\') ++close;
                if (close == end || *close != '"') return false;  // escapes, other bytes
                ok = AddText(column, q + 1, static_cast<std::size_t>(close - q - 1));
                q = close + 1;
                break;
            }
            default: {
                if (*q == '-') ++q;
                if (*q == '0') {
                    ++q;
                } else if (IsDigit(*q)) {
                    q = SkipDigits(q, end);
                } else {
                    return false;  // NaN, Infinity and the rest: the reader's part
                }
                if (*q == '.') {
                    if (!IsDigit(*++q)) return false;
                    q = SkipDigits(q, end);
                }
                if (*q == 'e' || *q == 'E') {
                    ++q;
                    if (*q == '+' || *q == '-') ++q;
                    if (!IsDigit(*q)) return false;
                    q = SkipDigits(q, end);
                }
                if (q >= end) return false;  // the next piece may hold more digits
                ok = AddNumber(column, p, static_cast<std::size_t>(q - p), true);
            }
        }
        p = q;
        return true;
    }

    // Reads the plain values of a column's "data" list directly, as long as they come within
    // the current piece: the reader's general path costs several times more per value. What is
    // not plain is left to the reader, whose value handler comes back here after it. The stream
    // stands just past a value (the reader expects ',' or ']' next) and is left where the reader
    // can go on by that same rule.
    bool ReadPlainValues() {
        Column& column = table_.columns.back();
        const char* p = stream_.Position();
        const char* end = stream_.End();
        if (p == nullptr) return true;
        bool ok = true;
        for (;;) {
            const char* next = SkipSpace(p);
            if (next >= end || *next != ',') break;
            next = SkipSpace(next + 1);
            if (next >= end || !PlainValue(next, end, column, ok)) break;
            if (!ok) return false;
            p = next;
        }
        stream_.SetPosition(p);
        return true;
    }

    PieceStream& stream_;
    PieceSource& source_;
    const Request& request_;
    Table& table_;
    unsigned threads_;
    std::unique_ptr<Converter> converter_;
    std::vector<Frame> stack_;
    std::size_t elementIndex_ = 0;
    Kind success_ = Kind::kNull;
    bool nameIsText_ = false;
    bool targetFound_ = false;
};

// A whole text handed out in pieces, each copied next to a NUL (ScanTableReply).
class TextPieces : public PieceSource {
  public:
    TextPieces(const std::string& text, std::size_t pieceSize)
        : text_(text), pieceSize_(std::max<std::size_t>(1, pieceSize)) {}
    bool Next(const char*& data, std::size_t& size) override {
        if (at_ >= text_.size()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        pieces_.emplace_back(text_, at_, pieceSize_);
        at_ += pieces_.back().size();
        data = pieces_.back().c_str();
        size = pieces_.back().size();
        return true;
    }
    void Release() override {
        std::lock_guard<std::mutex> lock(mutex_);
        pieces_.pop_front();
    }

  private:
    const std::string& text_;
    const std::size_t pieceSize_;
    std::size_t at_ = 0;
    std::mutex mutex_;
    std::deque<std::string> pieces_;  // handed out, not released
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian; H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool Digits(const char* text, int count, unsigned& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned('0');
        if (digit > 9) return false;
        value = value * 10 + digit;
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS" of a real date and time (no leap seconds) as seconds since the epoch.
bool ParseDateText(const char* text, std::size_t length, std::int64_t& seconds) {
    if (length != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':') {
        return false;
    }
    unsigned year, month, day, hour, minute, second;
    if (!Digits(text, 4, year) || !Digits(text + 5, 2, month) || !Digits(text + 8, 2, day) ||
        !Digits(text + 11, 2, hour) || !Digits(text + 14, 2, minute) ||
        !Digits(text + 17, 2, second)) {
        return false;
    }
    static constexpr unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || day < 1 ||
        day > kDaysIn[month - 1] + (month == 2 && leap ? 1u : 0u) || hour > 23 || minute > 59 ||
        second > 59) {
        return false;
    }
    seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

}  // namespace

bool ParseDate(const char* text, std::size_t length, std::int64_t& seconds) {
    return ParseDateText(text, length, seconds);
}

bool ReadTableReply(PieceSource& source, const Request& request, Table& table, unsigned threads) {
    table = Table();
    PieceStream stream(source);
    Handler handler(stream, source, request, table, threads);
    rapidjson::Reader reader;
    constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNanAndInfFlag | rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    const bool converted = handler.FinishConverting();
    if (result.IsError() || !handler.Complete() || !converted) {
        table = Table();
        return false;
    }
    return true;
}

bool ScanTableReply(const std::string& text, const Request& request, Table& table,
                    std::size_t pieceSize, unsigned threads) {
    TextPieces pieces(text, pieceSize);
    return ReadTableReply(pieces, request, table, threads);
}

bool ParseFloat(const char* begin, std::size_t length, double& value) {
    const char* end = begin + length;
    if (length == 0) return false;
    const char lead = *begin == '-' && length > 1 ? begin[1] : *begin;
    if (lead < '0' || lead > '9') {
        // The reader also takes Inf and -NaN; json.loads only these three.
        const std::string_view word(begin, length);
        if (word == "NaN")
            value = kNaN;
        else if (word == "Infinity")
            value = std::numeric_limits<double>::infinity();
        else if (word == "-Infinity")
            value = -std::numeric_limits<double>::infinity();
        else
            return false;
        return true;
    }
    const auto [stop, error] = std::from_chars(begin, end, value);
    // Out of range: json.loads makes 1e400 inf and 1e-400 zero, and an integer that large
    // is a Python int; let the ordinary path decide.
    if (error != std::errc() || stop != end) return false;
    // json.loads reads "-0" as the integer 0, which becomes +0.0.
    if (value == 0.0 && std::memchr(begin, '.', length) == nullptr &&
        std::memchr(begin, 'e', length) == nullptr && std::memchr(begin, 'E', length) == nullptr) {
        value = 0.0;
    }
    return true;
}

bool DatesFitNanoseconds(std::int64_t lowest, std::int64_t highest) {
    // Timestamp.min is INT64_MIN + 1 ns (INT64_MIN is NaT), Timestamp.max INT64_MAX ns: whole
    // seconds from -9223372036 to 9223372036.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000;
    return lowest > highest || (lowest >= -kLimit && highest <= kLimit);
}

void ScaleDates(std::int64_t* values, std::size_t count, std::int64_t factor) {
    constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
    for (std::size_t row = 0; row < count; ++row) {
        if (values[row] != kNaT) values[row] *= factor;
    }
}

}  // namespace raduviroda::table_reply
