// Reading JSON text that comes from outside (commands, session files, script arguments), and
// keeping every text that goes back out valid UTF-8.
//
// RapidJSON checks the raw bytes of strings (kParseValidateEncodingFlag) and refuses a high
// surrogate escape without its low half, but it takes a lone low surrogate escape ("\udce9", as
// Python writes for text decoded with surrogateescape) and stores it encoded as three bytes that
// are not UTF-8. ReadJson checks every string and member name after RapidJSON decoded it, so
// nothing that is not text gets in.
//
// Lists of numbers, the bulk of every upload, are read by ReadJson itself, on several threads
// when they are long, with std::from_chars: exact, and several times faster than RapidJSON's
// full-precision conversion. The values land in the document as RapidJSON would have put them
// there (whole numbers as integers, the rest as doubles); anything else in a list hands the
// list back to RapidJSON. A caller that reads long lists itself (an upload's columns) may have
// them kept out of the document (KeptLists): a million values in the document cost a million
// 16-byte values, their copy when the list ends, and a walk over them afterwards.
#pragma once

#include "common/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator {

// One step from the root of a document to a value: a member name or a list position.
struct JsonStep {
    bool inList = false;
    std::size_t index = 0;  // in a list
    std::string key;        // in an object; valid UTF-8
};
using JsonPath = std::vector<JsonStep>;

// Lists and objects nest at most this deep in any text read from outside. The reader itself
// keeps no stack of its own, but whatever walks the values afterwards (writing them back out,
// say) goes down one level per nesting; a text of a few hundred kilobytes could otherwise nest
// deep enough to overflow a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct JsonProblem {
    // False: the text did not parse, and the document is empty. True: it parsed, but a string
    // is not text; the document is whole, that string's bad bytes replaced by U+FFFD, so that
    // the caller can still read what it needs to answer (a MessageID).
    bool parsed = false;
    std::string message;        // what is wrong, without the place
    std::size_t offset = 0;     // byte in the text
    JsonPath path;              // where
    bool inMemberName = false;  // the problem is in a member name at `path`, not its value
    bool notText = false;       // a string is not Unicode text (a lone surrogate)
    bool tooDeep = false;       // lists and objects nest deeper than kMaxJsonDepth
};

// One value of a list of numbers, as RapidJSON would have read it.
struct JsonListValue {
    union {
        double number;
        std::uint64_t bits;
    };
    enum Kind : std::uint8_t { Null, Double, Int, Uint, Int64, Uint64 } kind;
};

// A list of numbers (and nulls) that ReadJson kept out of the document, in the parts that its
// threads read.
class NumberList {
  public:
    explicit NumberList(std::vector<std::vector<JsonListValue>> parts);

    std::size_t size() const { return size_; }
    // Appends the values as GetDouble would give them, null as NaN.
    void AppendDoubles(std::vector<double>& out) const;
    // Makes `list` the list as RapidJSON would have read it.
    void Fill(JsonValue& list, rapidjson::Document::AllocatorType& allocator) const;

  private:
    std::vector<std::vector<JsonListValue>> parts_;
    std::size_t size_ = 0;
};

// Lists of numbers that ReadJson keeps out of the document: those of kMinKeptValues values or
// more at the places `keep` chooses. The document holds an empty list in the place of each.
struct KeptLists {
    static constexpr std::size_t kMinKeptValues = 8192;
    // Given the path of a list (its own step last).
    std::function<bool(const JsonPath&)> keep;
    // The empty list in the document, and the values that belong in it.
    std::vector<std::pair<JsonValue*, NumberList>> lists;

    // The values of `value`, when it stands for a kept list.
    const NumberList* Find(const JsonValue& value) const;
    // Puts every kept list's values into the document, which is then what ReadJson without
    // KeptLists would have read.
    void Restore(rapidjson::Document& document);
};

// Reads `text` into `document`. False, with `problem` set, when the text is not JSON, nests
// deeper than kMaxJsonDepth, or one of its strings is not valid UTF-8 text. With `kept`, long
// lists of numbers at the places it chooses go there instead of into the document; when the
// text did not parse, none are kept.
bool ReadJson(std::string_view text, rapidjson::Document& document, JsonProblem& problem,
              KeptLists* kept = nullptr);

// JsonCommand[2].Data["x"][5]; a long path is cut after its first steps.
std::string DescribePath(const JsonPath& path);

// Where the first sequence that is not valid UTF-8 starts, or npos. Encoded surrogates
// (U+D800 to U+DFFF), overlong forms and code points above U+10FFFF are not valid.
std::size_t FindInvalidUtf8(std::string_view text);
// `text` with each sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
// At most `max` bytes of valid UTF-8 `text`, cut at a character boundary.
std::string_view Utf8Prefix(std::string_view text, std::size_t max);

}  // namespace emulator
