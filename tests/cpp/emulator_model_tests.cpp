// The emulator's model: its date handling, the table and its column values, the rules of the
// modify transaction, the memory budget, and session files.
#include "app/command_line.h"
#include "commands/handler.h"
#include "common/file_io.h"
#include "common/json_input.h"
#include "common/parent_watch.h"
#include "common/platform.h"
#include "common/port_file.h"
#include "common/utf8_path.h"
#include "model/dates.h"
#include "model/session_file.h"
#include "model/state.h"
#include "model/table.h"
#include "emulator_test_support.h"
#include "test_support.h"

#include "orvalith/OrvalithNetworkConnector.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace emulator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvalith::MessageOrigin;
using orvalith::OrvalithNetworkConnector;
using test_support::ChildProcess;
using test_support::ExitCodeOf;
using test_support::ListeningPort;
using test_support::ReplyCapture;
using test_support::TemporaryFolder;

// Builds a column by sending the JSON text through ReadColumnValues, the same reader that checks
// uploaded values, so what gets stored (missing marks, parsed dates, curves) is exactly what the
// reader makes of each type. If the reader rejects the text, this records a non-fatal failure and
// still returns the column with whatever data the reader left in it.
Column MakeColumn(const std::string& name, ColumnType type, const std::string& valuesJson) {
    Column column;
    column.name = name;
    const auto values = Parse(valuesJson);
    const Status status = ReadColumnValues(type, values, name, column.data);
    EXPECT_TRUE(status.ok()) << status.message();
    return column;
}

// Builds a Float column directly, without the reader. A missing Float is given as kNaN here, and
// that is how later tests make all-empty columns: a column full of NaN has a CountPresent of 0.
Column Floats(const std::string& name, const std::vector<double>& values) {
    Column column;
    column.name = name;
    column.data.type = ColumnType::Float;
    column.data.floats = values;
    return column;
}

Column Texts(const std::string& name, const std::vector<std::string>& values) {
    Column column;
    column.name = name;
    column.data.type = ColumnType::String;
    column.data.strings = values;
    // String columns keep a separate missing mask with one entry per value, and it must be as long
    // as strings. Every value is marked present here, so a column made by Texts never has a
    // missing entry.
    column.data.missing.assign(values.size(), 0);
    return column;
}

// Runs one whole modify transaction: Begin, then every AddColumn, then End(false) to commit. The
// row count comes from the first column, so every other column must match it or AddColumn refuses
// it. With no columns the count is 1, the smallest that Begin accepts. The first status that is
// not ok is returned unchanged, and the transaction is then left open. The transaction tests rely
// on that to check that a refusal keeps it.
Status Upload(EmulatorState& state, ModifyMode mode, std::vector<Column> columns) {
    BeginModify begin;
    begin.rows = static_cast<std::int64_t>(columns.empty() ? 1 : columns[0].data.size());
    begin.mode = mode;
    begin.description = "test";
    if (Status s = state.Begin(begin, nullptr); !s) return s;
    for (Column& column : columns) {
        // Columns are moved in, which empties the by-value vector and never the caller's.
        if (Status s = state.AddColumn(std::move(column)); !s) return s;
    }
    // Passing false commits; End(true) would abort and drop everything added.
    return state.End(false);
}

// The table as the column list GetData sends: the easiest way to compare tables whole.
std::string TableJson(const Table& table) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    // Wrapping the columns in one array means the string comparison checks column order as well as
    // content. Two tables with the same columns in another order therefore differ.
    writer.StartArray();
    for (const Column& column : table.columns) {
        // The null argument and the default format are the same as in every other WriteColumn call
        // here, so dates come out as "YYYY-MM-DD HH:MM:SS".
        WriteColumn(writer, column, nullptr, DateFormat::Default());
    }
    writer.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Column names in table order, for checking which columns a commit left and in what order.
std::vector<std::string> Names(const Table& table) {
    std::vector<std::string> names;
    for (const Column& column : table.columns) names.push_back(column.name);
    return names;
}

// --- dates --------------------------------------------------------------------------------

TEST(Dates, ParsesTheAcceptedForms) {
    struct Case {
        const char* text;
        std::int64_t seconds;
    };
    // The seconds count from 1970-01-01 00:00:00, with every day 86400 seconds long and no time
    // zone, so one second before the epoch is -1. A 'T' may replace the space. A fraction of a
    // second is accepted but dropped, not rounded: both .999999 and .5 give 1686830400.
    const Case cases[] = {
        {"1970-01-01", 0},
        {"1970-01-01 00:00:00", 0},
        {"1969-12-31 23:59:59", -1},
        {"2023-06-15 12:00:00", 1686830400},
        {"2023-06-15T12:00:00", 1686830400},
        {"2023-06-15 12:00:00.999999", 1686830400},
        {"2023-06-15T12:00:00.5", 1686830400},
        {"2000-02-29", 951782400},
        {"0001-01-01 00:00:00", -62135596800},
        {"9999-12-31 23:59:59", 253402300799},
    };
    for (const Case& c : cases) {
        // ParseDate returns an empty optional on refusal. ASSERT stops the test there so that a
        // missing value is never dereferenced.
        const auto parsed = ParseDate(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.seconds) << c.text;
    }
}

TEST(Dates, RefusesEverythingElse) {
    // Each refused text differs from an accepted form in one way. The ways are: no zero padding, a
    // space before or after, a day that does not exist (2023-02-29, 1900-02-29 because 1900 is not
    // a leap year, April 31), year 0000, 24 or 60 in a time field, minutes without seconds, an
    // empty fraction, a zone suffix, or text after the fraction.
    for (const char* text : {"",
                             "2023",
                             "2023-6-15",
                             "2023-06-15 ",
                             " 2023-06-15",
                             "2023-02-29",
                             "1900-02-29",
                             "2023-13-01",
                             "2023-00-10",
                             "2023-04-31",
                             "0000-01-01",
                             "2023-06-15 24:00:00",
                             "2023-06-15 12:60:00",
                             "2023-06-15 12:00:60",
                             "2023-06-15 12:00",
                             "2023-06-15 12:00:00.",
                             "2023-06-15 12:00:00Z",
                             "2023-06-15 12:00:00+01:00",
                             "2023-06-15x12:00:00",
                             "2023/06/15",
                             "abcd-ef-gh",
                             "2023-06-15 12:00:00.5x"}) {
        EXPECT_FALSE(ParseDate(text).has_value()) << text;
    }
}

