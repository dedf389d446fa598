#include "commands/table_reply.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>

namespace raduviroda::table_reply {

namespace {

// The reply lives in one buffer below 4 GiB (the connector's limit is 1 GiB by default), so a
// token's offset and length fit 32 bits; a larger reply is declined.
constexpr std::size_t kLargestReply = std::numeric_limits<std::uint32_t>::max();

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
    std::string_view key;   // objects: the key whose value comes next
    // kColumn: which keys were seen, and their values.
    bool hasName = false, hasType = false, hasData = false;
    // kRoot / kElement / kParam / kData: keys that must not repeat (json.loads keeps the last).
    bool seenA = false, seenB = false;
};

// The reader's input: the reply text, read but never written, and a separate buffer that takes
// the unescaped strings. RapidJSON's in-situ mode writes strings back into the text it reads;
// here they go to the buffer instead, so that a declined reply is still whole for json.loads.
// Numbers are not copied at all: the handler takes them from the text (Tell is just past one).
class SplitStream {
  public:
    using Ch = char;
    SplitStream(const char* text, char* strings) : head_(text), src_(text), dst_(strings) {}
    Ch Peek() const { return *src_; }
    Ch Take() { return *src_++; }
    std::size_t Tell() const { return static_cast<std::size_t>(src_ - head_); }
    Ch* PutBegin() { return dst_; }
    void Put(Ch c) { *dst_++ = c; }
    std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }
    void Flush() {}
    Ch* Push(std::size_t count) {
        Ch* begin = dst_;
        dst_ += count;
        return begin;
    }
    void Pop(std::size_t count) { dst_ -= count; }

    // For the handler's own reading of plain values (Handler::ReadPlainValues).
    const char* Head() const { return head_; }
    const char* Position() const { return src_; }
    void SetPosition(const char* position) { src_ = position; }
    char* StringCursor() const { return dst_; }
    void SetStringCursor(char* cursor) { dst_ = cursor; }

  private:
    const char* head_;
    const char* src_;
    char* dst_;
};

// Bits of Token::Kind seen in a column, to check them against its type at its end.
constexpr unsigned Bit(Token::Kind kind) {
    return 1u << kind;
}

