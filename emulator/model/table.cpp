/*
 * Turns JSON column objects into typed column storage and writes columns back as JSON, with a fast
 * writer for doubles. Reading runs ReadColumnObject, then ReadTypedList, then ReadColumnValues,
 * which checks each value against the column's type. Writing runs WriteColumn, then WriteValues,
 * then WriteNumber and FormatNumber. ColumnData keeps one vector per type and uses only those of
 * its own type. A missing value is a NaN for Float, a flag in the parallel `missing` vector for
 * String and Date, kMissingBool for Bool, and an empty optional for a curve; the writers turn each
 * of these back into null.
 */
#include "model/table.h"

#include "common/json_input.h"

// fmt as headers only: its Dragonbox gives the shortest digits of a double.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace emulator {
namespace {

// The missing Float value and the null point of a curve; WriteNumber writes any non-finite value
// as null, so infinities come back as null too.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string QuotedPrefix(std::string_view text) {
    // A limit in bytes, not characters: text longer than 40 bytes gets "..." inside the closing
    // quote.
    constexpr std::size_t kMax = 40;
    std::string out = "\"";
    // Cut between characters: the message goes out as UTF-8 text.
    out.append(Utf8Prefix(text, kMax));
    if (text.size() > kMax) out += "...";
    out += "\"";
    return out;
}

// Builds messages like: column "x", row 3: the text "a" is not a Float value (a number or null).
// The row counts from 0 within the list.
std::string RowError(std::string_view column, std::size_t row, const JsonValue& value,
                     const char* expected) {
    return "column " + QuotedPrefix(column) + ", row " + std::to_string(row) + ": " +
           DescribeValue(value) + " is not " + expected;
}

const char* Expectation(ColumnType type) {
    switch (type) {
        case ColumnType::Float:
            return "a Float value (a number or null)";
        case ColumnType::String:
            return "a String value (text or null)";
        case ColumnType::Bool:
            return "a Bool value (true, false or null)";
        case ColumnType::Date:
            return "a Date value (text like \"2023-06-15 12:00:00\" or \"2023-06-15\", or null)";
        case ColumnType::Curve:
            return "a 1DCurve value ([[axis values], [curve values]] of equal length, or null)";
    }
    // Reached only with a value outside the enumeration, since every case above returns.
    return "valid";
}

// Numbers or nulls (NaN) of one half of a curve.
bool ReadCurveHalf(const JsonValue& list, std::vector<double>& out) {
    // Appends to `out` without clearing it; on a refusal `out` keeps the points read so far, and
    // ReadCurve's caller throws the half-built curve away.
    if (!list.IsArray()) return false;
    out.reserve(list.Size());
    for (const JsonValue& point : list.GetArray()) {
        if (point.IsNumber()) {
            out.push_back(point.GetDouble());
        } else if (point.IsNull()) {
            out.push_back(kNaN);
        } else {
            return false;
        }
    }
    return true;
}

bool ReadCurve(const JsonValue& value, Curve& curve) {
    // Accepts exactly two lists of equal length: [[1,2],[3,null]] gives axis {1,2} and values
    // {3,NaN}, [[],[]] gives an empty curve, and [[1],[2,3]] is refused after both halves are
    // read.
    if (!value.IsArray() || value.Size() != 2) return false;
    return ReadCurveHalf(value[0], curve.axis) && ReadCurveHalf(value[1], curve.values) &&
           curve.axis.size() == curve.values.size();
}

void WriteNumber(JsonWriter& writer, double value) {
    // NaN (a missing value) and infinities have no JSON number form.
    if (!std::isfinite(value)) {
        writer.Null();
        return;
    }
    // FormatNumber writes no terminator; its end pointer gives the length, and the raw text goes
    // out as a number without being re-checked.
    char text[kMaxNumberText];
    char* end = FormatNumber(text, value);
    writer.RawValue(text, static_cast<std::size_t>(end - text), rapidjson::kNumberType);
}