TEST(Dates, FormatsWithTheRequestedDirectives) {
    struct Case {
        const char* format;
        std::int64_t seconds;
        const char* expected;
    };
    // 1686834245 is 3845 seconds after noon (1686830400), which is 1 h 4 min 5 s, so it prints as
    // 13-04-05. "%%" writes one literal percent sign, and the Y after it stays plain text.
    // 951782400 is 2000-02-29, so "%d" gives 29. A format with no directives, even an empty one,
    // returns itself.
    const Case cases[] = {
        {DateFormat::kDefault, 1686830400, "2023-06-15 12:00:00"},
        {DateFormat::kDefault, -1, "1969-12-31 23:59:59"},
        {DateFormat::kDefault, -62135596800, "0001-01-01 00:00:00"},
        {"%d.%m.%Y %H-%M-%S", 1686834245, "15.06.2023 13-04-05"},
        {"%Y", 951782400, "2000"},
        {"%%Y is %Y", 951782400, "%Y is 2000"},
        {"day %d", 951782400, "day 29"},
        {"no directives", 0, "no directives"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        // Compile checks the whole format once and returns nullopt with an error text on failure.
        // The compiled object is then used for every Format call.
        const auto format = DateFormat::Compile(c.format, &error);
        ASSERT_TRUE(format.has_value()) << c.format << ": " << error;
        EXPECT_EQ(format->Format(c.seconds), c.expected) << c.format;
    }
}

TEST(Dates, RefusesUnknownDirectives) {
    // The refusals include a directive that is not accepted inside an otherwise valid format, and
    // a '%' with nothing after it. In every case the error must contain the whole format string as
    // given.
    for (const char* format : {"%Q", "%Y-%j", "ends in %", "%"}) {
        std::string error;
        EXPECT_FALSE(DateFormat::Compile(format, &error).has_value()) << format;
        EXPECT_NE(error.find(format), std::string::npos) << error;
    }
}

TEST(Dates, FormatAndParseRoundTripOverTheWholeRange) {
    const DateFormat format = DateFormat::Default();
    // These come to -62135596800 and 253402300799, the two ends of the four-digit year range.
    const std::int64_t first = *ParseDate("0001-01-01 00:00:00");
    const std::int64_t last = *ParseDate("9999-12-31 23:59:59");
    // A step that is prime and not a whole number of days visits every time of day and every
    // kind of month and year along the way.
    for (std::int64_t seconds = first; seconds <= last; seconds += 86400 * 3691 + 7919) {
        const std::string text = format.Format(seconds);
        const auto back = ParseDate(text);
        ASSERT_TRUE(back.has_value()) << text;
        // ASSERT ends the test at the first date that does not come back, instead of reporting the
        // rest of the roughly 990 probes.
        ASSERT_EQ(*back, seconds) << text;
    }
    // The range is not a whole number of steps, so the loop's last probe falls short of `last`.
    // The final second of year 9999 is therefore checked on its own.
    EXPECT_EQ(ParseDate(format.Format(last)), last);
}

// --- column values ------------------------------------------------------------------------

TEST(ColumnValues, AcceptValuesOfTheTypeAndNameTheRowOfOneThatIsNot) {
    struct Case {
        ColumnType type;
        const char* values;
        const char* error;  // null: accepted
    };
    // Errors name a zero-based row, so in "[1, \"2\"]" the text is at index 1, "row 1". The bad
    // value is described by its JSON kind and its text. A Curve row is a list of exactly two lists
    // of equal length; [[], []] is an empty curve, and a null among the second list's values is
    // accepted. Lists of unequal length, a list of plain numbers, or three lists are refused. An
    // object where a list is expected refuses the whole column.
    const Case cases[] = {
        {ColumnType::Float, "[1, null, 2.5, -3e10]", nullptr},
        {ColumnType::Float, "[1, \"2\"]", "row 1: the text \"2\" is not a Float"},
        {ColumnType::Float, "[true]", "row 0: true is not a Float"},
        {ColumnType::String, "[\"a\", null, \"\"]", nullptr},
        {ColumnType::String, "[\"a\", 3]", "row 1: the number 3 is not a String"},
        {ColumnType::Bool, "[true, false, null]", nullptr},
        {ColumnType::Bool, "[true, 1]", "row 1: the number 1 is not a Bool"},
        {ColumnType::Date, "[\"2023-01-01\", null, \"2023-01-01T10:00:00.5\"]", nullptr},
        {ColumnType::Date, "[\"2023-01-01\", \"yesterday\"]", "row 1: the text \"yesterday\""},
        {ColumnType::Date, "[1686830400]", "row 0: the number 1686830400 is not a Date"},
        {ColumnType::Curve, "[[[0, 1], [2, null]], null, [[], []]]", nullptr},
        {ColumnType::Curve, "[[[0, 1], [2]]]", "row 0: a list of 2 values is not a 1DCurve"},
        {ColumnType::Curve, "[null, [1, 2]]", "row 1: a list of 2 values is not a 1DCurve"},
        {ColumnType::Curve, "[[[0], [1], [2]]]", "row 0: a list of 3 values"},
        {ColumnType::Curve, "[[[\"a\"], [1]]]", "row 0"},
        {ColumnType::Float, "{\"a\": 1}", "are not a list"},
    };
    for (const Case& c : cases) {
        ColumnData data;
        // The column name, quoted as "Power", must appear in every error along with the case's own
        // text.
        const Status status = ReadColumnValues(c.type, Parse(c.values), "Power", data);
        if (c.error == nullptr) {
            EXPECT_TRUE(status.ok()) << c.values << ": " << status.message();
            // An accepted column stores one value per input entry, nulls included.
            EXPECT_EQ(data.size(), Parse(c.values).Size()) << c.values;
        } else {
            ASSERT_FALSE(status.ok()) << c.values;
            EXPECT_NE(status.message().find("column \"Power\""), std::string::npos)
                << status.message();
            EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
        }
    }
}

TEST(ColumnValues, GuessTheTypeFromTheFirstValueThatIsNotNull) {
    struct Case {
        const char* values;
        std::optional<ColumnType> type;
    };
    const Case cases[] = {
        {"[null, 1]", ColumnType::Float},    {"[\"a\", 1]", ColumnType::String},
        {"[null, false]", ColumnType::Bool}, {"[[[1], [2]]]", ColumnType::Curve},
        {"[null, null]", std::nullopt},      {"[]", std::nullopt},
        {"[{\"a\": 1}]", std::nullopt},
    };
    // Only the first value that is not null decides. "[\"a\", 1]" is guessed as String even though
    // reading it as String would then refuse row 1. Empty lists, all-null lists and objects give
    // no guess.
    for (const Case& c : cases) EXPECT_EQ(GuessType(Parse(c.values)), c.type) << c.values;
}

TEST(ColumnValues, WriteAndReadBackEveryTypeWithItsDescription) {
    Column column = MakeColumn("Spectrum", ColumnType::Curve, "[[[0, 1], [5, -1]], null]");
    column.unit = "dB";
    column.axisName = "Frequency";
    column.axisUnit = "Hz";
    column.tags = {"raw", "v2"};
    // Each meta-column takes the data of a column read with its own type, stored next to the given
    // name. The four meta-columns cover every type except Curve, which the main column supplies.
    for (auto [name, type, values] : {
             std::tuple{"m1", ColumnType::Float, "[1.25, null]"},
             std::tuple{"m2", ColumnType::String, "[null, \"x\"]"},
             std::tuple{"m3", ColumnType::Bool, "[false, null]"},
             std::tuple{"m4", ColumnType::Date, "[\"2020-02-02 02:02:02\", null]"},
         }) {
        column.meta.push_back({name, MakeColumn(name, type, values).data});
    }
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    WriteColumn(writer, column, nullptr, DateFormat::Default());
    const std::string written(buffer.GetString(), buffer.GetSize());
    // The expected key order is name, type, the three optional description fields, tags,
    // meta-columns, then data. Curve numbers gain ".0" just as whole Float values do.
    EXPECT_EQ(written,
              R"({"name":"Spectrum","type":"1DCurve","unitOfColumn":"dB","nameOfAxis":"Frequency",)"
              R"("unitOfAxis":"Hz","tags":["raw","v2"],"meta-columns":[)"
              R"({"name":"m1","type":"Float","data":[1.25,null]},)"
              R"({"name":"m2","type":"String","data":[null,"x"]},)"
              R"({"name":"m3","type":"Bool","data":[false,null]},)"
              R"({"name":"m4","type":"Date","data":["2020-02-02 02:02:02",null]}],)"
              R"("data":[[[0.0,1.0],[5.0,-1.0]],null]})");

    Column back;
    // The 2 matches the two rows in the written data. The column read back is written again and
    // must give identical text, so reading keeps everything that writing emits.
    const Status status = ReadColumnObject(Parse(written), 2, back);
    ASSERT_TRUE(status.ok()) << status.message();
    rapidjson::StringBuffer again;
    JsonWriter againWriter(again);
    WriteColumn(againWriter, back, nullptr, DateFormat::Default());
    EXPECT_EQ(again.GetString(), written);
}

TEST(ColumnValues, NumbersRoundTripExactlyAndNonFiniteOnesBecomeNull) {
    // The values test an exact round trip. They include -0.0 (its sign), the smallest subnormal,
    // the largest finite double, a whole number above 2^53, and 2.5e15, which is written in
    // exponent form. The two non-finite values must stay at indexes 8 and 9, because the checks
    // below rely on those positions.
    const std::vector<double> values = {0.1,
                                        -0.0,
                                        1.0 / 3.0,
                                        5e-324,
                                        1e-300,
                                        std::numeric_limits<double>::max(),
                                        123456789012345678.0,
                                        2.5e15,
                                        kNaN,
                                        std::numeric_limits<double>::infinity()};
    const Column column = Floats("x", values);
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    // WriteValues writes only the array of values, without the column object around it.
    WriteValues(writer, column.data, nullptr, DateFormat::Default());
    const auto parsed = Parse(buffer.GetString());
    ColumnData back;
    ASSERT_TRUE(ReadColumnValues(ColumnType::Float, parsed, "x", back).ok());
    ASSERT_EQ(back.floats.size(), values.size());
    // The loop covers indexes 0 to 7. memcmp is used instead of == so that -0.0 coming back as 0.0
    // counts as a failure, which == would not catch.
    for (std::size_t i = 0; i + 2 < values.size(); ++i) {
        EXPECT_EQ(std::memcmp(&back.floats[i], &values[i], sizeof(double)), 0)
            << values[i] << " came back as " << back.floats[i];
    }
    // These check the parsed JSON, not the column read back, so they show the writer itself
    // emitted null for NaN and infinity.
    EXPECT_TRUE(parsed[8].IsNull());
    EXPECT_TRUE(parsed[9].IsNull());
}

// The reply's numbers keep the text that std::to_chars gave them (plus ".0" on whole numbers)
// before their digits came from Dragonbox: the layout is chosen by length, and a change of
// notation or of a digit would change every client's data.
TEST(ColumnValues, NumbersAreWrittenAsStdToCharsWritesThem) {
    // The shortest round-trip text from std::to_chars. It picks fixed or exponent notation,
    // whichever has fewer characters, and prefers fixed on a tie. ".0" is added when the text has
    // neither a point nor an exponent, so whole numbers still read as floats.
    auto reference = [](double value) {
        if (!std::isfinite(value)) return std::string("null");
        char text[64];
        char* end = std::to_chars(text, text + sizeof text, value).ptr;
        std::string out(text, end);
        if (out.find_first_of(".e") == std::string::npos) out += ".0";
        return out;
    };
    auto formatted = [](double value) {
        // The buffer is kMaxNumberText long. FormatNumber returns the end of what it wrote and
        // adds no terminator, so the string is built from that range.
        char text[kMaxNumberText];
        return std::string(text, FormatNumber(text, value));
    };
    // Each notation and the places where the choice between them flips.
    const std::vector<std::pair<double, const char*>> pinned = {
        {100000.0, "1e+05"},    {10000.0, "10000.0"},
        {123456.0, "123456.0"}, {0.001, "0.001"},
        {0.0001, "1e-04"},      {1e-05, "1e-05"},
        {-0.0, "-0.0"},         {0.0, "0.0"},
        {1.5e300, "1.5e+300"},  {5e-324, "5e-324"},
        {2.5e15, "2.5e+15"},    {1234567.125, "1234567.125"},
        {kNaN, "null"},         {-std::numeric_limits<double>::infinity(), "null"},
    };
    // 100000 gives "1e+05" (5 characters) against "100000" (6), so the exponent form wins. 10000
    // ties "10000" with "1e+04" at 5 characters, so fixed is used and ".0" is added. In the same
    // way 0.001 ties with "1e-03" and stays fixed, while "0.0001" loses to "1e-04".
    for (const auto& [value, text] : pinned) EXPECT_EQ(formatted(value), text) << value;

    std::vector<double> values;
    // Powers from -330 to 310 go past both ends of the double range. Products below about 1e-324
    // become zero and those above about 1.8e308 become infinity, so zeros and nulls are checked
    // too. Each value also brings its negation and its two neighbours.
    for (int power = -330; power <= 310; ++power) {
        for (double mantissa : {1.0, 1.5, 2.0, 3.0, 1.2345678901234567, 9.999999999999999}) {
            const double v = mantissa * std::pow(10.0, power);
            values.insert(values.end(), {v, -v, std::nextafter(v, 0.0), std::nextafter(v, 1e308)});
        }
    }
    // Every power of two from the smallest subnormal, 2^-1074, up to 2^1023, each with the double
    // just below it. These are the points where the exponent field changes.
    for (int power = -1074; power <= 1023; ++power) {
        const double v = std::ldexp(1.0, power);
        values.insert(values.end(), {v, std::nextafter(v, 0.0)});
    }
    // Whole numbers about 2^53, where the fixed form is the exact value.
    for (double v = 9007199254740992.0 - 8; v < 9007199254740992.0 * 4; v = v * 1.01 + 1) {
        // Each v contributes its floor and its floor rounded down to a multiple of 100000. Whole
        // numbers with many trailing zeros are where fixed and exponent forms come closest in
        // length. Multiplying by 1.01 and adding 1 makes the steps wider as v grows.
        values.insert(values.end(), {std::floor(v), 1e5 * std::floor(v / 1e5)});
    }
    // A fixed seed for an xorshift generator with shifts 13, 7 and 17, so the 100000 draws are the
    // same on every run. The raw bits are read as a double, which gives NaNs, infinities and
    // subnormals as well as ordinary values.
    std::uint64_t bits = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 100000; ++i) {
        bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        // Short decimals, as tables hold them.
        values.push_back(
            static_cast<double>(static_cast<std::int64_t>(bits % 20000001) - 10000000) /
            std::pow(10.0, static_cast<double>(bits % 9)));
    }
    std::size_t mismatches = 0;
    for (double value : values) {
        const std::string want = reference(value);
        const std::string got = formatted(value);
        // Only the first ten mismatches are reported one by one; the count below still includes
        // all of them.
        if (got != want && ++mismatches <= 10) ADD_FAILURE() << want << " written as " << got;
    }
    EXPECT_EQ(mismatches, 0u);
}

