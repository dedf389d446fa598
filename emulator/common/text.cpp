/*
 * Lower-cases text, reads and writes hexadecimal digits, and words errno values for the helpers
 * declared in text.h.
 */
#include "common/text.h"

#include <algorithm>
#include <cctype>

namespace emulator {

std::string Lower(std::string_view text) {
    std::string lower(text);
    // Each byte goes through unsigned char, because std::tolower is undefined for the negative
    // values that UTF-8 bytes have as char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string HexDigits(std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // For value 0x1A3 and digits 4 the shifts are 12, 8, 4 and 0, giving "01a3"; digits of 0 or
    // less give an empty text.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        text += kDigits[(value >> shift) & 0xF];
    return text;
}

std::string ErrnoText(int error) {
    // The generic category holds the portable errno messages.
    return std::generic_category().message(error);
}

}  // namespace emulator