void WriteOptionalText(JsonWriter& writer, const char* key,
                       const std::optional<std::string>& text) {
    // An absent text leaves the key out entirely rather than writing null; ReadOptionalText reads
    // both cases back as absent.
    if (!text) return;
    writer.Key(key);
    writer.String(text->data(), static_cast<rapidjson::SizeType>(text->size()));
}

template <typename F>
void ForEachRow(const RowList* rows, std::size_t size, F&& f) {
    // Without a row list, every row 0..size-1 in order; with one, its entries in their order. The
    // entries are used as indices without a check against `size`.
    if (rows == nullptr) {
        for (std::size_t row = 0; row < size; ++row) f(row);
    } else {
        for (std::size_t row : *rows) f(row);
    }
}

Status ReadOptionalText(const JsonValue& object, const char* key, std::string_view column,
                        std::optional<std::string>& out) {
    auto found = object.FindMember(key);
    // A missing key and an explicit null both leave `out` as it was.
    if (found == object.MemberEnd() || found->value.IsNull()) return Status::Ok();
    if (!found->value.IsString()) {
        return Status::Error("column " + QuotedPrefix(column) + ": " + key + " must be text");
    }
    out.emplace(found->value.GetString(), found->value.GetStringLength());
    return Status::Ok();
}

Status ReadTypedList(const JsonValue& object, std::size_t rows, std::string_view column,
                     ColumnData& out) {
    auto type = object.FindMember("type");
    auto data = object.FindMember("data");
    // The type name must match TypeFromName exactly, case included, so "float" is refused.
    if (type == object.MemberEnd() || !type->value.IsString() ||
        !TypeFromName(type->value.GetString())) {
        return Status::Error("column " + QuotedPrefix(column) + " has no known \"type\"");
    }
    // The list must hold exactly `rows` values, so a column and each of its meta-columns all line
    // up with the table's rows.
    if (data == object.MemberEnd() || !data->value.IsArray() || data->value.Size() != rows) {
        return Status::Error("column " + QuotedPrefix(column) + " does not have " +
                             std::to_string(rows) + " values under \"data\"");
    }
    // The second TypeFromName call repeats the first one, which succeeded in the check above.
    return ReadColumnValues(*TypeFromName(type->value.GetString()), data->value, column, out);
}

}  // namespace

namespace {

// The two-character texts "00" to "99" back to back; the pair for n starts at offset 2n.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void Put2(char* at, unsigned value) {
    // `value` must be below 100. E.g. 42 copies the two bytes at offset 84, "42", with no
    // terminator.
    std::memcpy(at, kDigitPairs + 2 * value, 2);
}

// What the emulator wrote before it took its digits from Dragonbox; it still writes the few
// values whose fixed form would need digits that Dragonbox does not give (see below).
char* FormatWithToChars(char* out, double value) {
    // Two bytes are held back so that ".0" still fits after the longest text.
    auto [end, error] = std::to_chars(out, out + kMaxNumberText - 2, value);
    if (error != std::errc()) {
        // Cannot happen with this much room; the longest shortest form has 24 characters.
        end = std::to_chars(out, out + kMaxNumberText - 2, value, std::chars_format::scientific, 17)
                  .ptr;
    }
    // A whole number from to_chars has neither a point nor an exponent ("3"), and gets ".0" so it
    // reads back as a double: 2^53 becomes "9007199254740992.0".
    bool whole = true;
    for (const char* c = out; c != end; ++c) {
        if (*c == '.' || *c == 'e') {
            whole = false;
            break;
        }
    }
    if (whole) {
        *end++ = '.';
        *end++ = '0';
    }
    return end;
}

