#include "common/json_input.h"

#include "common/text.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace emulator {
namespace {

// --- UTF-8 ----------------------------------------------------------------------------------

// The length of the valid UTF-8 sequence at p, or 0.
std::size_t SequenceLength(const unsigned char* p, std::size_t left) {
    const unsigned c = p[0];
    auto tail = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    if (c < 0xC2) return 0;
    if (c < 0xE0) return tail(1) ? 2 : 0;
    if (c < 0xF0) {
        if (!tail(1) || !tail(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // a surrogate
        return 3;
    }
    if (c < 0xF5) {
        if (!tail(1) || !tail(2) || !tail(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// A surrogate code point encoded as UTF-8 would encode any other (what RapidJSON makes of a
// lone surrogate escape): its value, else 0.
unsigned EncodedSurrogate(const unsigned char* p, std::size_t left) {
    if (left < 3 || p[0] != 0xED || p[1] < 0xA0 || p[1] > 0xBF || (p[2] & 0xC0) != 0x80) return 0;
    return 0xD000u | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
}

// What is wrong with the invalid sequence at `at`.
std::string DescribeInvalid(std::string_view text, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    if (unsigned surrogate = EncodedSurrogate(p, text.size() - at)) {
        return "holds the lone surrogate \\u" + HexDigits(surrogate, 4) +
               ", which is not a character: text must be valid Unicode (UTF-8)";
    }
    return "is not valid UTF-8 (byte 0x" + HexDigits(p[0], 2) + " at " + std::to_string(at) +
           " of the text)";
}

// --- reading ---------------------------------------------------------------------------------

// A RapidJSON input stream over [begin, end), with its position open to the handler: the
// handler reads lists of numbers itself and moves the position past them.
struct TextStream {
    using Ch = char;
    const char* begin;
    const char* at;
    const char* end;

    Ch Peek() const { return at < end ? *at : '\0'; }
    Ch Take() { return at < end ? *at++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(at - begin); }
    // Only in-situ parsing writes to the stream, and this one is not used so.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }
};

// The list positions are counted for the handler: the reader below is iterative, which calls
// StartArray before it takes the '['.
constexpr unsigned kReadFlags = kInputParseFlags;
static_assert((kReadFlags & rapidjson::kParseIterativeFlag) != 0,
              "the list reader relies on the iterative parser's order of events");

using ListValue = JsonListValue;
static_assert(sizeof(ListValue) == 16, "a list of a million values is 16 MB while it is read");

// The values of a list, in the parts its threads read.
using ListParts = std::vector<std::vector<ListValue>>;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* SkipBlanks(const char* p, const char* end) {
    while (p < end && IsBlank(*p)) ++p;
    return p;
}

bool StartsWith(const char* p, const char* end, std::string_view word) {
    return static_cast<std::size_t>(end - p) >= word.size() &&
           std::memcmp(p, word.data(), word.size()) == 0;
}

// Reads one JSON number at p (strictly as JSON writes it), or null, NaN, Infinity, -Infinity.
// Returns the end of it, or null when there is none that this reader takes.
const char* ReadListValue(const char* p, const char* end, ListValue& out) {
    if (p == end) return nullptr;
    if (*p == 'n') {
        if (!StartsWith(p, end, "null")) return nullptr;
        out.kind = ListValue::Null;
        return p + 4;
    }
    if (*p == 'N' || *p == 'I' || (*p == '-' && p + 1 < end && p[1] == 'I')) {
        for (auto [word, value] :
             {std::pair<std::string_view, double>{"NaN", std::numeric_limits<double>::quiet_NaN()},
              {"Infinity", std::numeric_limits<double>::infinity()},
              {"-Infinity", -std::numeric_limits<double>::infinity()}}) {
            if (StartsWith(p, end, word)) {
                out.kind = ListValue::Double;
                out.number = value;
                return p + word.size();
            }
        }
        return nullptr;
    }
    const char* start = p;
    const bool minus = *p == '-';
    if (minus) ++p;
    if (p == end || *p < '0' || *p > '9') return nullptr;
    // The digits as one integer, while it holds them exactly (19 digits always fit).
    std::uint64_t mantissa = 0;
    int digits = 0;
    int exponent10 = 0;
    auto digit = [&](char c) {
        if (digits < 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            if (mantissa != 0) ++digits;
            return true;
        }
        return false;
    };
    bool exact = true;  // mantissa holds every significant digit
    if (*p == '0') {
        ++p;
    } else {
        while (p < end && *p >= '0' && *p <= '9') exact = digit(*p++) && exact;
    }
    const char* digitsEnd = p;
    bool whole = true;
    if (p < end && *p == '.') {
        whole = false;
        ++p;
        const char* fraction = p;
        while (p < end && *p >= '0' && *p <= '9') {
            exact = digit(*p++) && exact;
            --exponent10;
        }
        if (p == fraction) return nullptr;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        whole = false;
        ++p;
        const bool negative = p < end && *p == '-';
        if (p < end && (*p == '+' || *p == '-')) ++p;
        const char* first = p;
        int value = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            if (value < 100000) value = value * 10 + (*p - '0');
            ++p;
        }
        if (p == first) return nullptr;
        exponent10 += negative ? -value : value;
    }
    if (whole) {
        std::uint64_t magnitude = mantissa;
        bool fits = exact;
        if (!fits) {
            auto [last, error] = std::from_chars(start + (minus ? 1 : 0), digitsEnd, magnitude);
            fits = error == std::errc() && last == digitsEnd;
        }
        if (fits) {
            // RapidJSON's choice: the smallest of int, unsigned, int64, uint64 that holds it.
            if (minus && magnitude <= 2147483648u) {
                out.kind = ListValue::Int;
                out.bits = ~magnitude + 1;
                return p;
            }
            if (minus && magnitude <= 9223372036854775808u) {
                out.kind = ListValue::Int64;
                out.bits = ~magnitude + 1;
                return p;
            }
            if (!minus) {
                out.kind = magnitude <= 0xFFFFFFFFu ? ListValue::Uint : ListValue::Uint64;
                out.bits = magnitude;
                return p;
            }
        }
        // Too large for 64 bits: a double, as RapidJSON reads it.
    }
    // Clinger's fast path: an integer of at most 53 bits and a power of ten up to 1e22 are
    // both exact doubles, so one multiplication or division rounds correctly. The rest (about
    // half of all random doubles, with 17 digits) goes to std::from_chars.
    constexpr std::uint64_t kExactInteger = std::uint64_t{1} << 53;
    if (exact && mantissa <= kExactInteger && exponent10 >= -22 && exponent10 <= 22) {
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        double value = static_cast<double>(mantissa);
        value = exponent10 < 0 ? value / kPowers[-exponent10] : value * kPowers[exponent10];
        out.kind = ListValue::Double;
        out.number = minus ? -value : value;
        return p;
    }
    auto [last, error] = std::from_chars(start, p, out.number);
    // Out of range (1e400) goes back to RapidJSON, which has its own word for it.
    if (error != std::errc() || last != p) return nullptr;
    out.kind = ListValue::Double;
    return p;
}

// Reads the values of a list from `p` (after '[' or a ',') up to `end`, where the last value
// (and blanks) must end: value (, value)*. Gives up when `stop` is set (another part failed).
bool ReadListPart(const char* p, const char* end, std::vector<ListValue>& out,
                  const std::atomic<bool>& stop) {
    for (std::size_t count = 1;; ++count) {
        if (count % 4096 == 0 && stop.load(std::memory_order_relaxed)) return false;
        p = SkipBlanks(p, end);
        ListValue value{};
        p = ReadListValue(p, end, value);
        if (!p) return false;
        out.push_back(value);
        p = SkipBlanks(p, end);
        if (p == end) return true;
        if (*p != ',') return false;
        ++p;
    }
}

// Values read on one thread before a list is split over several.
constexpr std::size_t kProbeValues = 8192;

// What a list reader knows about where lists end, so that nested lists do not search the same
// text again and again: no ']' lies in [from, close), and close is one.
struct CloseMemo {
    const char* from = nullptr;
    const char* close = nullptr;
};

// Reads a whole list of numbers whose '[' is at `open`. On success `close` is its ']'. On
// failure the list holds something else (or is not JSON), and RapidJSON reads it.
//
// A long list is split at commas over the machine's threads. The end of the list is the first
// ']' after its start unless the list holds a text or a list, and then the part that meets it
// fails (and stops the others): the split points need no more care than that.
bool ReadNumberList(const char* open, const char* end, ListParts& parts, const char*& close,
                    CloseMemo& memo) {
    parts.assign(1, {});
    std::vector<ListValue>& out = parts[0];
    const char* p = SkipBlanks(open + 1, end);
    if (p == end || *p == ']') return false;  // empty: RapidJSON is quick enough
    const char c = *p;
    if (!(c == '-' || (c >= '0' && c <= '9') || c == 'n' || c == 'N' || c == 'I')) return false;

    // The first values on this thread: most lists end here.
    out.reserve(kProbeValues);
    for (std::size_t count = 0;; ++count) {
        if (count == kProbeValues) break;
        p = SkipBlanks(p, end);
        ListValue value{};
        p = ReadListValue(p, end, value);
        if (!p) return false;
        out.push_back(value);
        p = SkipBlanks(p, end);
        if (p == end) return false;
        if (*p == ']') {
            close = p;
            return true;
        }
        if (*p != ',') return false;
        ++p;
    }

    if (memo.from != nullptr && memo.from <= p && p <= memo.close) {
        close = memo.close;
    } else {
        const void* found = std::memchr(p, ']', static_cast<std::size_t>(end - p));
        if (!found) return false;
        close = static_cast<const char*>(found);
        memo = CloseMemo{p, close};
    }
    const std::size_t bytes = static_cast<std::size_t>(close - p);
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    // Part k runs from bounds[k] to bounds[k + 1], split at commas (bounds[k] is the comma).
    std::vector<const char*> bounds{p};
    for (std::size_t k = 1; k < threads; ++k) {
        const char* guess = p + bytes * k / threads;
        if (guess <= bounds.back()) continue;
        const void* comma = std::memchr(guess, ',', static_cast<std::size_t>(close - guess));
        if (!comma) break;
        bounds.push_back(static_cast<const char*>(comma));
    }
    bounds.push_back(close);
    const std::size_t count = bounds.size() - 1;
    auto partStart = [&](std::size_t k) { return k == 0 ? bounds[0] : bounds[k] + 1; };

    parts.resize(1 + count);
    std::vector<ListValue>* const results = parts.data() + 1;
    std::vector<char> ok(count, 0);
    std::atomic<bool> stop{false};
    auto readPart = [&](std::size_t k) {
        try {
            results[k].reserve(static_cast<std::size_t>(bounds[k + 1] - bounds[k]) / 12);
            ok[k] = ReadListPart(partStart(k), bounds[k + 1], results[k], stop) ? 1 : 0;
        } catch (const std::bad_alloc&) {
            ok[k] = 0;
        }
        if (!ok[k]) stop = true;
    };
    std::vector<std::thread> helpers;
    std::size_t next = 1;
    try {
        for (; next < count; ++next) helpers.emplace_back(readPart, next);
    } catch (const std::system_error&) {
        // No thread to be had: this one reads the rest.
    }
    readPart(0);
    for (std::size_t rest = next; rest < count; ++rest) readPart(rest);
    for (std::thread& helper : helpers) helper.join();
    return std::find(ok.begin(), ok.end(), 0) == ok.end();
}

// Builds the document from the reader's events, checking every string, and reads lists of
// numbers itself.
class CheckedHandler {
  public:
    // A list kept out of the document: where its empty stand-in is (a member's position in an
    // object, an index in a list, from the top), and its values.
    struct Kept {
        std::vector<std::size_t> place;
        ListParts parts;
    };

    CheckedHandler(rapidjson::Document& document, TextStream& stream, JsonProblem& problem,
                   const KeptLists* keep)
        : document_(document), stream_(stream), problem_(problem), keep_(keep) {}

    std::vector<Kept>& KeptParts() { return kept_; }

    const JsonPath& Path() const { return path_; }
    bool InMemberName() const { return !frames_.empty() && !frames_.back().list && !hasKey(); }
    bool HadProblem() const { return hadProblem_; }
    bool TooDeep() const { return tooDeep_; }

    bool Null() { return Value() && document_.Null(); }
    bool Bool(bool b) { return Value() && document_.Bool(b); }
    bool Int(int i) { return Value() && document_.Int(i); }
    bool Uint(unsigned u) { return Value() && document_.Uint(u); }
    bool Int64(std::int64_t i) { return Value() && document_.Int64(i); }
    bool Uint64(std::uint64_t u) { return Value() && document_.Uint64(u); }
    bool Double(double d) { return Value() && document_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return Value() && document_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        std::string fixed;
        if (!Check(std::string_view(text, length), false, fixed)) {
            return Value() && document_.String(fixed.data(), Size(fixed), true);
        }
        return Value() && document_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        std::string fixed;
        const bool valid = Check(std::string_view(text, length), true, fixed);
        if (!valid) {
            text = fixed.data();
            length = Size(fixed);
            copy = true;
        }
        frames_.back().hasKey = true;
        ++frames_.back().members;
        path_.back().key.assign(text, length);
        return document_.Key(text, length, copy);
    }
    bool StartObject() {
        if (!Enter(false)) return false;
        return document_.StartObject();
    }
    bool EndObject(rapidjson::SizeType members) {
        Leave();
        return Value() && document_.EndObject(members);
    }
    bool StartArray() {
        if (!Enter(true)) return false;
        if (!document_.StartArray()) return false;
        // The reader has not taken the '[' yet.
        if (stream_.Peek() != '[') return true;
        ListParts parts;
        const char* close = nullptr;
        if (!ReadNumberList(stream_.at, stream_.end, parts, close, memo_)) return true;
        std::size_t count = 0;
        for (const auto& part : parts) count += part.size();
        if (count >= KeptLists::kMinKeptValues && keep_ != nullptr && keep_->keep &&
            keep_->keep(path_)) {
            Kept kept;
            for (std::size_t level = 0; level + 1 < frames_.size(); ++level) {
                kept.place.push_back(frames_[level].list ? path_[level].index
                                                         : frames_[level].members - 1);
            }
            kept.parts = std::move(parts);
            kept_.push_back(std::move(kept));
        } else {
            for (const auto& part : parts) {
                for (const ListValue& v : part) Add(v);
            }
            frames_.back().read = static_cast<rapidjson::SizeType>(count);
        }
        path_.back().index = count;
        // The reader takes one character (it thinks: the '[') and then finds the ']'. The
        // list is not empty, so that character is one of its own.
        stream_.at = close - 1;
        return true;
    }
    bool EndArray(rapidjson::SizeType elements) {
        elements += frames_.back().read;
        Leave();
        return Value() && document_.EndArray(elements);
    }

  private:
    void Add(const ListValue& v) {
        switch (v.kind) {
            case ListValue::Null:
                document_.Null();
                break;
            case ListValue::Double:
                document_.Double(v.number);
                break;
            case ListValue::Int:
                document_.Int(static_cast<int>(static_cast<std::int64_t>(v.bits)));
                break;
            case ListValue::Uint:
                document_.Uint(static_cast<unsigned>(v.bits));
                break;
            case ListValue::Int64:
                document_.Int64(static_cast<std::int64_t>(v.bits));
                break;
            case ListValue::Uint64:
                document_.Uint64(v.bits);
                break;
        }
    }

    struct Frame {
        bool list = false;
        bool hasKey = false;
        rapidjson::SizeType read = 0;  // values this handler read itself
        std::size_t members = 0;       // of an object, so far
    };

    static rapidjson::SizeType Size(const std::string& text) {
        return static_cast<rapidjson::SizeType>(text.size());
    }
    bool hasKey() const { return frames_.back().hasKey; }

    // False, ending the parse, one level below the deepest allowed.
    bool Enter(bool list) {
        if (frames_.size() >= kMaxJsonDepth) {
            tooDeep_ = true;
            return false;
        }
        frames_.push_back(Frame{list, false, 0, 0});
        JsonStep step;
        step.inList = list;
        path_.push_back(std::move(step));
        return true;
    }
    void Leave() {
        frames_.pop_back();
        path_.pop_back();
    }
    // A value is complete: the next one is at the next position, or needs a member name.
    bool Value() {
        if (!frames_.empty()) {
            if (frames_.back().list) {
                ++path_.back().index;
            } else {
                frames_.back().hasKey = false;
            }
        }
        return true;
    }

    // False (and `fixed` the text made valid) when `text` is not valid UTF-8; the first such
    // string is the problem reported.
    bool Check(std::string_view text, bool memberName, std::string& fixed) {
        const std::size_t bad = FindInvalidUtf8(text);
        if (bad == std::string_view::npos) return true;
        fixed = ValidUtf8(text);
        if (!hadProblem_) {
            hadProblem_ = true;
            problem_.parsed = true;
            problem_.notText = true;
            problem_.message =
                (memberName ? "a member name " : "a text ") + DescribeInvalid(text, bad);
            problem_.offset = stream_.Tell();
            problem_.path = path_;
            // A member name is placed in its object.
            if (memberName) problem_.path.pop_back();
            problem_.inMemberName = memberName;
        }
        return false;
    }

    rapidjson::Document& document_;
    TextStream& stream_;
    JsonProblem& problem_;
    std::vector<Frame> frames_;
    JsonPath path_;
    CloseMemo memo_;
    const KeptLists* keep_;
    std::vector<Kept> kept_;
    bool hadProblem_ = false;
    bool tooDeep_ = false;
};

}  // namespace

NumberList::NumberList(std::vector<std::vector<JsonListValue>> parts) : parts_(std::move(parts)) {
    for (const auto& part : parts_) size_ += part.size();
}

void NumberList::AppendDoubles(std::vector<double>& out) const {
    out.reserve(out.size() + size_);
    for (const auto& part : parts_) {
        for (const ListValue& v : part) {
            switch (v.kind) {
                case ListValue::Null:
                    out.push_back(std::numeric_limits<double>::quiet_NaN());
                    break;
                case ListValue::Double:
                    out.push_back(v.number);
                    break;
                case ListValue::Int:
                case ListValue::Int64:
                    out.push_back(static_cast<double>(static_cast<std::int64_t>(v.bits)));
                    break;
                case ListValue::Uint:
                case ListValue::Uint64:
                    out.push_back(static_cast<double>(v.bits));
                    break;
            }
        }
    }
}

void NumberList::Fill(JsonValue& list, rapidjson::Document::AllocatorType& allocator) const {
    list.SetArray();
    list.Reserve(static_cast<rapidjson::SizeType>(size_), allocator);
    for (const auto& part : parts_) {
        for (const ListValue& v : part) {
            JsonValue value;
            switch (v.kind) {
                case ListValue::Null:
                    break;
                case ListValue::Double:
                    value.SetDouble(v.number);
                    break;
                case ListValue::Int:
                    value.SetInt(static_cast<int>(static_cast<std::int64_t>(v.bits)));
                    break;
                case ListValue::Uint:
                    value.SetUint(static_cast<unsigned>(v.bits));
                    break;
                case ListValue::Int64:
                    value.SetInt64(static_cast<std::int64_t>(v.bits));
                    break;
                case ListValue::Uint64:
                    value.SetUint64(v.bits);
                    break;
            }
            list.PushBack(value, allocator);
        }
    }
}

const NumberList* KeptLists::Find(const JsonValue& value) const {
    for (const auto& [stand, values] : lists) {
        if (stand == &value) return &values;
    }
    return nullptr;
}

void KeptLists::Restore(rapidjson::Document& document) {
    for (auto& [stand, values] : lists) values.Fill(*stand, document.GetAllocator());
    lists.clear();
}

bool ReadJson(std::string_view text, rapidjson::Document& document, JsonProblem& problem,
              KeptLists* kept) {
    problem = JsonProblem{};
    if (kept != nullptr) kept->lists.clear();
    // Values wait on the document's stack until their list ends: room for them from the start
    // spares the copies of its growth (memory that is not used is not touched).
    rapidjson::Document built(nullptr,
                              std::min<std::size_t>(text.size(), std::size_t{1} << 30) + 1024);
    TextStream stream{text.data(), text.data(), text.data() + text.size()};
    CheckedHandler handler(built, stream, problem, kept);
    rapidjson::ParseResult result;
    auto generate = [&](rapidjson::Document& target) {
        (void)target;
        rapidjson::Reader reader;
        result = reader.Parse<kReadFlags>(stream, handler);
        return !result.IsError();
    };
    built.Populate(generate);
    document.SetNull();
    if (result.IsError()) {
        problem.parsed = false;
        problem.offset = result.Offset();
        problem.path = handler.Path();
        problem.inMemberName = handler.InMemberName();
        if (problem.inMemberName) problem.path.pop_back();
        if (handler.TooDeep()) {
            problem.tooDeep = true;
            problem.message = "lists and objects are nested more than " +
                              std::to_string(kMaxJsonDepth) + " levels deep";
        } else if (result.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
            // A high surrogate escape without its low half: say which.
            const std::string_view escape = text.substr(std::min(result.Offset(), text.size()), 6);
            problem.notText = true;
            problem.message =
                "a text holds the lone surrogate " +
                (FindInvalidUtf8(escape) == std::string_view::npos ? std::string(escape)
                                                                   : std::string("escape")) +
                " without its low half, which is not a character: text must be valid Unicode";
        } else {
            problem.message = rapidjson::GetParseError_En(result.Code());
        }
        return false;
    }
    document.Swap(built);
    if (kept != nullptr) {
        // The values of the document no longer move: each stand-in is found by its place.
        for (CheckedHandler::Kept& list : handler.KeptParts()) {
            JsonValue* value = &document;
            for (std::size_t step : list.place) {
                value = value->IsArray() ? &(*value)[static_cast<rapidjson::SizeType>(step)]
                                         : &(value->MemberBegin() + step)->value;
            }
            kept->lists.emplace_back(value, NumberList(std::move(list.parts)));
        }
    }
    return !handler.HadProblem();
}

std::string DescribePath(const JsonPath& path) {
    // Enough to find the place; a path hundreds of levels deep would fill a message.
    constexpr std::size_t kStepsShown = 12;
    std::string text;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i == kStepsShown) {
            text += "... (" + std::to_string(path.size()) + " levels deep)";
            break;
        }
        const JsonStep& step = path[i];
        if (step.inList) {
            text += "[" + std::to_string(step.index) + "]";
        } else if (!step.key.empty() && std::all_of(step.key.begin(), step.key.end(), [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '_';
                   })) {
            text += (text.empty() ? "" : ".") + step.key;
        } else {
            text += "[\"" + std::string(Utf8Prefix(step.key, 40)) + "\"]";
        }
    }
    return text.empty() ? "the top level" : text;
}

std::size_t FindInvalidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = SequenceLength(p + i, size - i);
        if (length == 0) return i;
        i += length;
    }
    return std::string_view::npos;
}

std::string ValidUtf8(std::string_view text) {
    if (FindInvalidUtf8(text) == std::string_view::npos) return std::string(text);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = SequenceLength(p + i, text.size() - i);
        if (length) {
            out.append(text.data() + i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += EncodedSurrogate(p + i, text.size() - i) ? 3 : 1;
        }
    }
    return out;
}

std::string_view Utf8Prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t cut = max;
    // Back off continuation bytes, so that no character is cut in two.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace emulator