// --- the modify transaction ---------------------------------------------------------------

// A committed table of three rows: a (Float) and b (String).
EmulatorState StateWithTable() {
    EmulatorState state;
    const Status status =
        Upload(state, ModifyMode::Replace, {Floats("a", {1, 2, 3}), Texts("b", {"x", "y", "z"})});
    // The check does not stop the test, so the state is returned either way.
    EXPECT_TRUE(status.ok()) << status.message();
    return state;
}

TEST(Transaction, ModesCombineTheUploadWithTheTable) {
    struct Case {
        const char* title;
        bool startEmpty;
        ModifyMode mode;
        std::vector<Column> upload;
        std::vector<std::string> names;  // expected columns; empty when the commit fails
        std::size_t rows;
        const char* error;
    };
    // With startEmpty there is no table, and Merge and Append then act as plain loads. Auto merges
    // when the upload's row count equals the table's 3 and replaces otherwise, as with 5. Append
    // needs exactly the table's column names and types, in any order, and adds their rows: 3 + 2 =
    // 5.
    const std::vector<Case> cases = {
        {"merge into nothing", true, ModifyMode::Merge, {Floats("x", {1, 2})}, {"x"}, 2, nullptr},
        {"append to nothing", true, ModifyMode::Append, {Floats("x", {1})}, {"x"}, 1, nullptr},
        {"replace", false, ModifyMode::Replace, {Floats("c", {1, 2})}, {"c"}, 2, nullptr},
        {"auto, same rows, merges",
         false,
         ModifyMode::Auto,
         {Texts("b", {"p", "q", "r"}), Floats("d", {0, 0, 0})},
         {"a", "b", "d"},
         3,
         nullptr},
        {"auto, other rows, replaces",
         false,
         ModifyMode::Auto,
         {Floats("c", {1, 2, 3, 4, 5})},
         {"c"},
         5,
         nullptr},
        {"merge", false, ModifyMode::Merge, {Floats("a", {7, 8, 9})}, {"a", "b"}, 3, nullptr},
        {"append",
         false,
         ModifyMode::Append,
         {Texts("b", {"v", "w"}), Floats("a", {4, 5})},
         {"a", "b"},
         5,
         nullptr},
        {"append without a column",
         false,
         ModifyMode::Append,
         {Floats("a", {4})},
         {},
         0,
         "column \"b\" is missing"},
        {"append with another type",
         false,
         ModifyMode::Append,
         {Floats("a", {4}), Floats("b", {5})},
         {},
         0,
         "column \"b\" is Float but the table's is String"},
        {"append with an extra column",
         false,
         ModifyMode::Append,
         {Floats("a", {4}), Texts("b", {"v"}), Floats("c", {0})},
         {},
         0,
         "column \"c\" is not in the table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EmulatorState state = c.startEmpty ? EmulatorState() : StateWithTable();
        // The table's JSON before the commit, used to show that a refusal leaves it byte for byte
        // the same.
        const std::string before = TableJson(state.table());
        const Status status = Upload(state, c.mode, c.upload);
        if (c.error) {
            ASSERT_FALSE(status.ok());
            EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
            // A refused commit changes nothing and leaves the transaction to be fixed or
            // aborted.
            EXPECT_EQ(TableJson(state.table()), before);
            EXPECT_NE(state.Transaction(), nullptr);
            // Aborting the refused transaction must also leave the table unchanged.
            EXPECT_TRUE(state.End(true).ok());
            EXPECT_EQ(TableJson(state.table()), before);
            continue;
        }
        ASSERT_TRUE(status.ok()) << status.message();
        EXPECT_EQ(Names(state.table()), c.names);
        EXPECT_EQ(state.table().rows, c.rows);
        EXPECT_EQ(state.Transaction(), nullptr);
        // The description comes from the Upload request and is set on every successful commit,
        // Merge and Append included.
        EXPECT_EQ(state.table().description, "test");
    }
}

TEST(Transaction, MergeReplacesValuesInPlaceAndAppendConcatenates) {
    EmulatorState merged = StateWithTable();
    // Merge replaces the named column's values in place and keeps every other column.
    ASSERT_TRUE(Upload(merged, ModifyMode::Merge, {Floats("a", {7, 8, 9})}).ok());
    EXPECT_EQ(TableJson(merged.table()), R"([{"name":"a","type":"Float","data":[7.0,8.0,9.0]},)"
                                         R"({"name":"b","type":"String","data":["x","y","z"]}])");

    EmulatorState appended = StateWithTable();
    // Append extends the columns in the table's order, whatever order the upload used.
    ASSERT_TRUE(Upload(appended, ModifyMode::Append, {Texts("b", {"v"}), Floats("a", {4})}).ok());
    EXPECT_EQ(TableJson(appended.table()),
              R"([{"name":"a","type":"Float","data":[1.0,2.0,3.0,4.0]},)"
              R"({"name":"b","type":"String","data":["x","y","z","v"]}])");
}

TEST(Transaction, MergeWithAnotherRowCountIsRefusedAtBeginAndAtEnd) {
    EmulatorState state = StateWithTable();
    BeginModify begin;
    begin.rows = 2;
    begin.mode = ModifyMode::Merge;
    // Merge needs the table's row count at Begin. 2 against 3 is refused, and no transaction is
    // left open.
    const Status refused = state.Begin(begin, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("row count 3"), std::string::npos) << refused.message();
    EXPECT_EQ(state.Transaction(), nullptr);

    // The table can change while a transaction is open (a session is loaded, say); the commit
    // checks again, and refuses without touching the table.
    TemporaryFolder folder;
    const std::string twoRows = (folder.path() / "two.json").string();
    EmulatorState small;
    // A separate 2-row table is saved to a file so it can be loaded while the transaction is open.
    ASSERT_TRUE(Upload(small, ModifyMode::Replace, {Floats("a", {1, 2})}).ok());
    ASSERT_TRUE(small.SaveSession(twoRows, SessionMode::Embedded).ok());

    begin.rows = 3;
    // begin still holds Merge; rows is now 3, which matches the table.
    ASSERT_TRUE(state.Begin(begin, nullptr).ok());
    ASSERT_TRUE(state.AddColumn(Floats("c", {1, 2, 3})).ok());
    // Loading the session swaps in the file's 2-row table while the 3-row Merge transaction stays
    // open.
    ASSERT_TRUE(state.LoadSession(twoRows, RestoreData::Auto, nullptr).ok());
    const std::string loaded = TableJson(state.table());
    // The commit compares the counts again. The table now has 2 rows and the transaction 3, so the
    // commit is refused, naming both counts, and the transaction stays open for the caller to
    // abort.
    const Status end = state.End(false);
    ASSERT_FALSE(end.ok());
    EXPECT_NE(end.message().find("row count 2, the transaction has 3"), std::string::npos)
        << end.message();
    EXPECT_EQ(TableJson(state.table()), loaded);
    EXPECT_NE(state.Transaction(), nullptr);
}

TEST(Transaction, AbortDiscardsAndEndWithoutBeginIsAnError) {
    EmulatorState state = StateWithTable();
    const std::string before = TableJson(state.table());
    BeginModify begin;
    begin.rows = 3;
    ASSERT_TRUE(state.Begin(begin, nullptr).ok());
    ASSERT_TRUE(state.AddColumn(Floats("a", {0, 0, 0})).ok());
    // The aborted transaction had replaced column a; after the abort the table is back as it was.
    ASSERT_TRUE(state.End(true).ok());
    EXPECT_EQ(TableJson(state.table()), before);

    // After the abort no transaction is open, so both committing and aborting again fail with the
    // same message.
    for (bool abort : {false, true}) {
        const Status status = state.End(abort);
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.message().find("no modify transaction is open"), std::string::npos);
    }
    const Status add = state.AddColumn(Floats("a", {0, 0, 0}));
    EXPECT_NE(add.message().find("no modify transaction is open"), std::string::npos);
}

