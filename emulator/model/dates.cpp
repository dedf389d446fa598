/*
 * Converts between date text and a count of seconds since 1970-01-01 00:00:00, with no time zone
 * applied. ParseDate accepts a fixed year-month-day layout with an optional time and fraction,
 * checks each field's range, and combines DaysFromCivil with the time of day. For output,
 * DateFormat::Compile turns a format string into a list of parts once, and Append splits the
 * seconds into civil fields with CivilFromSeconds and writes each part in turn.
 */
#include "model/dates.h"

namespace emulator {
namespace {

// Days since 1970-01-01 of a civil date, and back; valid for every year we accept. These are
// the well-known era-based conversions, exact for the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Counts years from March so the leap day ends the year; e.g. 1970-01-01 becomes year 1969,
    // month index 10, day of year 306, day of era 135080, and 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(std::int64_t seconds) {
    // Division truncates toward zero, so a negative remainder is moved into the previous day; e.g.
    // -1 gives days -1 and rest 86399, that is 1969-12-31 23:59:59.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    Civil civil{};
    civil.day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    civil.month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    civil.year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (civil.month <= 2 ? 1 : 0);
    civil.hour = static_cast<unsigned>(rest / 3600);
    civil.minute = static_cast<unsigned>(rest % 3600 / 60);
    civil.second = static_cast<unsigned>(rest % 60);
    return civil;
}

bool IsLeap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) {
    // The bounds check comes first, so every text[i] below is in range; on a non-digit, value may
    // already hold a partial number.
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

void AppendPadded(std::string& out, std::int64_t value, int width) {
    char buffer[24];
    int length = 0;
    const bool negative = value < 0;
    // The magnitude is formed from value + 1 so negating the smallest int64 does not overflow.
    std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    do {
        buffer[length++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (length < width) buffer[length++] = '0';
    if (negative) out.push_back('-');
    while (length > 0) out.push_back(buffer[--length]);
}

}  // namespace

std::optional<std::int64_t> ParseDate(std::string_view text) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The order guards each index: Digits succeeding at 0 proves four characters, and size >= 10
    // is known before text[4] and text[7] are read.
    if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
        !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day)) {
        return std::nullopt;
    }
    // Year 0 is rejected, and month is range-checked before DaysInMonth indexes its table.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
        return std::nullopt;
    }
    if (text.size() > 10) {
        // Same pattern: Digits at 11 proves 13 characters and size >= 19 is checked before
        // text[13] and text[16]; the separator may be a space or T.
        if ((text[10] != ' ' && text[10] != 'T') || !Digits(text, 11, 2, hour) ||
            text.size() < 19 || text[13] != ':' || !Digits(text, 14, 2, minute) ||
            text[16] != ':' || !Digits(text, 17, 2, second)) {
            return std::nullopt;
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        // The fraction is validated but dropped, so results have whole-second resolution; any
        // other suffix after the seconds is rejected.
        if (text.size() > 19) {
            // A fraction: a point and at least one digit, nothing after it.
            if (text[19] != '.' || text.size() == 20) return std::nullopt;
            for (std::size_t i = 20; i < text.size(); ++i) {
                if (text[i] < '0' || text[i] > '9') return std::nullopt;
            }
        }
    }
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Literal characters accumulate and are flushed as one Literal part before each directive and at
// the end, so "%Y/%m" compiles to Year, Literal "/", Month. A lone trailing % or an unknown
// directive fails, writing a message only when error is non-null.
std::optional<DateFormat> DateFormat::Compile(std::string_view format, std::string* error) {
    DateFormat compiled;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty()) compiled.parts_.push_back({Piece::Literal, std::move(literal)});
        // Clearing after the move leaves literal surely empty, since a moved-from string has an
        // unspecified value.
        literal.clear();
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            literal.push_back(format[i]);
            continue;
        }
        if (i + 1 == format.size()) {
            if (error) *error = "the date format \"" + std::string(format) + "\" ends in a lone %";
            return std::nullopt;
        }
        const char directive = format[++i];
        Piece piece;
        switch (directive) {
            case '%':
                literal.push_back('%');
                continue;
            case 'Y':
                piece = Piece::Year;
                break;
            case 'm':
                piece = Piece::Month;
                break;
            case 'd':
                piece = Piece::Day;
                break;
            case 'H':
                piece = Piece::Hour;
                break;
            case 'M':
                piece = Piece::Minute;
                break;
            case 'S':
                piece = Piece::Second;
                break;
            default:
                if (error) {
                    *error = "the date format \"" + std::string(format) + "\" uses %" +
                             std::string(1, directive) +
                             "; this emulator knows %Y, %m, %d, %H, %M, %S and %%";
                }
                return std::nullopt;
        }
        flush();
        compiled.parts_.push_back({piece, {}});
    }
    flush();
    return compiled;
}

DateFormat DateFormat::Default() {
    // Compiled once on first call and dereferenced without a check, so kDefault must compile; each
    // call returns a copy.
    static const DateFormat format = *Compile(kDefault, nullptr);
    return format;
}

// Appends to out without clearing it; years keep at least four digits and negative years get a
// leading minus.
void DateFormat::Append(std::int64_t seconds, std::string& out) const {
    const Civil civil = CivilFromSeconds(seconds);
    for (const Part& part : parts_) {
        switch (part.piece) {
            case Piece::Literal:
                out += part.literal;
                break;
            case Piece::Year:
                AppendPadded(out, civil.year, 4);
                break;
            case Piece::Month:
                AppendPadded(out, civil.month, 2);
                break;
            case Piece::Day:
                AppendPadded(out, civil.day, 2);
                break;
            case Piece::Hour:
                AppendPadded(out, civil.hour, 2);
                break;
            case Piece::Minute:
                AppendPadded(out, civil.minute, 2);
                break;
            case Piece::Second:
                AppendPadded(out, civil.second, 2);
                break;
        }
    }
}

std::string DateFormat::Format(std::int64_t seconds) const {
    std::string out;
    Append(seconds, out);
    return out;
}

}  // namespace emulator