class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
  public:
    Handler(SplitStream& stream, const char* strings, const Request& request, Table& table)
        : stream_(stream), strings_(strings), request_(request), table_(table) {}

    bool Null() { return Scalar(Token::kNull, nullptr, 0); }
    bool Bool(bool value) { return Scalar(value ? Token::kTrue : Token::kFalse, nullptr, 0); }
    bool RawNumber(const char*, rapidjson::SizeType length, bool) {
        // The stream stands just past the number, in the reply text.
        return Scalar(Token::kNumber, nullptr, length, stream_.Tell() - length);
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        return Scalar(Token::kText, text, length, static_cast<std::size_t>(text - strings_));
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        stack_.back().key = std::string_view(text, length);
        return true;
    }
    bool StartObject() { return Open(false); }
    bool StartArray() { return Open(true); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    // True once the whole reply was read and had what the request asks for.
    bool Complete() const {
        if (!targetFound_) return false;
        if (request_.target == Target::kViewColumns) return success_ == Token::kTrue;
        return true;
    }

  private:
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
                    table_.columns.back().name = table_.paramName;
                    table_.columns.back().kind = ColumnKind::String;
                }
                return true;
            }
            case Role::kTarget:
                if (request_.target == Target::kClassification) return !isObject && !isArray;
                if (!isObject) return false;
                role = Role::kColumn;
                table_.columns.emplace_back();
                if (table_.columns.size() > 1) table_.columns.back().values.reserve(table_.rows);
                kindsSeen_ = 0;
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
        stack_.push_back(frame);
        return role == Role::kColumnValues ? ReadPlainValues(false) : true;
    }

    bool Close() {
        const Frame frame = stack_.back();
        stack_.pop_back();
        if (frame.role == Role::kTarget) {
            targetFound_ = true;
            if (request_.target == Target::kClassification) {
                table_.rows = table_.columns.back().values.size();
            }
        } else if (frame.role == Role::kColumn) {
            return EndColumn(frame);
        }
        return true;
    }

    bool EndColumn(const Frame& frame) {
        if (!frame.hasName || !frame.hasType || !frame.hasData) return false;
        Column& column = table_.columns.back();
        unsigned allowed = Bit(Token::kNull);
        switch (column.kind) {
            case ColumnKind::Float:
                allowed |= Bit(Token::kNumber);
                break;
            case ColumnKind::Bool:
                allowed |= Bit(Token::kTrue) | Bit(Token::kFalse);
                break;
            case ColumnKind::String:
            case ColumnKind::Date:
                allowed |= Bit(Token::kText);
                break;
        }
        if ((kindsSeen_ & ~allowed) != 0) return false;
        column.anyNull = (kindsSeen_ & Bit(Token::kNull)) != 0;
        if (table_.columns.size() == 1) {
            table_.rows = column.values.size();
        } else if (column.values.size() != table_.rows) {
            return false;
        }
        return true;
    }

    // `text` is the unescaped text of a string (null for other values); `offset` and `length`
    // locate the value for its token.
    bool Scalar(Token::Kind kind, const char* text, std::size_t length = 0,
                std::size_t offset = 0) {
        Role role;
        if (!Place(false, false, role)) return false;
        Frame& parent = stack_.back();
        switch (parent.role) {
            case Role::kParam:
                if (parent.key == "Success") success_ = kind;
                if (parent.key == "Name") {
                    nameIsText_ = kind == Token::kText;
                    if (nameIsText_) table_.paramName.assign(text, length);
                }
                return true;
            case Role::kColumn:
                if (parent.key == "name" || parent.key == "type") {
                    if (kind != Token::kText) return false;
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
                }
                return true;
            case Role::kColumnValues:
            case Role::kTarget: {
                if (parent.role == Role::kTarget && kind != Token::kText && kind != Token::kNull) {
                    return false;  // a label that is not text
                }
                Token token;
                token.kind = kind;
                token.offset = static_cast<std::uint32_t>(offset);
                token.length = static_cast<std::uint32_t>(length);
                Column& column = table_.columns.back();
                if (parent.role == Role::kTarget) {
                    if (kind == Token::kNull) column.anyNull = true;
                    column.values.push_back(token);
                    return true;
                }
                Push(column, token);
                return ReadPlainValues(true);
            }
            default:
                return true;
        }
    }

    void Push(Column& column, const Token& token) {
        kindsSeen_ |= Bit(token.kind);
        column.values.push_back(token);
    }

    static const char* SkipSpace(const char* p) {
        while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
        return p;
    }

    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    // Reads one plain value at `p` into the column and moves `p` past it: a number (JSON's
    // grammar exactly), null, true, false, or a string of printable ASCII without escapes.
    // False, with `p` unmoved, for anything else.
    bool PlainValue(const char*& p, Column& column) {
        Token token;
        const char* q = p;
        switch (*q) {
            case 'n':
                if (std::strncmp(q, "null", 4) != 0) return false;
                token.kind = Token::kNull;
                q += 4;
                break;
            case 't':
                if (std::strncmp(q, "true", 4) != 0) return false;
                token.kind = Token::kTrue;
                q += 4;
                break;
            case 'f':
                if (std::strncmp(q, "false", 5) != 0) return false;
                token.kind = Token::kFalse;
                q += 5;
                break;
            case '"': {
                const char* end = q + 1;
                while (*end >= 0x20 && *end < 0x7f && *end != '"' && *end != '\\') ++end;
                if (*end != '"') return false;  // escapes, other bytes: the reader's part
                const std::size_t length = static_cast<std::size_t>(end - q - 1);
                char* cursor = stream_.StringCursor();
                std::memcpy(cursor, q + 1, length);
                cursor[length] = '\0';
                stream_.SetStringCursor(cursor + length + 1);
                token.kind = Token::kText;
                token.offset = static_cast<std::uint32_t>(cursor - strings_);
                token.length = static_cast<std::uint32_t>(length);
                q = end + 1;
                break;
            }
            default: {
                if (*q == '-') ++q;
                if (*q == '0') {
                    ++q;
                } else if (IsDigit(*q)) {
                    while (IsDigit(*q)) ++q;
                } else {
                    return false;  // NaN, Infinity and the rest: the reader's part
                }
                if (*q == '.') {
                    if (!IsDigit(*++q)) return false;
                    while (IsDigit(*q)) ++q;
                }
                if (*q == 'e' || *q == 'E') {
                    ++q;
                    if (*q == '+' || *q == '-') ++q;
                    if (!IsDigit(*q)) return false;
                    while (IsDigit(*q)) ++q;
                }
                token.kind = Token::kNumber;
                token.offset = static_cast<std::uint32_t>(p - stream_.Head());
                token.length = static_cast<std::uint32_t>(q - p);
            }
        }
        Push(column, token);
        p = q;
        return true;
    }

    // Reads the plain values of a column's "data" list directly, as long as they come: the
    // reader's general path costs several times more per value. What is not plain is left to
    // the reader, whose value handler comes back here after it. The stream stands just past a
    // value (`afterValue`: the reader expects ',' or ']' next) or just past '[' (it expects a
    // value or ']'), and is left where the reader can go on by those same rules.
    bool ReadPlainValues(bool afterValue) {
        Column& column = table_.columns.back();
        const char* p = stream_.Position();
        if (!afterValue) {
            const char* first = SkipSpace(p);
            if (!PlainValue(first, column)) return true;
            p = first;
        }
        for (;;) {
            const char* next = SkipSpace(p);
            if (*next != ',') break;
            next = SkipSpace(next + 1);
            if (!PlainValue(next, column)) break;
            p = next;
        }
        stream_.SetPosition(p);
        return true;
    }

    SplitStream& stream_;
    const char* strings_;
    const Request& request_;
    Table& table_;
    std::vector<Frame> stack_;
    std::size_t elementIndex_ = 0;
    unsigned kindsSeen_ = 0;
    Token::Kind success_ = Token::kNull;
    bool nameIsText_ = false;
    bool targetFound_ = false;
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
bool ParseDate(const char* text, std::size_t length, std::int64_t& seconds) {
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

bool ScanTableReply(const std::string& text, const Request& request, Table& table) {
    table = Table();
    if (text.size() >= kLargestReply) return false;
    // Unescaping never makes a string longer, and each gets a NUL: the text's size is enough.
    // Left uninitialised, so that the pages of a reply without strings are never touched.
    table.strings.reset(new (std::nothrow) char[text.size() + 1]);
    if (!table.strings) return false;
    SplitStream stream(text.c_str(), table.strings.get());
    Handler handler(stream, table.strings.get(), request, table);
    rapidjson::Reader reader;
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag |
                                rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNanAndInfFlag | rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    if (result.IsError() || !handler.Complete()) {
        table = Table();
        return false;
    }
    return true;
}

bool ConvertFloats(const char* text, const Token* tokens, std::size_t first, std::size_t last,
                   double* out, std::uint8_t* missing) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t row = first; row < last; ++row) {
        const Token& token = tokens[row];
        if (missing != nullptr) missing[row] = token.kind == Token::kNull;
        if (token.kind == Token::kNull) {
            out[row] = kNaN;
            continue;
        }
        const char* begin = text + token.offset;
        const char* end = begin + token.length;
        const char lead = *begin == '-' ? begin[1] : *begin;
        if (lead < '0' || lead > '9') {
            // The reader also takes Inf and -NaN; json.loads only these three.
            const std::string_view word(begin, token.length);
            if (word == "NaN")
                out[row] = kNaN;
            else if (word == "Infinity")
                out[row] = std::numeric_limits<double>::infinity();
            else if (word == "-Infinity")
                out[row] = -std::numeric_limits<double>::infinity();
            else
                return false;
            continue;
        }
        double value;
        const auto [stop, error] = std::from_chars(begin, end, value);
        // Out of range: json.loads makes 1e400 inf and 1e-400 zero, and an integer that large
        // is a Python int; let the ordinary path decide.
        if (error != std::errc() || stop != end) return false;
        // json.loads reads "-0" as the integer 0, which becomes +0.0.
        if (value == 0.0 && std::memchr(begin, '.', token.length) == nullptr &&
            std::memchr(begin, 'e', token.length) == nullptr &&
            std::memchr(begin, 'E', token.length) == nullptr) {
            value = 0.0;
        }
        out[row] = value;
    }
    return true;
}