// 10^0 to 10^19, the largest power of ten that fits in 64 bits; DigitCount's guess never exceeds
// 19.
constexpr std::uint64_t kPowersOf10[20] = {1u,
                                           10u,
                                           100u,
                                           1000u,
                                           10000u,
                                           100000u,
                                           1000000u,
                                           10000000u,
                                           100000000u,
                                           1000000000u,
                                           10000000000u,
                                           100000000000u,
                                           1000000000000u,
                                           10000000000000u,
                                           100000000000000u,
                                           1000000000000000u,
                                           10000000000000000u,
                                           100000000000000000u,
                                           1000000000000000000u,
                                           10000000000000000000u};

int DigitCount(std::uint64_t value) {
    // The guess is the digit count or one less, and the table comparison settles it: 999 has bit
    // width 10, guess 10*1233>>12 = 3, and 999 < 1000 keeps 3; 1000 has the same guess and becomes
    // 4.
    const int guess = std::bit_width(value | 1) * 1233 >> 12;  // about log10(2) per bit
    return guess + (value >= kPowersOf10[guess] ? 1 : 0);
}

// Writes the digits of `value` so that they end at `end`, two at a time.
void WriteDigits(char* end, std::uint64_t value) {
    // The low eight digits go out as four pairs with their leading zeros: 123000000045 writes
    // "00000045" and then "1230" before it. After one division by 10^8, any value of up to 17
    // digits fits in 32 bits.
    if (value >= 100000000) {
        auto low = static_cast<std::uint32_t>(value % 100000000);
        value /= 100000000;
        for (int pair = 0; pair < 4; ++pair) {
            end -= 2;
            Put2(end, low % 100);
            low /= 100;
        }
    }
    auto rest = static_cast<std::uint32_t>(value);
    while (rest >= 100) {
        end -= 2;
        Put2(end, rest % 100);
        rest /= 100;
    }
    // One digit or two for the last part; 0 writes "0".
    if (rest >= 10) {
        Put2(end - 2, rest);
    } else {
        end[-1] = static_cast<char>('0' + rest);
    }
}

}  // namespace

