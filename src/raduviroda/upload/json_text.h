// JSON text of single values, shared by the column encoders: numbers, dates and strings
// written as the package's JSON encoder writes them (see column_encoder.h), and the UTF-8 check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace raduviroda {

// Values are written at a cursor into a buffer with room for kMaxValueText characters, and
// kValueSlack more after the last value's start (fixed-size copies may write beyond the text).
inline constexpr std::size_t kMaxValueText = 40;
inline constexpr std::size_t kValueSlack = 64;

void WriteNull(std::string& out);
void WriteInteger(std::int64_t value, std::string& out);
void WriteUnsigned(std::uint64_t value, std::string& out);

// A double in the shortest form that reads back as itself, laid out as repr() does; null for
// NaN and infinities. Returns the cursor after the text.
char* PutDouble(char* at, double value);

// floor(value / divisor), for either sign of `value`.
std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor);

// "YYYY-MM-DD HH:MM:SS" (quoted) of seconds since 1970-01-01 00:00:00; false for a year outside
// 0..9999. PutDate writes it at a cursor (21 characters) and returns the cursor after it, or
// null for such a year.
bool WriteDate(std::int64_t seconds, std::string& out);
char* PutDate(char* at, std::int64_t seconds);

// UTF-8 text as a JSON string, with the escapes JSON requires.
void WriteText(const char* text, std::size_t length, std::string& out);

// True when `text` is ASCII that JSON takes as it is (no control characters, quotes or
// backslashes): valid UTF-8 then, and written between quotes without escapes. A quick test
// before the full checks.
bool IsPlainText(const char* text, std::size_t length);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates); else `bad` is the offset
// of the first byte at fault.
bool IsValidUtf8(const char* text, std::size_t length, std::size_t& bad);

}  // namespace raduviroda