TEST(Transaction, BeginChecksItsRequestAndASecondBeginReplacesTheFirst) {
    EmulatorState state;
    BeginModify begin;
    // 0, a negative count and one past kMaxRows are all refused. The message names the allowed
    // range and the value that was given.
    for (std::int64_t rows : {std::int64_t{0}, std::int64_t{-5}, kMaxRows + 1}) {
        begin.rows = rows;
        const Status status = state.Begin(begin, nullptr);
        EXPECT_NE(status.message().find("NumOfEntries must be from 1 to 100000000, not " +
                                        std::to_string(rows)),
                  std::string::npos)
            << status.message();
    }
    begin.rows = 2;
    begin.tableName = "Other";
    // Only kMainTable is known. A Begin that is refused opens nothing.
    EXPECT_NE(state.Begin(begin, nullptr).message().find("unknown table \"Other\""),
              std::string::npos);
    EXPECT_EQ(state.Transaction(), nullptr);

    begin.tableName = kMainTable;
    std::string warning;
    ASSERT_TRUE(state.Begin(begin, &warning).ok());
    // No warning, because no open transaction was replaced.
    EXPECT_TRUE(warning.empty());
    ASSERT_TRUE(state.AddColumn(Floats("first", {1, 2})).ok());
    begin.rows = 3;
    // A Begin while a transaction is open drops that transaction and reports its size in the
    // warning: here 2 rows and its one column, "first".
    ASSERT_TRUE(state.Begin(begin, &warning).ok());
    EXPECT_NE(warning.find("2 rows, 1 columns"), std::string::npos) << warning;
    ASSERT_TRUE(state.AddColumn(Floats("second", {1, 2, 3})).ok());
    ASSERT_TRUE(state.End(false).ok());
    // Only the column of the second transaction was committed.
    EXPECT_EQ(Names(state.table()), std::vector<std::string>{"second"});
}