// Large tables are mostly numbers, and std::to_chars took most of a GetData reply's time. The
// digits are Dragonbox's (from fmt): the same shortest, closest digits as std::to_chars, in
// about a third of the instructions. The layout below is std::to_chars' own, and the tests
// compare the two texts. The digits go straight to their place in the text: read back from a
// buffer that was written two bytes at a time, they stalled the processor (the loads spanned
// several stores, which it cannot forward).
char* FormatNumber(char* out, double value) {
    // Checked before the sign, so no NaN comes out as "-null".
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    // -0.0 keeps its sign and comes out as "-0.0".
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    // Zero is written here: the digit and length arithmetic below needs a non-zero significand.
    if (value == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    const auto decimal = fmt::detail::dragonbox::to_decimal(value);
    const std::uint64_t digits = decimal.significand;
    // value = digits x 10^exponent = d.ddd x 10^power, with count digits (at most 17).
    const int count = DigitCount(digits);
    const int exponent = decimal.exponent;
    const int power = exponent + count - 1;
    const int magnitude = power < 0 ? -power : power;
    // Length of d.ddde+XX: 1.23e+20 is 3 digits + point + "e+" + 2 = 8. A single digit has no
    // point (1e+05), and three-digit exponents (1e+300) take one more place.
    const int scientificLength = count + (count > 1 ? 1 : 0) + 2 + (magnitude >= 100 ? 3 : 2);
    const int fixedLength =
        exponent >= 0 ? count + exponent : (power >= 0 ? count + 1 : count + 1 - power);
    // A tie goes to the fixed form. 0.001 gives 5 against 5 for "1e-03", so "0.001"; 0.0001 gives
    // 6 against 5, so "1e-04"; 1e5 gives 6 against 5, so "1e+05".
    if (fixedLength <= scientificLength) {
        if (exponent >= 0) {
            // Beyond 2^53 a whole number's fixed form is its exact value, whose digits may
            // differ from the shortest ones padded with zeros.
            if (value >= 9007199254740992.0) return FormatWithToChars(out, value);
            // Here exponent <= 5: a longer fixed form is never the shorter one.
            WriteDigits(out + count, digits);
            // Zeros are laid over the bytes after the digits and the `exponent` needed are kept:
            // 1500 is digits 15 with exponent 2, giving "15", then "1500", then "1500.0". Zeros
            // past that point lie beyond the returned end.
            std::memcpy(out + count, "00000000", 8);
            out += count + exponent;
            std::memcpy(out, ".0", 2);
            return out + 2;
        }
        if (power >= 0) {
            // The digits one place to the right, then the whole part back over the gap.
            WriteDigits(out + 1 + count, digits);
            // 12.5 is digits 125 with power 1: "?125" becomes "1225", then the point at index 2
            // gives "12.5".
            for (int i = 0; i <= power; ++i) out[i] = out[i + 1];
            out[power + 1] = '.';
            return out + count + 1;
        }
        // 0.000ddd with at most three zeros after the point.
        std::memcpy(out, "0.000000", 8);
        // Skips "0." and the -power-1 zeros: power -4 keeps "0.000", and the digits 12 then make
        // "0.00012".
        out += 1 - power;
        WriteDigits(out + count, digits);
        return out + count;
    }
    // The digits go one place right, then the first digit moves back so that the point can take
    // its place: 1.2345e+20 is built from "?12345" as "1.2345".
    WriteDigits(out + 1 + count, digits);
    out[0] = out[1];
    if (count > 1) {
        out[1] = '.';
        out += count + 1;
    } else {
        // With one digit there is no point, and the 'e' written next lands on the copy of that
        // digit.
        out += 1;
    }
    *out++ = 'e';
    *out++ = power < 0 ? '-' : '+';
    // Exponents are always at least two digits ("e-04"), and three when 100 or more ("e+300").
    if (magnitude >= 100) {
        *out++ = static_cast<char>('0' + magnitude / 100);
        Put2(out, static_cast<unsigned>(magnitude % 100));
    } else {
        Put2(out, static_cast<unsigned>(magnitude));
    }
    return out + 2;
}

char* FormatNumbers(char* out, const std::vector<double>& floats, const RowList* rows,
                    std::size_t begin, std::size_t end) {
    // Writes the numbers at positions begin to end, separated by commas, without brackets; with
    // `rows` the positions index the row list, otherwise the data. The caller's buffer must hold
    // them all.
    for (std::size_t i = begin; i < end; ++i) {
        if (i != begin) *out++ = ',';
        out = FormatNumber(out, floats[rows ? (*rows)[i] : i]);
    }
    return out;
}

const char* TypeName(ColumnType type) {
    switch (type) {
        case ColumnType::Float:
            return "Float";
        case ColumnType::String:
            return "String";
        case ColumnType::Bool:
            return "Bool";
        case ColumnType::Date:
            return "Date";
        case ColumnType::Curve:
            return "1DCurve";
    }
    // Only an out-of-range enumeration value gets here.
    return "Float";
}

std::optional<ColumnType> TypeFromName(std::string_view name) {
    if (name == "Float") return ColumnType::Float;
    if (name == "String") return ColumnType::String;
    if (name == "Bool") return ColumnType::Bool;
    if (name == "Date") return ColumnType::Date;
    if (name == "1DCurve") return ColumnType::Curve;
    // TypeName's exact inverse; every other spelling is unknown.
    return std::nullopt;
}

ColumnData ColumnData::Missing(ColumnType type, std::size_t rows) {
    // E.g. Missing(String, 3) gives three empty strings, each flagged in `missing`.
    ColumnData data;
    data.type = type;
    data.AppendMissing(rows);
    return data;
}

std::size_t ColumnData::size() const {
    // The length of the type's own vector; for String and Date the `missing` vector runs beside it
    // at the same length.
    switch (type) {
        case ColumnType::Float:
            return floats.size();
        case ColumnType::String:
            return strings.size();
        case ColumnType::Bool:
            return bools.size();
        case ColumnType::Date:
            return dates.size();
        case ColumnType::Curve:
            return curves.size();
    }
    return 0;
}

bool ColumnData::IsMissing(std::size_t row) const {
    switch (type) {
        case ColumnType::Float:
            // `row` must be below size(); nothing is checked.
            return std::isnan(floats[row]);
        case ColumnType::String:
        case ColumnType::Date:
            // A missing Date also stores 0, and a missing String an empty text, so the flag
            // decides and not the value.
            return missing[row] != 0;
        case ColumnType::Bool:
            return bools[row] == kMissingBool;
        case ColumnType::Curve:
            return !curves[row].has_value();
    }
    return true;
}

std::size_t ColumnData::CountPresent() const {
    std::size_t present = 0;
    // Visits every row, whatever the column's length.
    for (std::size_t row = 0, n = size(); row < n; ++row) present += IsMissing(row) ? 0 : 1;
    return present;
}

void ColumnData::Reserve(std::size_t rows) {
    switch (type) {
        case ColumnType::Float:
            floats.reserve(rows);
            break;
        case ColumnType::String:
            // String and Date grow two vectors per row, so both are reserved.
            strings.reserve(rows);
            missing.reserve(rows);
            break;
        case ColumnType::Bool:
            bools.reserve(rows);
            break;
        case ColumnType::Date:
            dates.reserve(rows);
            missing.reserve(rows);
            break;
        case ColumnType::Curve:
            curves.reserve(rows);
            break;
    }
}

void ColumnData::AppendFrom(ColumnData&& other) {
    // `other` must have this column's type: only the vectors of `type` are moved. Its elements are
    // left moved-from and the column should be thrown away.
    auto moveAll = [](auto& to, auto& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
    };
    switch (type) {
        case ColumnType::Float:
            moveAll(floats, other.floats);
            break;
        case ColumnType::String:
            moveAll(strings, other.strings);
            moveAll(missing, other.missing);
            break;
        case ColumnType::Bool:
            moveAll(bools, other.bools);
            break;
        case ColumnType::Date:
            moveAll(dates, other.dates);
            moveAll(missing, other.missing);
            break;
        case ColumnType::Curve:
            moveAll(curves, other.curves);
            break;
    }
}

void ColumnData::AppendMissing(std::size_t count) {
    switch (type) {
        case ColumnType::Float:
            floats.insert(floats.end(), count, kNaN);
            break;
        case ColumnType::String:
            // Missing strings are empty strings flagged 1, matching what ReadColumnValues stores
            // for null.
            strings.resize(strings.size() + count);
            missing.insert(missing.end(), count, 1);
            break;
        case ColumnType::Bool:
            bools.insert(bools.end(), count, kMissingBool);
            break;
        case ColumnType::Date:
            dates.insert(dates.end(), count, 0);
            missing.insert(missing.end(), count, 1);
            break;
        case ColumnType::Curve:
            curves.resize(curves.size() + count);
            break;
    }
}

void ColumnData::Assign(std::size_t start, ColumnData&& slice) {
    // Does not grow the column: `slice` must have this column's type and start + slice.size() must
    // not exceed size(). For 10 rows, start 8 and a slice of 2 rows overwrite rows 8 and 9.
    auto moveOver = [start](auto& to, auto& from) {
        std::move(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(start));
    };
    switch (type) {
        case ColumnType::Float:
            moveOver(floats, slice.floats);
            break;
        case ColumnType::String:
            moveOver(strings, slice.strings);
            moveOver(missing, slice.missing);
            break;
        case ColumnType::Bool:
            moveOver(bools, slice.bools);
            break;
        case ColumnType::Date:
            moveOver(dates, slice.dates);
            moveOver(missing, slice.missing);
            break;
        case ColumnType::Curve:
            moveOver(curves, slice.curves);
            break;
    }
}

const MetaColumn* Column::FindMeta(std::string_view metaName) const {
    // Linear search; with repeated names the first one wins.
    for (const MetaColumn& m : meta) {
        if (m.name == metaName) return &m;
    }
    return nullptr;
}

// Linear search by exact name; the first column of that name wins.
const Column* Table::Find(std::string_view name) const {
    for (const Column& column : columns) {
        if (column.name == name) return &column;
    }
    return nullptr;
}

Column* Table::Find(std::string_view name) {
    for (Column& column : columns) {
        if (column.name == name) return &column;
    }
    return nullptr;
}

std::string DescribeValue(const JsonValue& value) {
    // Words for refusal messages: "null", "true", "the text \"a\"", "the number 3", "a list of 2
    // values", "an object".
    if (value.IsNull()) return "null";
    if (value.IsBool()) return value.GetBool() ? "true" : "false";
    if (value.IsString()) {
        return "the text " +
               QuotedPrefix(std::string_view(value.GetString(), value.GetStringLength()));
    }
    if (value.IsNumber()) {
        rapidjson::StringBuffer buffer;
        JsonWriter writer(buffer);
        // Doubles use the same digits as data replies do; integers go through the writer as they
        // stand.
        if (value.IsDouble()) {
            WriteNumber(writer, value.GetDouble());
        } else {
            value.Accept(writer);
        }
        return std::string("the number ") + buffer.GetString();
    }
    if (value.IsArray()) return "a list of " + std::to_string(value.Size()) + " values";
    return "an object";
}

Status ReadColumnValues(ColumnType type, const JsonValue& values, std::string_view column,
                        ColumnData& out) {
    if (!values.IsArray()) {
        return Status::Error("the values of column " + QuotedPrefix(column) + " are not a list");
    }
    // Built aside and moved into `out` only at the end, so a refused list leaves `out` as it was.
    ColumnData data;
    data.type = type;
    const std::size_t rows = values.Size();
    data.Reserve(rows);
    std::size_t row = 0;
    for (const JsonValue& value : values.GetArray()) {
        const bool null = value.IsNull();
        switch (type) {
            case ColumnType::Float:
                if (null) {
                    data.floats.push_back(kNaN);
                } else if (value.IsNumber()) {
                    // Integers are accepted too and become doubles.
                    data.floats.push_back(value.GetDouble());
                } else {
                    return Status::Error(RowError(column, row, value, Expectation(type)));
                }
                break;
            case ColumnType::String:
                if (null) {
                    data.strings.emplace_back();
                    data.missing.push_back(1);
                } else if (value.IsString()) {
                    data.strings.emplace_back(value.GetString(), value.GetStringLength());
                    data.missing.push_back(0);
                } else {
                    return Status::Error(RowError(column, row, value, Expectation(type)));
                }
                break;
            case ColumnType::Bool:
                if (null) {
                    data.bools.push_back(kMissingBool);
                } else if (value.IsBool()) {
                    // Stored as 1 or 0, with kMissingBool marking null.
                    data.bools.push_back(value.GetBool() ? 1 : 0);
                } else {
                    return Status::Error(RowError(column, row, value, Expectation(type)));
                }
                break;
            case ColumnType::Date: {
                if (null) {
                    data.dates.push_back(0);
                    data.missing.push_back(1);
                    break;
                }
                std::optional<std::int64_t> seconds;
                if (value.IsString()) {
                    // Only text can be a date; a number, or text that ParseDate does not take, is
                    // refused with its row.
                    seconds =
                        ParseDate(std::string_view(value.GetString(), value.GetStringLength()));
                }
                if (!seconds) return Status::Error(RowError(column, row, value, Expectation(type)));
                data.dates.push_back(*seconds);
                data.missing.push_back(0);
                break;
            }
            case ColumnType::Curve: {
                if (null) {
                    data.curves.emplace_back();
                    break;
                }
                Curve curve;
                if (!ReadCurve(value, curve)) {
                    return Status::Error(RowError(column, row, value, Expectation(type)));
                }
                data.curves.emplace_back(std::move(curve));
                break;
            }
        }
        ++row;
    }
    // Reached only when every value fitted the type.
    out = std::move(data);
    return Status::Ok();
}

Status ReadColumnValues(ColumnType type, const NumberList& values, std::string_view column,
                        ColumnData& out) {
    if (type != ColumnType::Float) {
        // Only nulls fit: the list as the document would have held it finds the row that does
        // not, and describes its value, in the usual words.
        rapidjson::Document list;
        values.Fill(list, list.GetAllocator());
        return ReadColumnValues(type, list, column, out);
    }
    ColumnData data;
    data.type = type;
    // The Float path needs no JSON document: the numbers are appended as they stand, and nothing
    // can be refused.
    values.AppendDoubles(data.floats);
    out = std::move(data);
    return Status::Ok();
}

std::optional<ColumnType> GuessType(const JsonValue& values) {
    // The first non-null value decides: [null, 2, "a"] guesses Float, and the "a" is then refused
    // by ReadColumnValues. An empty list, all nulls, or an object first give no guess.
    if (!values.IsArray()) return std::nullopt;
    for (const JsonValue& value : values.GetArray()) {
        if (value.IsNull()) continue;
        if (value.IsBool()) return ColumnType::Bool;
        if (value.IsNumber()) return ColumnType::Float;
        if (value.IsString()) return ColumnType::String;
        if (value.IsArray()) return ColumnType::Curve;
        return std::nullopt;
    }
    return std::nullopt;
}

void WriteValues(JsonWriter& writer, const ColumnData& data, const RowList* rows,
                 const DateFormat& dates, ListSplicer* splicer) {
    // Only Float columns are spliced; when Splice returns true it has written the whole list,
    // brackets included, and otherwise the list is written here as usual.
    if (splicer && data.type == ColumnType::Float && splicer->Splice(writer, data, rows)) return;
    writer.StartArray();
    const std::size_t size = data.size();
    switch (data.type) {
        case ColumnType::Float:
            ForEachRow(rows, size, [&](std::size_t row) { WriteNumber(writer, data.floats[row]); });
            break;
        case ColumnType::String:
            ForEachRow(rows, size, [&](std::size_t row) {
                if (data.missing[row]) {
                    writer.Null();
                } else {
                    const std::string& text = data.strings[row];
                    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
                }
            });
            break;
        case ColumnType::Bool:
            ForEachRow(rows, size, [&](std::size_t row) {
                if (data.bools[row] == kMissingBool) {
                    writer.Null();
                } else {
                    writer.Bool(data.bools[row] != 0);
                }
            });
            break;
        case ColumnType::Date: {
            std::string text;
            // One buffer serves every row, so each date's text reuses its memory.
            ForEachRow(rows, size, [&](std::size_t row) {
                if (data.missing[row]) {
                    writer.Null();
                    return;
                }
                text.clear();
                dates.Append(data.dates[row], text);
                writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
            });
            break;
        }
        case ColumnType::Curve:
            ForEachRow(rows, size, [&](std::size_t row) {
                const auto& curve = data.curves[row];
                if (!curve) {
                    writer.Null();
                    return;
                }
                writer.StartArray();
                // Each curve goes out as [[axis], [values]], the shape ReadCurve takes back, with
                // NaN points as null.
                for (const auto* half : {&curve->axis, &curve->values}) {
                    writer.StartArray();
                    for (double point : *half) WriteNumber(writer, point);
                    writer.EndArray();
                }
                writer.EndArray();
            });
            break;
    }
    writer.EndArray();
}

void WriteColumn(JsonWriter& writer, const Column& column, const RowList* rows,
                 const DateFormat& dates, ListSplicer* splicer) {
    // Keys go out as name, type, the optional texts, tags and meta-columns only when there are
    // any, then data.
    writer.StartObject();
    writer.Key("name");
    writer.String(column.name.data(), static_cast<rapidjson::SizeType>(column.name.size()));
    writer.Key("type");
    writer.String(TypeName(column.type()));
    WriteOptionalText(writer, "unitOfColumn", column.unit);
    WriteOptionalText(writer, "nameOfAxis", column.axisName);
    WriteOptionalText(writer, "unitOfAxis", column.axisUnit);
    if (!column.tags.empty()) {
        writer.Key("tags");
        writer.StartArray();
        for (const std::string& tag : column.tags) {
            writer.String(tag.data(), static_cast<rapidjson::SizeType>(tag.size()));
        }
        writer.EndArray();
    }
    if (!column.meta.empty()) {
        writer.Key("meta-columns");
        writer.StartArray();
        for (const MetaColumn& meta : column.meta) {
            writer.StartObject();
            writer.Key("name");
            writer.String(meta.name.data(), static_cast<rapidjson::SizeType>(meta.name.size()));
            writer.Key("type");
            writer.String(TypeName(meta.data.type));
            writer.Key("data");
            // The same row list goes to each meta-column and to the column, so their values stay
            // aligned row for row.
            WriteValues(writer, meta.data, rows, dates, splicer);
            writer.EndObject();
        }
        writer.EndArray();
    }
    writer.Key("data");
    WriteValues(writer, column.data, rows, dates, splicer);
    writer.EndObject();
}

Status ReadColumnObject(const JsonValue& object, std::size_t rows, Column& out) {
    // Checks run in order (name, type and data, texts, tags, meta-columns), and the first failure
    // is returned.
    if (!object.IsObject()) return Status::Error("a column is not an object");
    auto name = object.FindMember("name");
    if (name == object.MemberEnd() || !name->value.IsString()) {
        return Status::Error("a column has no \"name\"");
    }
    Column column;
    column.name.assign(name->value.GetString(), name->value.GetStringLength());
    // Each step runs only while the ones before it succeeded.
    Status status = ReadTypedList(object, rows, column.name, column.data);
    if (status) status = ReadOptionalText(object, "unitOfColumn", column.name, column.unit);
    if (status) status = ReadOptionalText(object, "nameOfAxis", column.name, column.axisName);
    if (status) status = ReadOptionalText(object, "unitOfAxis", column.name, column.axisUnit);
    if (!status) return status;
    if (auto tags = object.FindMember("tags"); tags != object.MemberEnd()) {
        if (!tags->value.IsArray()) return Status::Error("the tags of a column are not a list");
        for (const JsonValue& tag : tags->value.GetArray()) {
            if (!tag.IsString()) return Status::Error("a tag of a column is not text");
            column.tags.emplace_back(tag.GetString(), tag.GetStringLength());
        }
    }
    // Each meta-column must hold the same `rows` values as the column.
    if (auto meta = object.FindMember("meta-columns"); meta != object.MemberEnd()) {
        if (!meta->value.IsArray()) return Status::Error("the meta-columns are not a list");
        for (const JsonValue& entry : meta->value.GetArray()) {
            if (!entry.IsObject()) return Status::Error("a meta-column is not an object");
            auto metaName = entry.FindMember("name");
            if (metaName == entry.MemberEnd() || !metaName->value.IsString()) {
                return Status::Error("a meta-column has no \"name\"");
            }
            MetaColumn m;
            m.name.assign(metaName->value.GetString(), metaName->value.GetStringLength());
            if (Status s = ReadTypedList(entry, rows, m.name, m.data); !s) return s;
            column.meta.push_back(std::move(m));
        }
    }
    // `out` changes only here, so any refusal above leaves it untouched.
    out = std::move(column);
    return Status::Ok();
}

}  // namespace emulator