bool ConvertBools(const Token* tokens, std::size_t first, std::size_t last, std::uint8_t* out,
                  std::uint8_t* missing) {
    for (std::size_t row = first; row < last; ++row) {
        const Token::Kind kind = tokens[row].kind;
        if (kind != Token::kTrue && kind != Token::kFalse && kind != Token::kNull) return false;
        out[row] = kind == Token::kTrue;
        if (missing != nullptr) missing[row] = kind == Token::kNull;
    }
    return true;
}

bool ConvertDates(const char* strings, const Token* tokens, std::size_t first, std::size_t last,
                  std::int64_t* out, std::uint8_t* missing, std::int64_t& lowest,
                  std::int64_t& highest) {
    for (std::size_t row = first; row < last; ++row) {
        const Token& token = tokens[row];
        if (missing != nullptr) missing[row] = token.kind == Token::kNull;
        if (token.kind == Token::kNull) {
            out[row] = std::numeric_limits<std::int64_t>::min();
            continue;
        }
        std::int64_t seconds;
        if (token.kind != Token::kText ||
            !ParseDate(strings + token.offset, token.length, seconds)) {
            return false;
        }
        out[row] = seconds;
        if (seconds < lowest) lowest = seconds;
        if (seconds > highest) highest = seconds;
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