TEST(Transaction, ColumnsMustHaveTheTransactionsRowCount) {
    EmulatorState state;
    BeginModify begin;
    begin.rows = 3;
    ASSERT_TRUE(state.Begin(begin, nullptr).ok());
    const Status shortColumn = state.AddColumn(Floats("a", {1, 2}));
    ASSERT_FALSE(shortColumn.ok());
    EXPECT_NE(shortColumn.message().find("column \"a\" has 2 values"), std::string::npos);
    // The message gives both the column's count of values and the transaction's count of rows.
    EXPECT_NE(shortColumn.message().find("has 3 rows"), std::string::npos);

    Column withMeta = Floats("b", {1, 2, 3});
    // Meta-columns are checked against the row count as well: one value against 3 rows is refused.
    withMeta.meta.push_back({"quality", Floats("quality", {1}).data});
    const Status shortMeta = state.AddColumn(std::move(withMeta));
    ASSERT_FALSE(shortMeta.ok());
    EXPECT_NE(shortMeta.message().find("meta-column \"quality\""), std::string::npos);

    // Both refused AddColumn calls added nothing, and a transaction with no columns cannot commit.
    // It stays open, because the next AddColumn succeeds.
    EXPECT_FALSE(state.End(false).ok()) << "nothing was added";
    ASSERT_TRUE(state.AddColumn(Floats("a", {1, 2, 3})).ok());
    ASSERT_TRUE(state.AddColumn(Floats("a", {4, 5, 6})).ok());  // replaces the first
    ASSERT_TRUE(state.End(false).ok());
    EXPECT_EQ(TableJson(state.table()), R"([{"name":"a","type":"Float","data":[4.0,5.0,6.0]}])");
}

TEST(Transaction, WriteValuesStaysWithinTheRows) {
    struct Case {
        std::size_t start;
        std::size_t count;
        bool fits;
    };
    // A slice fits when start + count is at most 5. {4, 1} ends exactly at 5, and {5, 0} is an
    // empty slice at the end. {6, 0} starts past the end even though it writes nothing. With start
    // at the largest size_t, start + 1 wraps to 0 in unsigned arithmetic, and that write must
    // still be refused.
    const Case cases[] = {{0, 5, true},  {3, 2, true},
                          {4, 1, true},  {5, 0, true},
                          {4, 2, false}, {6, 0, false},
                          {0, 6, false}, {std::numeric_limits<std::size_t>::max(), 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " + " + std::to_string(c.count));
        EmulatorState state;
        BeginModify begin;
        begin.rows = 5;
        ASSERT_TRUE(state.Begin(begin, nullptr).ok());
        // The column starts with all five values missing (NaN), so afterwards CountPresent equals
        // the number of values a write put in.
        ASSERT_TRUE(state.AddColumn(Floats("a", std::vector<double>(5, kNaN))).ok());
        // A slice of `count` ones written at `start`; ColumnType::Float names the type the slice
        // must have.
        const Status status = state.WriteValues("a", c.start, ColumnType::Float,
                                                Floats("a", std::vector<double>(c.count, 1)).data);
        EXPECT_EQ(status.ok(), c.fits) << status.message();
        if (!c.fits) {
            EXPECT_NE(status.message().find("do not fit into its 5 rows"), std::string::npos);
            // A refused write changes no row at all.
            EXPECT_EQ(state.Transaction()->columns[0].data.CountPresent(), 0u);
        } else {
            EXPECT_EQ(state.Transaction()->columns[0].data.CountPresent(), c.count);
        }
    }
}

TEST(Transaction, WriteValuesFillsAnEmptyColumnSliceBySlice) {
    EmulatorState state;
    BeginModify begin;
    begin.rows = 4;
    ASSERT_TRUE(state.Begin(begin, nullptr).ok());
    // Created empty as Float, as a client that guessed from missing values does; the first
    // values written decide the type.
    ASSERT_TRUE(state.AddColumn(Floats("when", std::vector<double>(4, kNaN))).ok());
    ASSERT_TRUE(state.AddColumn(Floats("level", std::vector<double>(4, kNaN))).ok());
    auto dates = [](const char* values) {
        return MakeColumn("when", ColumnType::Date, values).data;
    };
    // Rows 2 and 3 are written first with an explicit Date type, which turns the empty Float
    // column into a Date column. The null leaves row 3 missing.
    ASSERT_TRUE(
        state.WriteValues("when", 2, ColumnType::Date, dates(R"(["2021-01-03", null])")).ok());
    // std::nullopt takes the column's current type, now Date, so rows 0 and 1 are filled in.
    ASSERT_TRUE(
        state.WriteValues("when", 0, std::nullopt, dates(R"(["2021-01-01", "2021-01-02"])")).ok());
    // level stays Float. Its rows 2 and 3 remain NaN and are later written as null.
    ASSERT_TRUE(state.WriteValues("level", 0, std::nullopt, Floats("level", {1, 2}).data).ok());

    // Once a column holds values its type stays.
    const Status retype =
        state.WriteValues("level", 2, ColumnType::String, Texts("level", {"x"}).data);
    ASSERT_FALSE(retype.ok());
    EXPECT_NE(retype.message().find("column \"level\" is Float"), std::string::npos)
        << retype.message();
    // A slice of another type than the one named is refused before anything is written.
    EXPECT_FALSE(state.WriteValues("level", 2, ColumnType::Float, Texts("level", {"x"}).data).ok());
    // An unknown column name is refused, and the message names it.
    const Status unknown = state.WriteValues("nope", 0, std::nullopt, ColumnData{});
    EXPECT_NE(unknown.message().find("no column \"nope\""), std::string::npos);

    ASSERT_TRUE(state.End(false).ok());
    // Dates given without a time come back with 00:00:00, in the default format.
    EXPECT_EQ(TableJson(state.table()),
              R"([{"name":"when","type":"Date","data":["2021-01-01 00:00:00",)"
              R"("2021-01-02 00:00:00","2021-01-03 00:00:00",null]},)"
              R"({"name":"level","type":"Float","data":[1.0,2.0,null,null]}])");
}

