// Date values: seconds since 1970-01-01 00:00:00 (no time zone, proleptic Gregorian calendar),
// read from the texts clients send and written in the format a command asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS", the last two optionally
// with a fraction of a second (".123456"), which is dropped. Years 0001 to 9999. Nothing else
// is accepted: no zone, no blanks around the text.
std::optional<std::int64_t> ParseDate(std::string_view text);

// A strftime-like format, checked once and then applied to many values. Known directives:
// %Y (four-digit year), %m, %d, %H, %M, %S (two digits each) and %% (a percent sign); every
// other character is copied. Any other directive makes the format invalid, so that a client
// never receives text it did not ask for.
class DateFormat {
  public:
    static constexpr const char* kDefault = "%Y-%m-%d %H:%M:%S";

    // Empty with `error` set when the format has an unknown directive or ends in a lone "%".
    static std::optional<DateFormat> Compile(std::string_view format, std::string* error);
    static DateFormat Default();

    void Append(std::int64_t seconds, std::string& out) const;
    std::string Format(std::int64_t seconds) const;

  private:
    enum class Piece : char { Literal, Year, Month, Day, Hour, Minute, Second };
    struct Part {
        Piece piece;
        std::string literal;
    };
    std::vector<Part> parts_;
};

}  // namespace emulator
