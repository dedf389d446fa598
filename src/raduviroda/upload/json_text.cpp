#include "upload/json_text.h"

#include <zmij.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace raduviroda {

void WriteNull(std::string& out) {
    out.append("null", 4);
}

void WriteInteger(std::int64_t value, std::string& out) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void WriteUnsigned(std::uint64_t value, std::string& out) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void Put2(char* at, int value) {
    std::memcpy(at, kDigitPairs + 2 * value, 2);
}

}  // namespace

// The shortest digits that read back as `value` (Żmij, vendored), laid out as Python's repr()
// lays them out: fixed notation for decimal exponents from -4 to 15, else scientific with a
// two-digit exponent at least ("1e+16", "1.5e-05"). Żmij's own layout is that one but for a
// float that holds an integer, which repr writes with ".0" and Żmij without a point. So the
// text is json.dumps' own.
char* PutDouble(char* at, double value) {
    if (!std::isfinite(value)) {
        std::memcpy(at, "null", 4);
        return at + 4;
    }
    if (value == 0) {
        if (std::signbit(value)) *at++ = '-';
        std::memcpy(at, "0.0", 3);
        return at + 3;
    }
    // The buffer has room for the longest text and more (kValueSlack), as Żmij asks.
    at += zmij::write(at, kMaxValueText, value);
    // Below 1e16 an integer is written in fixed notation, so it lacks the point.
    const double magnitude = std::fabs(value);
    if (magnitude < 1e16 &&
        static_cast<double>(static_cast<std::int64_t>(magnitude)) == magnitude) {
        std::memcpy(at, ".0", 2);
        at += 2;
    }
    return at;
}

namespace {

// Days since 1970-01-01 to the proleptic Gregorian date (Howard Hinnant's civil_from_days).
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
    return quotient;
}

// "YYYY-MM-DD HH:MM:SS" with its quotes; false for a year outside 0..9999.
char* PutDate(char* at, std::int64_t seconds) {
    const std::int64_t days = FloorDivide(seconds, 86400);
    const auto rest = static_cast<int>(seconds - days * 86400);
    std::int64_t year;
    int month, day;
    CivilFromDays(days, year, month, day);
    if (year < 0 || year > 9999) return nullptr;
    std::memcpy(at, "\"0000-00-00 00:00:00\"", 21);
    Put2(at + 1, static_cast<int>(year / 100));
    Put2(at + 3, static_cast<int>(year % 100));
    Put2(at + 6, month);
    Put2(at + 9, day);
    Put2(at + 12, rest / 3600);
    Put2(at + 15, rest / 60 % 60);
    Put2(at + 18, rest % 60);
    return at + 21;
}

bool WriteDate(std::int64_t seconds, std::string& out) {
    char text[24];
    char* end = PutDate(text, seconds);
    if (end == nullptr) return false;
    out.append(text, static_cast<std::size_t>(end - text));
    return true;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Nonzero when one of the eight bytes is zero (or, only then, a byte above one that is).
constexpr std::uint64_t AnyZero(std::uint64_t bytes) {
    return (bytes - kOnes) & ~bytes & kHighs;
}

// Nonzero when one of the eight bytes needs more than a copy: a control character, a quote, a
// backslash, or a byte of a multi-byte sequence (which must be checked).
constexpr std::uint64_t NeedsCare(std::uint64_t bytes) {
    return ((bytes - kOnes * 0x20) & ~bytes & kHighs) | AnyZero(bytes ^ (kOnes * '"')) |
           AnyZero(bytes ^ (kOnes * '\\')) | (bytes & kHighs);
}

}  // namespace

bool IsPlainText(const char* text, std::size_t length) {
    if (length < 8) {
        for (std::size_t i = 0; i < length; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
        }
        return true;
    }
    std::uint64_t care = 0;
    std::uint64_t chunk;
    for (std::size_t i = 0; i + 8 < length; i += 8) {
        std::memcpy(&chunk, text + i, 8);
        care |= NeedsCare(chunk);
    }
    // The last eight bytes, which may overlap the ones before.
    std::memcpy(&chunk, text + length - 8, 8);
    return (care | NeedsCare(chunk)) == 0;
}

// UTF-8 text as a JSON string: quotes, backslashes and control characters escaped.
void WriteText(const char* text, std::size_t length, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    if (IsPlainText(text, length)) {
        // Most text: one copy between its quotes.
        const std::size_t at = out.size();
        out.resize(at + length + 2);
        char* cursor = out.data() + at;
        cursor[0] = '"';
        std::memcpy(cursor + 1, text, length);
        cursor[length + 1] = '"';
        return;
    }
    out.push_back('"');
    std::size_t plain = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"", 2);
                break;
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            case '\r':
                out.append("\\r", 2);
                break;
            case '\t':
                out.append("\\t", 2);
                break;
            case '\b':
                out.append("\\b", 2);
                break;
            case '\f':
                out.append("\\f", 2);
                break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(escape, 6);
            }
        }
    }
    out.append(text + plain, length - plain);
    out.push_back('"');
}

bool IsValidUtf8(const char* text, std::size_t length, std::size_t& bad) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= length) {
            std::uint64_t chunk;
            std::memcpy(&chunk, bytes + i, 8);
            if ((chunk & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = bytes[i];
        std::size_t size;
        std::uint32_t lowest;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            size = 2, lowest = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            size = 3, lowest = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            size = 4, lowest = 0x10000, code = c & 0x07;
        } else {
            bad = i;
            return false;
        }
        if (i + size > length) {
            bad = i;
            return false;
        }
        for (std::size_t k = 1; k < size; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                bad = i;
                return false;
            }
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and code points beyond Unicode are no UTF-8.
        if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            bad = i;
            return false;
        }
        i += size;
    }
    return true;
}

}  // namespace raduviroda