TEST(Transaction, CommitsSetTheRecordMarksForTheNewRows) {
    EmulatorState state = StateWithTable();
    // Before the commits, Focus is {1,0,1}, the condition "Ends" holds the same marks, the filter
    // is {0,1,1} and b is selected.
    ASSERT_TRUE(state.SetSelection({1, 0, 1}, "ends", "Ends").ok());
    ASSERT_TRUE(state.SetFilter({0, 1, 1}).ok());
    ASSERT_TRUE(state.SetSelectedColumns({"b"}).ok());

    // Merge keeps the records, so it keeps their marks.
    ASSERT_TRUE(Upload(state, ModifyMode::Merge, {Floats("a", {0, 0, 0})}).ok());
    EXPECT_EQ(state.workspace().focus, (RecordMarks{1, 0, 1}));
    EXPECT_EQ(state.workspace().filter, (RecordMarks{0, 1, 1}));
    ASSERT_NE(state.workspace().FindCondition("Ends"), nullptr);

    // Append adds records that nothing marks yet and that pass the filter.
    ASSERT_TRUE(
        Upload(state, ModifyMode::Append, {Floats("a", {4, 5}), Texts("b", {"v", "w"})}).ok());
    // Each of the two appended rows adds a 0 to Focus and to the condition, and a 1 to the filter.
    EXPECT_EQ(state.workspace().focus, (RecordMarks{1, 0, 1, 0, 0}));
    EXPECT_EQ(state.workspace().filter, (RecordMarks{0, 1, 1, 1, 1}));
    EXPECT_EQ(state.workspace().FindCondition("Ends")->records, (RecordMarks{1, 0, 1, 0, 0}));

    // Replace brings new records: no Focus, everything passes, no conditions; the selected
    // columns that still exist stay selected.
    ASSERT_TRUE(Upload(state, ModifyMode::Replace, {Texts("b", {"p", "q"})}).ok());
    EXPECT_EQ(state.workspace().focus, (RecordMarks{0, 0}));
    EXPECT_EQ(state.workspace().filter, (RecordMarks{1, 1}));
    EXPECT_TRUE(state.workspace().conditions.empty());
    EXPECT_EQ(state.workspace().selectedColumns, std::vector<std::string>{"b"});
}

TEST(Marks, SelectionsFilterAndSelectedColumnsAreChecked) {
    EmulatorState state = StateWithTable();
    // Marks need one entry per record, so 2 entries against 3 records are refused.
    const Status shortSelection = state.SetSelection({1, 0}, "", "");
    ASSERT_FALSE(shortSelection.ok());
    EXPECT_NE(shortSelection.message().find("2 entries, but the table has 3 records"),
              std::string::npos);
    // A condition named kFocusName is refused as well. None of the refused calls changes Focus or
    // the filter, which keep their starting values of all 0 and all 1.
    EXPECT_FALSE(state.SetSelection({1, 0, 0}, "", kFocusName).ok());
    EXPECT_FALSE(state.SetFilter({1}).ok());
    EXPECT_EQ(state.workspace().focus, (RecordMarks{0, 0, 0}));
    EXPECT_EQ(state.workspace().filter, (RecordMarks{1, 1, 1}));

    // With an empty condition name, only Focus and its description are set.
    ASSERT_TRUE(state.SetSelection({0, 1, 0}, "middle", "").ok());
    EXPECT_TRUE(state.workspace().conditions.empty()) << "no name, no condition";
    EXPECT_EQ(state.workspace().focusDescription, "middle");
    ASSERT_TRUE(state.SetSelection({1, 1, 0}, "first", "C").ok());
    // A second selection with the same name replaces that condition's records instead of adding
    // another condition.
    ASSERT_TRUE(state.SetSelection({0, 0, 1}, "second", "C").ok());
    ASSERT_EQ(state.workspace().conditions.size(), 1u);
    EXPECT_EQ(state.workspace().FindCondition("C")->records, (RecordMarks{0, 0, 1}));

    // Names may be plain or prefixed with the table name. Either way the selection holds a and b,
    // listed in table order. With (false, true) ColumnNames gives the names prefixed with
    // "MainTable/".
    ASSERT_TRUE(state.SetSelectedColumns({"MainTable/b", "a"}).ok());
    EXPECT_EQ(state.ColumnNames(true, false), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(state.ColumnNames(false, true),
              (std::vector<std::string>{"MainTable/a", "MainTable/b"}));
    // One unknown name refuses the whole list, and the previous selection stays.
    const Status unknown = state.SetSelectedColumns({"a", "zz"});
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.message().find("\"zz\""), std::string::npos);
    EXPECT_EQ(state.ColumnNames(true, false), (std::vector<std::string>{"a", "b"}));
    // An empty list clears the selection.
    ASSERT_TRUE(state.SetSelectedColumns({}).ok());
    EXPECT_TRUE(state.ColumnNames(true, false).empty());
}

// --- the memory budget ----------------------------------------------------------------------

