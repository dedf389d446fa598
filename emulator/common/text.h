// Small helpers for text and numbers that both programs use.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace emulator {

// `text` with the ASCII letters in lower case; other bytes (UTF-8 sequences among them) as they
// are.
std::string Lower(std::string_view text);

// The value of one hexadecimal digit, either case; -1 for anything else.
int HexValue(char c);

// The low `digits` hexadecimal digits of `value`, in lower case, most significant first.
std::string HexDigits(std::uint64_t value, int digits);

// What the C library calls the error `error` (an errno value), without the number.
std::string ErrnoText(int error);

// `text` as a whole decimal number from `lowest` to `highest`; empty for anything else.
template <typename Number>
std::optional<Number> ParseNumber(const std::string& text, Number lowest, Number highest) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

}  // namespace emulator
