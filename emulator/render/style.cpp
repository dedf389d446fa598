// Style files: the colours and the text size of a picture, one "key = value" a line.
#include "render/image.h"

#include "common/file_io.h"
#include "common/text.h"
#include "common/utf8_path.h"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace emulator {
namespace {

// A text of blanks only gives an empty view. Otherwise the result runs from the first to the last
// non-blank, so " grid = x \r" becomes "grid = x".
std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Exactly '#' and six hex digits, two per channel: "#ff8000" gives 15·16+15 = 255, 8·16+0 = 128
// and 0. `out` is assigned only once all three channels parse, so a failure leaves it as it was.
bool ParseColour(std::string_view text, Rgb& out) {
    if (text.size() != 7 || text[0] != '#') return false;
    std::uint8_t channels[3];
    for (int i = 0; i < 3; ++i) {
        const int high = HexValue(text[static_cast<std::size_t>(1 + 2 * i)]);
        const int low = HexValue(text[static_cast<std::size_t>(2 + 2 * i)]);
        if (high < 0 || low < 0) return false;
        channels[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    out = {channels[0], channels[1], channels[2]};
    return true;
}

// The problem with a value, or empty when it was taken into `style`.
// What is wrong with the value, in words of our own: the file may be anybody's, and a message
// that quoted it would read it out to whoever named it.
std::string ApplyStyleValue(std::string_view key, std::string_view value, Style& style) {
    // The key reaching here has already passed IsStyleKey in ReadStyleFile, so the message holds
    // only words of the known keys.
    const std::string colourProblem =
        "the value of " + std::string(key) + " is not a colour; write #rrggbb";
    if (key == "background") return ParseColour(value, style.background) ? "" : colourProblem;
    if (key == "foreground") return ParseColour(value, style.foreground) ? "" : colourProblem;
    if (key == "grid") return ParseColour(value, style.grid) ? "" : colourProblem;
    // A comma-separated list with each item trimmed. An empty value fails as colour 1, and a
    // trailing comma fails as the empty last item. style.series is replaced only when every item
    // is a colour.
    if (key == "series") {
        std::vector<Rgb> colours;
        std::string_view rest = value;
        for (std::size_t number = 1;; ++number) {
            const auto comma = rest.find(',');
            const std::string_view item = Trim(rest.substr(0, comma));
            Rgb colour;
            if (!ParseColour(item, colour)) {
                return "colour " + std::to_string(number) +
                       " of series is not a colour; write #rrggbb, #rrggbb, ...";
            }
            colours.push_back(colour);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        style.series = std::move(colours);
        return {};
    }
    // text-scale
    int scale = 0;
    // Any key not handled above is read as text-scale, so a caller must check IsStyleKey first.
    // from_chars takes no '+' or blanks, and the end check refuses "2x".
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), scale);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || scale < 1 ||
        scale > 4) {
        return "text-scale must be a whole number from 1 to 4";
    }
    style.textScale = scale;
    return {};
}

// This must name the same keys that ApplyStyleValue handles, since any other key there falls
// through to the text-scale rule.
bool IsStyleKey(std::string_view key) {
    return key == "background" || key == "foreground" || key == "grid" || key == "series" ||
           key == "text-scale";
}

}  // namespace

Status ReadStyleFile(const std::filesystem::path& path, Style& style,
                     std::vector<std::string>* warnings) {
    const std::string name = Utf8FromPath(path);
    std::string content;
    if (Status s = ReadRegularFile(path, kMaxStyleFileBytes, content); !s) {
        return Status::Error("cannot read the style file \"" + name + "\": " + s.message());
    }
    // Values go into a copy, and warnings are collected aside. A failure on any line leaves the
    // caller's style and warnings untouched; both change only at the end.
    Style read = style;
    std::vector<std::string> found;
    std::string_view rest = content;
    // `number` counts every line, blank and comment lines included, so the line in a message is
    // the line in the file.
    for (std::size_t number = 1; !rest.empty(); ++number) {
        const auto newline = rest.find('\n');
        std::string_view text = rest.substr(0, newline);
        // A last line without a newline is consumed whole. A final "\n" empties `rest`, so no
        // extra empty line is read.
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        // A UTF-8 byte order mark is dropped, and only at the start of the first line.
        if (number == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        text = Trim(text);
        // A '#' counts only as the first non-blank, so "grid = #336699" is a setting and not a
        // comment.
        if (text.empty() || text.front() == '#') continue;
        // Only the place and our own words: never a word of the file (see ApplyStyleValue).
        const std::string where =
            "style file \"" + name + "\", line " + std::to_string(number) + ": ";
        // The first '=' splits the line, so further '=' signs belong to the value.
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            return Status::Error(where + "the line is not \"key = value\"");
        }
        const std::string_view key = Trim(text.substr(0, equals));
        const std::string_view value = Trim(text.substr(equals + 1));
        if (key.empty()) return Status::Error(where + "no key before '='");
        // An unknown key is skipped with a warning rather than failing the whole file.
        if (!IsStyleKey(key)) {
            found.push_back(where +
                            "a key that is none of background, foreground, grid, series and "
                            "text-scale; skipped");
            continue;
        }
        // The first value that cannot be taken ends the reading with that line's problem.
        if (std::string problem = ApplyStyleValue(key, value, read); !problem.empty()) {
            return Status::Error(where + problem);
        }
    }
    style = std::move(read);
    // Warnings are appended after any the caller already holds, not put in their place.
    if (warnings != nullptr) warnings->insert(warnings->end(), found.begin(), found.end());
    return Status::Ok();
}

}  // namespace emulator