// Every way to size storage from a row count asks the budget first (1 MiB here), and a refusal
// changes nothing: neither the table nor an open transaction.
TEST(MemoryBudget, StorageSizedByARowCountIsCheckedBeforeItIsMade) {
    // 1 << 20 is 1048576 bytes, which the messages print as "1.0 MiB".
    constexpr std::uint64_t kBudget = std::uint64_t{1} << 20;
    const auto begin = [](EmulatorState& state, std::int64_t rows, ModifyMode mode) {
        BeginModify request;
        request.rows = rows;
        request.mode = mode;
        return state.Begin(request, nullptr);
    };
    // A table of `rows` rows of Float columns, committed without the budget's say.
    const auto floats = [](std::size_t rows, std::vector<std::string> names) {
        EmulatorState state;
        std::vector<Column> columns;
        for (const std::string& name : names)
            columns.push_back(Floats(name, std::vector<double>(rows, 1.0)));
        EXPECT_TRUE(Upload(state, ModifyMode::Replace, std::move(columns)).ok());
        return state;
    };
    TemporaryFolder folder;
    const fs::path large = folder.path() / "large.json";
    // The 60000-row session with two Float columns is saved while no budget is set. Only loading
    // it is measured against the budget.
    ASSERT_TRUE(floats(60'000, {"a", "b"}).SaveSession(large.string(), SessionMode::Embedded).ok());

    struct Case {
        const char* title;
        std::function<EmulatorState()> before;
        // Steps that the budget allows, then the one it refuses.
        std::function<Status(EmulatorState&)> allowed;
        std::function<Status(EmulatorState&)> refused;
        const char* what;
    };
    // Append is checked against the table it would produce: 3 existing rows plus 200000 is 200003,
    // not the transaction's own count. In the Merge case the extra column c is added during
    // allowed, and only the commit is refused.
    const Case cases[] = {
        {"more rows than any table of them fits", StateWithTable,
         [](EmulatorState&) { return Status::Ok(); },
         [&](EmulatorState& s) { return begin(s, 400'000, ModifyMode::Replace); },
         "a table of 400000 rows would take"},
        {"a column added beside another", StateWithTable,
         [&](EmulatorState& s) {
             Status status = begin(s, 100'000, ModifyMode::Replace);
             if (status) status = s.AddColumn(Floats("x", std::vector<double>(100'000, kNaN)));
             return status;
         },
         [](EmulatorState& s) {
             // RoomForColumn asks the budget directly, using ColumnBytes for 100000 Float rows.
             // Column x has already been added beside it.
             return s.RoomForColumn("y", ColumnBytes(ColumnType::Float, 100'000));
         },
         "column \"y\" of 100000 rows would take"},
        {"an empty column retyped by the values written", StateWithTable,
         [&](EmulatorState& s) {
             Status status = begin(s, 20'000, ModifyMode::Replace);
             Column flags;
             flags.name = "flags";
             // ColumnData::Missing makes 20000 missing Bool values. The single Curve value written
             // later retypes the still-empty column, and the message shows that the size checked
             // is the whole 20000-row column.
             flags.data = ColumnData::Missing(ColumnType::Bool, 20'000);
             if (status) status = s.AddColumn(std::move(flags));
             return status;
         },
         [](EmulatorState& s) {
             ColumnData curve = ColumnData::Missing(ColumnType::Curve, 1);
             return s.WriteValues("flags", 0, ColumnType::Curve, std::move(curve));
         },
         "column \"flags\" of 20000 rows would take"},
        {"Append to a table", StateWithTable, [](EmulatorState&) { return Status::Ok(); },
         [&](EmulatorState& s) { return begin(s, 200'000, ModifyMode::Append); },
         "the table after Append of 200003 rows"},
        {"Merge into a table", [&] { return floats(60'000, {"a"}); },
         [&](EmulatorState& s) {
             Status status = begin(s, 60'000, ModifyMode::Merge);
             if (status) status = s.AddColumn(Floats("c", std::vector<double>(60'000, 2.0)));
             return status;
         },
         [](EmulatorState& s) { return s.End(false); }, "the table after Merge of 60000 rows"},
        {"a session's table", StateWithTable, [](EmulatorState&) { return Status::Ok(); },
         [&](EmulatorState& s) {
             return s.LoadSession(large.string(), RestoreData::Auto, nullptr);
         },
         "the session's table of 60000 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EmulatorState state = c.before();
        // The budget is set only after before() has run, so the starting tables are never measured
        // against it.
        state.SetMemoryBudget(kBudget);
        ASSERT_TRUE(c.allowed(state).ok());
        const std::string table = TableJson(state.table());
        // The transaction state before the refused step is recorded here so it can be compared
        // afterwards. The Table built from it lets TableJson print the open transaction's columns.
        const ModifyTransaction* open = state.Transaction();
        const std::size_t transactionColumns = open ? open->columns.size() : 0;
        const std::string transaction = open ? TableJson(Table{"", open->rows, open->columns}) : "";

        const Status status = c.refused(state);
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.message().find(c.what), std::string::npos) << status.message();
        EXPECT_NE(status.message().find("more than the emulator's memory budget of 1.0 MiB "
                                        "(orvalith-emulator --memory-budget)"),
                  std::string::npos)
            << status.message();
        // The refusal must leave the committed table and, below, the open transaction exactly as
        // they were.
        EXPECT_EQ(TableJson(state.table()), table);
        ASSERT_EQ(state.Transaction() != nullptr, open != nullptr);
        if (open) {
            EXPECT_EQ(state.Transaction()->columns.size(), transactionColumns);
            EXPECT_EQ(TableJson(Table{"", open->rows, state.Transaction()->columns}), transaction);
        }
    }
}

// --- session files ------------------------------------------------------------------------

// A state with every column type, meta-columns, units, tags, missing values and every mark.
EmulatorState RichState() {
    EmulatorState state;
    // Three rows of every type. Power is Float with a unit, a tag and a String meta-column. Time
    // includes 1950, before the epoch. The Spectrum curve has axis fields, and its third row has
    // one point.
    Column power = MakeColumn("Power", ColumnType::Float, "[1.5, null, 3]");
    power.unit = "kW";
    power.tags = {"measured"};
    power.meta.push_back(
        {"Sensor", MakeColumn("Sensor", ColumnType::String, R"(["s1", null, "s3"])").data});
    Column spectrum =
        MakeColumn("Spectrum", ColumnType::Curve, "[[[0, 1], [5, 6]], null, [[0], [1]]]");
    spectrum.axisName = "f";
    spectrum.axisUnit = "Hz";
    const Status uploaded = Upload(
        state, ModifyMode::Replace,
        {std::move(power), MakeColumn("Site", ColumnType::String, R"(["N", "S", null])"),
         MakeColumn("Ok", ColumnType::Bool, "[true, null, false]"),
         MakeColumn("Time", ColumnType::Date, R"(["2023-06-15 12:00:00", null, "1950-01-01"])"),
         std::move(spectrum)});
    EXPECT_TRUE(uploaded.ok()) << uploaded.message();
    // After these calls Focus is {0,1,0}, from the second selection, which has no condition name.
    // The condition "Ends" keeps {1,0,1} and the filter is {1,1,0}. The true passed with the
    // cockpit shows up after loading as attemptAutomaticRoleAssignment.
    EXPECT_TRUE(state.SetSelection({1, 0, 1}, "ends", "Ends").ok());
    EXPECT_TRUE(state.SetSelection({0, 1, 0}, "middle", "").ok());
    EXPECT_TRUE(state.SetFilter({1, 1, 0}).ok());
    EXPECT_TRUE(state.SetSelectedColumns({"Site", "Time"}).ok());
    EXPECT_TRUE(state.StartCockpit("Quality", true).ok());
    return state;
}

TEST(SessionFiles, AnEmbeddedSessionBringsBackTheWholeWorkspace) {
    TemporaryFolder folder;
    const EmulatorState saved = RichState();
    ASSERT_TRUE(saved.SaveSession((folder.path() / "s.json").string(), SessionMode::Embedded).ok());

    // Loaded into a state holding another table, so everything compared has to come from the file.
    EmulatorState loaded = StateWithTable();
    std::string warning;
    const Status status =
        loaded.LoadSession((folder.path() / "s.json").string(), RestoreData::Auto, &warning);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(warning.empty()) << warning;
    // The two workspaces are serialized and compared as text, which covers the table, marks and
    // selections at once.
    EXPECT_EQ(SerializeSession(loaded.workspace(), SessionMode::Embedded),
              SerializeSession(saved.workspace(), SessionMode::Embedded));
    EXPECT_EQ(loaded.workspace().cockpit, "Quality");
    EXPECT_TRUE(loaded.workspace().attemptAutomaticRoleAssignment);
}

TEST(SessionFiles, RestoreDataDecidesWhereTheTableComesFrom) {
    TemporaryFolder folder;
    const EmulatorState rich = RichState();
    const std::string embedded = (folder.path() / "embedded.json").string();
    const std::string linked = (folder.path() / "linked.json").string();
    ASSERT_TRUE(rich.SaveSession(embedded, SessionMode::Embedded).ok());
    ASSERT_TRUE(rich.SaveSession(linked, SessionMode::Linked).ok());
    // The Embedded file carries the column values and the Linked one does not, so the Linked file
    // must be the smaller.
    EXPECT_LT(fs::file_size(linked), fs::file_size(embedded));

    struct Case {
        const char* title;
        bool startRich;  // else the three-row table a, b
        const std::string* file;
        RestoreData restore;
        const char* error;            // null: loads
        const char* expectedColumns;  // first column's name after loading
        bool marksRestored;
    };
    // Auto uses embedded data, and for a linked file it requires the current table to match the
    // one the file describes; otherwise it refuses, naming rows and columns. FromEmbedded requires
    // embedded data. No keeps the current table and restores only the workspace around it.
    const std::vector<Case> cases = {
        {"embedded, auto", false, &embedded, RestoreData::Auto, nullptr, "Power", true},
        {"embedded, from embedded", false, &embedded, RestoreData::FromEmbedded, nullptr, "Power",
         true},
        // Same row count: the marks fit the table that stays.
        {"embedded, no", false, &embedded, RestoreData::No, nullptr, "a", true},
        {"linked onto its own table", true, &linked, RestoreData::Auto, nullptr, "Power", true},
        {"linked onto another table", false, &linked, RestoreData::Auto,
         "linked data (3 rows; columns Power (Float), Site (String)", nullptr, false},
        {"linked, from embedded", true, &linked, RestoreData::FromEmbedded, "no embedded data",
         nullptr, false},
        {"linked, no", false, &linked, RestoreData::No, nullptr, "a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EmulatorState state = c.startRich ? RichState() : StateWithTable();
        if (c.startRich) {
            // Starting from RichState, Focus is first cleared to zeros so that the {0,1,0}
            // restored from the file can be seen.
            ASSERT_TRUE(state.SetSelection({0, 0, 0}, "", "").ok());
        }
        const std::string before = SerializeSession(state.workspace(), SessionMode::Embedded);
        std::string warning;
        const Status status = state.LoadSession(*c.file, c.restore, &warning);
        if (c.error) {
            ASSERT_FALSE(status.ok());
            EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
            // A refused load leaves the whole workspace unchanged.
            EXPECT_EQ(SerializeSession(state.workspace(), SessionMode::Embedded), before);
            continue;
        }
        ASSERT_TRUE(status.ok()) << status.message();
        EXPECT_EQ(state.table().columns.at(0).name, c.expectedColumns);
        if (c.marksRestored) {
            EXPECT_EQ(state.workspace().focus, (RecordMarks{0, 1, 0}));
            EXPECT_EQ(state.workspace().filter, (RecordMarks{1, 1, 0}));
            ASSERT_NE(state.workspace().FindCondition("Ends"), nullptr);
        }
        // Selected columns that the resulting table lacks are dropped, with a word about it.
        if (std::string(c.expectedColumns) == "a") {
            EXPECT_TRUE(state.workspace().selectedColumns.empty());
            EXPECT_NE(warning.find("\"Site\" is not in the table"), std::string::npos) << warning;
        }
    }
}

TEST(SessionFiles, MarksForAnotherRowCountAreReset) {
    TemporaryFolder folder;
    const std::string file = (folder.path() / "s.json").string();
    ASSERT_TRUE(RichState().SaveSession(file, SessionMode::Embedded).ok());
    EmulatorState state;
    ASSERT_TRUE(Upload(state, ModifyMode::Replace, {Floats("Power", {1, 2})}).ok());
    std::string warning;
    // No keeps the 2-row Power table, even though the file's table had 3 rows.
    ASSERT_TRUE(state.LoadSession(file, RestoreData::No, &warning).ok());
    EXPECT_EQ(Names(state.table()), std::vector<std::string>{"Power"});
    // The file's marks were made for 3 records, so Focus falls back to none, the filter to all and
    // the conditions to empty. The cockpit does not depend on the row count and is still restored.
    EXPECT_EQ(state.workspace().focus, (RecordMarks{0, 0}));
    EXPECT_EQ(state.workspace().filter, (RecordMarks{1, 1}));
    EXPECT_TRUE(state.workspace().conditions.empty());
    EXPECT_NE(warning.find("made for 3 records"), std::string::npos) << warning;
    EXPECT_EQ(state.workspace().cockpit, "Quality");
}

TEST(SessionFiles, BrokenFilesAreRefusedAndChangeNothing) {
    TemporaryFolder folder;
    const std::string good = SerializeSession(RichState().workspace(), SessionMode::Embedded);
    // Replaces the first occurrence of `from` in the good serialization. If `from` is not found, a
    // failure is recorded and the text comes back unchanged, so a change in the written form shows
    // up as a failure.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case {
        const char* title;
        std::string text;
        const char* error;
    };
    // Each case breaks one thing in a valid file. The patterns follow what SerializeSession
    // writes: marks as strings of 0 and 1 ("010" for Focus, "110" for the filter), and the Float
    // column as [1.5,null,3.0].
    const std::vector<Case> cases = {
        {"not JSON", "{\"Format\": ", "is not JSON"},
        {"another format", replaced("orvalith-emulator-session", "something-else"),
         "not a session file of this emulator"},
        {"a later version", replaced("\"Version\":1", "\"Version\":2"), "format version"},
        {"an unknown mode", replaced("\"Mode\":\"Embedded\"", "\"Mode\":\"Zipped\""), "Mode"},
        {"a short Focus", replaced("\"Records\":\"010\"", "\"Records\":\"01\""), "Records"},
        {"a short filter", replaced("\"Filter\":\"110\"", "\"Filter\":\"11\""), "Filter"},
        {"a short column", replaced("[1.5,null,3.0]", "[1.5,null]"), "Power"},
        {"a bad value", replaced("[1.5,null,3.0]", "[1.5,null,\"x\"]"), "row 2"},
        {"no Focus", replaced("\"Focus\"", "\"Fokus\""), "no Focus"},
        {"a lone surrogate", replaced("\"Power\"", "\"Pow\\udce9r\""), "not valid Unicode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const fs::path path = folder.path() / "broken.json";
        // The unnamed ofstream is destroyed at the end of the statement, which flushes and closes
        // the file before LoadSession reads it. trunc drops the previous case's text.
        std::ofstream(path, std::ios::trunc) << c.text;
        EmulatorState state = StateWithTable();
        const std::string before = SerializeSession(state.workspace(), SessionMode::Embedded);
        const Status status = state.LoadSession(path.string(), RestoreData::Auto, nullptr);
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
        // Every refused file leaves the workspace byte for byte as it was.
        EXPECT_EQ(SerializeSession(state.workspace(), SessionMode::Embedded), before);
    }
    EmulatorState state;
    const Status missing =
        state.LoadSession((folder.path() / "none.json").string(), RestoreData::Auto, nullptr);
    // A file that does not exist is reported in the same words ReadRegularFile uses.
    EXPECT_NE(missing.message().find("there is no such file"), std::string::npos)
        << missing.message();
}

// A link planted in a folder the emulator writes to is never written through: not at the name
// a session was once written aside under (it held the process id), not at the port file.
TEST(Files, LinksPlantedWhereTheEmulatorWritesAreNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "links need a privilege on Windows; files are created with CREATE_NEW there";
#else
    TemporaryFolder folder;
    const fs::path precious = folder.WriteFile("precious.txt", "keep me\n");
    const fs::path session = folder.path() / "s.json";
    // A link named for this process id points at precious.txt. The session write must still
    // succeed without writing through it.
    fs::create_symlink(precious, folder.path() / ("s.json.tmp-" + std::to_string(::getpid())));
    ASSERT_TRUE(WriteSessionFile(session, RichState().workspace(), SessionMode::Embedded).ok());
    // s.json must end up a regular file, not a link, and must load as a session.
    EXPECT_FALSE(fs::is_symlink(session));
    EmulatorState loaded;
    EXPECT_TRUE(loaded.LoadSession(session.string(), RestoreData::Auto, nullptr).ok());

    const fs::path shared = folder.path() / "orvalith";
    fs::create_directory(shared);
    // A link already sits at the port file's name. WritePortFile must replace it with a regular
    // file holding the port and a newline.
    fs::create_symlink(precious, shared / kPortFileName);
    ASSERT_TRUE(WritePortFile(shared, kPortFileName, 4321).ok());
    EXPECT_FALSE(fs::is_symlink(shared / kPortFileName));
    EXPECT_EQ(FileText(shared / kPortFileName), "4321\n");

    // The link target stayed the same through both writes.
    EXPECT_EQ(FileText(precious), "keep me\n");
#endif
}

TEST(SessionFiles, RelativePathsUseTheDefaultFolder) {
    TemporaryFolder folder;
    EmulatorState state = RichState();
    // A relative name is resolved against the default session folder, both when saving and when
    // loading.
    state.SetDefaultSessionFolder(folder.path().string());
    ASSERT_TRUE(state.SaveSession("relative.json", SessionMode::Embedded).ok());
    EXPECT_TRUE(fs::exists(folder.path() / "relative.json"));
    EmulatorState other;
    other.SetDefaultSessionFolder(folder.path().string());
    ASSERT_TRUE(other.LoadSession("relative.json", RestoreData::Auto, nullptr).ok());
    // 3 rows shows that the loaded table is RichState's.
    EXPECT_EQ(other.table().rows, 3u);

    // The folder "missing" is not made; the save fails with a message saying the session file
    // could not be written.
    const Status noFolder =
        state.SaveSession((folder.path() / "missing" / "s.json").string(), SessionMode::Embedded);
    ASSERT_FALSE(noFolder.ok());
    EXPECT_NE(noFolder.message().find("cannot write the session file"), std::string::npos);
}

}  // namespace
}  // namespace emulator
