// The emulator: its date handling, the table model and the rules of the modify transaction,
// session files, commands through a real connector over loopback, and the program itself
// (start notification, port file, ending on CloseOrvalith and, on POSIX, on SIGTERM).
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

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whether `text` is UTF-8 as the standard defines it (no surrogates, no overlong forms, nothing
// above U+10FFFF); written here apart from the emulator's own check.
bool IsUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80    ? 1
                             : byte >= 0xF0 ? 4
                             : byte >= 0xE0 ? 3
                             : byte >= 0xC0 ? 2
                                            : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// --- helpers ------------------------------------------------------------------------------

rapidjson::Document Parse(const std::string& text) {
    rapidjson::Document document;
    document.Parse<kInputParseFlags>(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

std::string ToJson(const JsonValue& value) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

Column MakeColumn(const std::string& name, ColumnType type, const std::string& valuesJson) {
    Column column;
    column.name = name;
    const auto values = Parse(valuesJson);
    const Status status = ReadColumnValues(type, values, name, column.data);
    EXPECT_TRUE(status.ok()) << status.message();
    return column;
}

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
    column.data.missing.assign(values.size(), 0);
    return column;
}

Status Upload(EmulatorState& state, ModifyMode mode, std::vector<Column> columns) {
    BeginModify begin;
    begin.rows = static_cast<std::int64_t>(columns.empty() ? 1 : columns[0].data.size());
    begin.mode = mode;
    begin.description = "test";
    if (Status s = state.Begin(begin, nullptr); !s) return s;
    for (Column& column : columns) {
        if (Status s = state.AddColumn(std::move(column)); !s) return s;
    }
    return state.End(false);
}

// The table as the column list GetData sends: the easiest way to compare tables whole.
std::string TableJson(const Table& table) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartArray();
    for (const Column& column : table.columns) {
        WriteColumn(writer, column, nullptr, DateFormat::Default());
    }
    writer.EndArray();
    return std::string(buffer.GetString(), buffer.GetSize());
}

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
        const auto parsed = ParseDate(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.seconds) << c.text;
    }
}

TEST(Dates, RefusesEverythingElse) {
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
        const auto format = DateFormat::Compile(c.format, &error);
        ASSERT_TRUE(format.has_value()) << c.format << ": " << error;
        EXPECT_EQ(format->Format(c.seconds), c.expected) << c.format;
    }
}

TEST(Dates, RefusesUnknownDirectives) {
    for (const char* format : {"%Q", "%Y-%j", "ends in %", "%"}) {
        std::string error;
        EXPECT_FALSE(DateFormat::Compile(format, &error).has_value()) << format;
        EXPECT_NE(error.find(format), std::string::npos) << error;
    }
}

TEST(Dates, FormatAndParseRoundTripOverTheWholeRange) {
    const DateFormat format = DateFormat::Default();
    const std::int64_t first = *ParseDate("0001-01-01 00:00:00");
    const std::int64_t last = *ParseDate("9999-12-31 23:59:59");
    // A step that is prime and not a whole number of days visits every time of day and every
    // kind of month and year along the way.
    for (std::int64_t seconds = first; seconds <= last; seconds += 86400 * 3691 + 7919) {
        const std::string text = format.Format(seconds);
        const auto back = ParseDate(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(*back, seconds) << text;
    }
    EXPECT_EQ(ParseDate(format.Format(last)), last);
}

// --- column values ------------------------------------------------------------------------

TEST(ColumnValues, AcceptValuesOfTheTypeAndNameTheRowOfOneThatIsNot) {
    struct Case {
        ColumnType type;
        const char* values;
        const char* error;  // null: accepted
    };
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
        const Status status = ReadColumnValues(c.type, Parse(c.values), "Power", data);
        if (c.error == nullptr) {
            EXPECT_TRUE(status.ok()) << c.values << ": " << status.message();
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
    for (const Case& c : cases) EXPECT_EQ(GuessType(Parse(c.values)), c.type) << c.values;
}

TEST(ColumnValues, WriteAndReadBackEveryTypeWithItsDescription) {
    Column column = MakeColumn("Spectrum", ColumnType::Curve, "[[[0, 1], [5, -1]], null]");
    column.unit = "dB";
    column.axisName = "Frequency";
    column.axisUnit = "Hz";
    column.tags = {"raw", "v2"};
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
    EXPECT_EQ(written,
              R"({"name":"Spectrum","type":"1DCurve","unitOfColumn":"dB","nameOfAxis":"Frequency",)"
              R"("unitOfAxis":"Hz","tags":["raw","v2"],"meta-columns":[)"
              R"({"name":"m1","type":"Float","data":[1.25,null]},)"
              R"({"name":"m2","type":"String","data":[null,"x"]},)"
              R"({"name":"m3","type":"Bool","data":[false,null]},)"
              R"({"name":"m4","type":"Date","data":["2020-02-02 02:02:02",null]}],)"
              R"("data":[[[0.0,1.0],[5.0,-1.0]],null]})");

    Column back;
    const Status status = ReadColumnObject(Parse(written), 2, back);
    ASSERT_TRUE(status.ok()) << status.message();
    rapidjson::StringBuffer again;
    JsonWriter againWriter(again);
    WriteColumn(againWriter, back, nullptr, DateFormat::Default());
    EXPECT_EQ(again.GetString(), written);
}

TEST(ColumnValues, NumbersRoundTripExactlyAndNonFiniteOnesBecomeNull) {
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
    WriteValues(writer, column.data, nullptr, DateFormat::Default());
    const auto parsed = Parse(buffer.GetString());
    ColumnData back;
    ASSERT_TRUE(ReadColumnValues(ColumnType::Float, parsed, "x", back).ok());
    ASSERT_EQ(back.floats.size(), values.size());
    for (std::size_t i = 0; i + 2 < values.size(); ++i) {
        EXPECT_EQ(std::memcmp(&back.floats[i], &values[i], sizeof(double)), 0)
            << values[i] << " came back as " << back.floats[i];
    }
    EXPECT_TRUE(parsed[8].IsNull());
    EXPECT_TRUE(parsed[9].IsNull());
}

// --- reading JSON from outside ------------------------------------------------------------

// Lists of numbers are read by the emulator's own reader (on several threads when long); the
// document must be the one RapidJSON makes of the same text, value for value and type for type,
// and lists that hold anything else must go back to RapidJSON at whatever point.
TEST(JsonInput, ListsOfNumbersReadAsRapidJsonReadsThem) {
    const std::string literals =
        "0, -0, 0.0, -0.0, 1, -1, 2147483647, 2147483648, -2147483648, -2147483649, "
        "4294967295, 4294967296, 9223372036854775807, -9223372036854775808, "
        "9223372036854775808, 18446744073709551615, 18446744073709551616, "
        "-9223372036854775809, 123456789012345678901234567890, 0.1, 1e22, 1e23, 1E-7, 2.5e+3, "
        "9007199254740993.0, 9007199254740992.5, 4.9406564584124654e-324, 5e-324, "
        "1.7976931348623157e308, 0.30000000000000004, 123.456e-10, NaN, Infinity, -Infinity, "
        "null,\t1 ,\n2\r";
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> bits;
    std::string many;
    for (int i = 0; i < 30000; ++i) {
        double value = 0;
        do {
            const std::uint64_t b = bits(random);
            std::memcpy(&value, &b, sizeof value);
        } while (!std::isfinite(value));
        char text[40];
        // Shortest forms, and 17 digits (the fast path's limits either side).
        char* end = i % 2
                        ? std::to_chars(text, text + 40, value).ptr
                        : std::to_chars(text, text + 40, value, std::chars_format::general, 17).ptr;
        if (i) many += ", ";
        many.append(text, end);
    }
    const std::string longList = "[" + many + ", " + literals + "]";
    // A bool among the numbers, past the first values that are read on one thread.
    const std::size_t middle = many.find(", ", many.size() / 2) + 2;
    std::string withTrue = "[";
    withTrue.append(many, 0, middle);
    withTrue += "true, ";
    withTrue.append(many, middle);
    withTrue += "]";
    const std::vector<std::string> texts = {
        "[" + literals + "]",
        longList,
        R"({"a": [1, 2.5], "b": [[1, 2], [3]], "c": [1, "x", 2], "d": [], "e": [ ]})",
        "[1, Inf, -Inf, 2]",
        // Long lists that hold something else, near the start, in the middle, at the end;
        // a ']' in a text after numbers; nested lists.
        "[" + many + ", \"x]\", 3]",
        "[1, \"a\", " + many + "]",
        "[" + many + ", [1, 2, " + many + "], 4, {\"k\": [5]}]",
        withTrue,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        rapidjson::Document expected;
        expected.Parse<kInputParseFlags>(text.c_str(), text.size());
        ASSERT_FALSE(expected.HasParseError());
        rapidjson::Document read;
        JsonProblem problem;
        ASSERT_TRUE(ReadJson(text, read, problem)) << problem.message;
        // Written out with every number's type and bits, they must be the same text.
        std::function<void(const JsonValue&, std::string&)> dump = [&](const JsonValue& v,
                                                                       std::string& out) {
            if (v.IsArray()) {
                out += '[';
                for (const JsonValue& e : v.GetArray()) dump(e, out), out += ',';
                out += ']';
            } else if (v.IsObject()) {
                out += '{';
                for (const auto& m : v.GetObject()) {
                    out += m.name.GetString();
                    out += ':';
                    dump(m.value, out);
                }
                out += '}';
            } else if (v.IsDouble()) {
                const double d = v.GetDouble();
                std::uint64_t b;
                std::memcpy(&b, &d, sizeof b);
                out += std::isnan(d) ? "nan" : "d" + std::to_string(b);
            } else if (v.IsNumber()) {
                out += (v.IsInt() ? "i" : "") + std::string(v.IsUint() ? "u" : "") +
                       (v.IsInt64() ? "I" : "") + (v.IsUint64() ? "U" : "") +
                       (v.IsInt64() ? std::to_string(v.GetInt64()) : std::to_string(v.GetUint64()));
            } else {
                out += ToJson(v);
            }
        };
        std::string want, got;
        dump(expected, want);
        dump(read, got);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
    // What RapidJSON refuses stays refused, with RapidJSON's word for it.
    for (const std::string text :
         {"[1, 2,]", "[01]", "[1.]", "[.5]", "[1e400]", "[1, 2", "[Nan]", "[+1]", "[1 2]"}) {
        rapidjson::Document read;
        JsonProblem problem;
        EXPECT_FALSE(ReadJson(text, read, problem)) << text;
        EXPECT_FALSE(problem.parsed) << text;
        rapidjson::Document expected;
        expected.Parse<kInputParseFlags>(text.c_str());
        EXPECT_EQ(problem.message, rapidjson::GetParseError_En(expected.GetParseError())) << text;
    }
}

// RapidJSON takes a lone low surrogate escape and stores bytes that are not UTF-8; every such
// text must be refused, wherever it stands, with the place named.
TEST(JsonInput, TextThatIsNotUtf8IsRefusedWithItsPlace) {
    struct Case {
        std::string text;
        bool parsed;          // the document was read whole, the text replaced
        const char* message;  // part of the message
        const char* path;
    };
    const std::vector<Case> cases = {
        {R"({"a": ["x", "caf\udce9"]})", true, "lone surrogate \\udce9", "a[1]"},
        {R"({"a": {"caf\udce9": 1}})", true, "a member name", "a"},
        {R"({"a": [1, "\ud83d"]})", false, "lone surrogate \\ud83d", "a[1]"},
        {R"({"a": [1, "\ud83d\u0041"]})", false, "lone surrogate \\ud83d", "a[1]"},
        {"{\"a\": \"\xED\xB3\xA9\"}", false, "Invalid encoding", "a"},
        {"{\"a\": \"\xC0\xAF\"}", false, "Invalid encoding", "a"},
        {"{\"a\": \"\xF4\x90\x80\x80\"}", false, "Invalid encoding", "a"},
        {"{\"a b\": [\"\\udfff\"]}", true, "lone surrogate \\udfff", "[\"a b\"][0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rapidjson::Document document;
        JsonProblem problem;
        EXPECT_FALSE(ReadJson(c.text, document, problem));
        EXPECT_EQ(problem.parsed, c.parsed);
        EXPECT_NE(problem.message.find(c.message), std::string::npos) << problem.message;
        EXPECT_EQ(DescribePath(problem.path), c.path);
        EXPECT_TRUE(IsUtf8(problem.message));
        if (c.parsed) {
            rapidjson::StringBuffer buffer;
            JsonWriter writer(buffer);
            document.Accept(writer);
            EXPECT_TRUE(IsUtf8(buffer.GetString())) << buffer.GetString();
        }
    }
    // Surrogate pairs, and characters of every length, are text.
    rapidjson::Document document;
    JsonProblem problem;
    EXPECT_TRUE(ReadJson(R"(["\ud83d\ude00", "é€😀", "\u00e9\u20ac"])", document, problem))
        << problem.message;
    EXPECT_EQ(ToJson(document), R"(["😀","é€😀","é€"])");

    EXPECT_EQ(ValidUtf8("caf\xED\xB3\xA9 \xE9t\xC3"), "caf\uFFFD \uFFFDt\uFFFD");
    EXPECT_EQ(Utf8Prefix("aé€", 3), "aé");
    EXPECT_EQ(Utf8Prefix("aé€", 4), "aé");
    EXPECT_EQ(Utf8Prefix("aé€", 6), "aé€");
}

// Whatever walks a document afterwards goes down one level per nesting: the reader refuses
// what nests deeper than kMaxJsonDepth, lists and objects alike, and takes what does not.
TEST(JsonInput, NestingDeeperThanTheLimitIsRefused) {
    const auto lists = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const auto objects = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "{\"k\": ";
        return text + "1" + std::string(depth, '}');
    };
    for (const auto& nested : {std::function<std::string(std::size_t)>(lists),
                               std::function<std::string(std::size_t)>(objects)}) {
        rapidjson::Document document;
        JsonProblem problem;
        EXPECT_TRUE(ReadJson(nested(kMaxJsonDepth), document, problem)) << problem.message;
        for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
            EXPECT_FALSE(ReadJson(nested(depth), document, problem)) << depth;
            EXPECT_TRUE(problem.tooDeep);
            EXPECT_FALSE(problem.parsed);
            EXPECT_EQ(problem.message, "lists and objects are nested more than 512 levels deep");
            // The place is named, shortly.
            EXPECT_LT(DescribePath(problem.path).size(), 200u) << DescribePath(problem.path);
            EXPECT_NE(DescribePath(problem.path).find(" levels deep)"), std::string::npos)
                << DescribePath(problem.path);
        }
    }
}

// --- files --------------------------------------------------------------------------------

// A file is read only when it is a regular file within the cap; what is wrong is said without a
// word of the file.
TEST(Files, OnlyRegularFilesWithinTheCapAreRead) {
    TemporaryFolder folder;
    const std::string secret = "hunter2 = the first line of a private file\n";
    const fs::path plain = folder.WriteFile("plain.txt", secret);
    const fs::path large = folder.WriteFile("large.txt", std::string(4097, 'x'));
    struct Case {
        fs::path path;
        const char* reason;  // null: read
    };
    std::vector<Case> cases = {
        {plain, nullptr},
        {large, "it has 4097 bytes, more than the 4096"},
        {folder.path() / "absent.txt", "there is no such file"},
        {folder.path(), "it is a folder"},
#ifdef _WIN32
        {"NUL", "it is a device or a pipe"},
        {R"(\\.\pipe\orvalith-test-nobody-serves)", "it is a device or a pipe"},
#else
        {"/dev/zero", "it is a device"},
        {"/dev/null", "it is a device"},
#endif
    };
#ifndef _WIN32
    // A FIFO nobody writes to: opened without waiting, and refused.
    const fs::path fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, "it is a FIFO"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::string text = "untouched";
        const Status status = ReadRegularFile(c.path, 4096, text);
        if (c.reason == nullptr) {
            ASSERT_TRUE(status.ok()) << status.message();
            EXPECT_EQ(text, secret);
            continue;
        }
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.message().find(c.reason), std::string::npos) << status.message();
        EXPECT_EQ(text, "untouched");
    }
}

std::vector<std::string> FileNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(Utf8FromPath(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string FileText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A file is replaced whole or not at all, and nothing is left beside it.
TEST(Files, AFileIsReplacedWholeOrLeftAsItWas) {
    TemporaryFolder folder;
    const fs::path target = folder.WriteFile("target.txt", "old\nsecond line\n");
    ASSERT_TRUE(WriteWholeFile(target, "new\n").ok());
    EXPECT_EQ(FileText(target), "new\n");
    EXPECT_EQ(FileNames(folder.path()), std::vector<std::string>{"target.txt"});
#ifndef _WIN32
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif

    fs::create_directory(folder.path() / "taken");
    const FileWriter failing = [](std::FILE* file, std::string& reason) {
        std::fputs("half", file);
        reason = "the writer gave up";
        return false;
    };
    struct Case {
        const char* title;
        fs::path path;
        FileWriter write;
        const char* reason;
    };
    const Case cases[] = {
        {"a failing writer", target, failing, "the writer gave up"},
        {"a folder in the way", folder.path() / "taken", nullptr, "a folder has that name"},
        {"no such folder", folder.path() / "absent" / "t.txt", nullptr, "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const Status status = c.write ? WriteWholeFile(c.path, c.write)
                                      : WriteWholeFile(c.path, std::string_view("x"));
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.message().find(c.reason), std::string::npos) << status.message();
        EXPECT_EQ(FileText(target), "new\n");
        EXPECT_EQ(FileNames(folder.path()), (std::vector<std::string>{"taken", "target.txt"}));
    }
}

// --- the modify transaction ---------------------------------------------------------------

// A committed table of three rows: a (Float) and b (String).
EmulatorState StateWithTable() {
    EmulatorState state;
    const Status status =
        Upload(state, ModifyMode::Replace, {Floats("a", {1, 2, 3}), Texts("b", {"x", "y", "z"})});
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
        const std::string before = TableJson(state.table());
        const Status status = Upload(state, c.mode, c.upload);
        if (c.error) {
            ASSERT_FALSE(status.ok());
            EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
            // A refused commit changes nothing and leaves the transaction to be fixed or
            // aborted.
            EXPECT_EQ(TableJson(state.table()), before);
            EXPECT_NE(state.Transaction(), nullptr);
            EXPECT_TRUE(state.End(true).ok());
            EXPECT_EQ(TableJson(state.table()), before);
            continue;
        }
        ASSERT_TRUE(status.ok()) << status.message();
        EXPECT_EQ(Names(state.table()), c.names);
        EXPECT_EQ(state.table().rows, c.rows);
        EXPECT_EQ(state.Transaction(), nullptr);
        EXPECT_EQ(state.table().description, "test");
    }
}

TEST(Transaction, MergeReplacesValuesInPlaceAndAppendConcatenates) {
    EmulatorState merged = StateWithTable();
    ASSERT_TRUE(Upload(merged, ModifyMode::Merge, {Floats("a", {7, 8, 9})}).ok());
    EXPECT_EQ(TableJson(merged.table()), R"([{"name":"a","type":"Float","data":[7.0,8.0,9.0]},)"
                                         R"({"name":"b","type":"String","data":["x","y","z"]}])");

    EmulatorState appended = StateWithTable();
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
    const Status refused = state.Begin(begin, nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("row count 3"), std::string::npos) << refused.message();
    EXPECT_EQ(state.Transaction(), nullptr);

    // The table can change while a transaction is open (a session is loaded, say); the commit
    // checks again, and refuses without touching the table.
    TemporaryFolder folder;
    const std::string twoRows = (folder.path() / "two.json").string();
    EmulatorState small;
    ASSERT_TRUE(Upload(small, ModifyMode::Replace, {Floats("a", {1, 2})}).ok());
    ASSERT_TRUE(small.SaveSession(twoRows, SessionMode::Embedded).ok());

    begin.rows = 3;
    ASSERT_TRUE(state.Begin(begin, nullptr).ok());
    ASSERT_TRUE(state.AddColumn(Floats("c", {1, 2, 3})).ok());
    ASSERT_TRUE(state.LoadSession(twoRows, RestoreData::Auto, nullptr).ok());
    const std::string loaded = TableJson(state.table());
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
    ASSERT_TRUE(state.End(true).ok());
    EXPECT_EQ(TableJson(state.table()), before);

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
    EXPECT_NE(state.Begin(begin, nullptr).message().find("unknown table \"Other\""),
              std::string::npos);
    EXPECT_EQ(state.Transaction(), nullptr);

    begin.tableName = kMainTable;
    std::string warning;
    ASSERT_TRUE(state.Begin(begin, &warning).ok());
    EXPECT_TRUE(warning.empty());
    ASSERT_TRUE(state.AddColumn(Floats("first", {1, 2})).ok());
    begin.rows = 3;
    ASSERT_TRUE(state.Begin(begin, &warning).ok());
    EXPECT_NE(warning.find("2 rows, 1 columns"), std::string::npos) << warning;
    ASSERT_TRUE(state.AddColumn(Floats("second", {1, 2, 3})).ok());
    ASSERT_TRUE(state.End(false).ok());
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
    EXPECT_NE(shortColumn.message().find("has 3 rows"), std::string::npos);

    Column withMeta = Floats("b", {1, 2, 3});
    withMeta.meta.push_back({"quality", Floats("quality", {1}).data});
    const Status shortMeta = state.AddColumn(std::move(withMeta));
    ASSERT_FALSE(shortMeta.ok());
    EXPECT_NE(shortMeta.message().find("meta-column \"quality\""), std::string::npos);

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
        ASSERT_TRUE(state.AddColumn(Floats("a", std::vector<double>(5, kNaN))).ok());
        const Status status = state.WriteValues("a", c.start, ColumnType::Float,
                                                Floats("a", std::vector<double>(c.count, 1)).data);
        EXPECT_EQ(status.ok(), c.fits) << status.message();
        if (!c.fits) {
            EXPECT_NE(status.message().find("do not fit into its 5 rows"), std::string::npos);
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
    ASSERT_TRUE(
        state.WriteValues("when", 2, ColumnType::Date, dates(R"(["2021-01-03", null])")).ok());
    ASSERT_TRUE(
        state.WriteValues("when", 0, std::nullopt, dates(R"(["2021-01-01", "2021-01-02"])")).ok());
    ASSERT_TRUE(state.WriteValues("level", 0, std::nullopt, Floats("level", {1, 2}).data).ok());

    // Once a column holds values its type stays.
    const Status retype =
        state.WriteValues("level", 2, ColumnType::String, Texts("level", {"x"}).data);
    ASSERT_FALSE(retype.ok());
    EXPECT_NE(retype.message().find("column \"level\" is Float"), std::string::npos)
        << retype.message();
    // A slice of another type than the one named is refused before anything is written.
    EXPECT_FALSE(state.WriteValues("level", 2, ColumnType::Float, Texts("level", {"x"}).data).ok());
    const Status unknown = state.WriteValues("nope", 0, std::nullopt, ColumnData{});
    EXPECT_NE(unknown.message().find("no column \"nope\""), std::string::npos);

    ASSERT_TRUE(state.End(false).ok());
    EXPECT_EQ(TableJson(state.table()),
              R"([{"name":"when","type":"Date","data":["2021-01-01 00:00:00",)"
              R"("2021-01-02 00:00:00","2021-01-03 00:00:00",null]},)"
              R"({"name":"level","type":"Float","data":[1.0,2.0,null,null]}])");
}

TEST(Transaction, CommitsSetTheRecordMarksForTheNewRows) {
    EmulatorState state = StateWithTable();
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
    const Status shortSelection = state.SetSelection({1, 0}, "", "");
    ASSERT_FALSE(shortSelection.ok());
    EXPECT_NE(shortSelection.message().find("2 entries, but the table has 3 records"),
              std::string::npos);
    EXPECT_FALSE(state.SetSelection({1, 0, 0}, "", kFocusName).ok());
    EXPECT_FALSE(state.SetFilter({1}).ok());
    EXPECT_EQ(state.workspace().focus, (RecordMarks{0, 0, 0}));
    EXPECT_EQ(state.workspace().filter, (RecordMarks{1, 1, 1}));

    ASSERT_TRUE(state.SetSelection({0, 1, 0}, "middle", "").ok());
    EXPECT_TRUE(state.workspace().conditions.empty()) << "no name, no condition";
    EXPECT_EQ(state.workspace().focusDescription, "middle");
    ASSERT_TRUE(state.SetSelection({1, 1, 0}, "first", "C").ok());
    ASSERT_TRUE(state.SetSelection({0, 0, 1}, "second", "C").ok());
    ASSERT_EQ(state.workspace().conditions.size(), 1u);
    EXPECT_EQ(state.workspace().FindCondition("C")->records, (RecordMarks{0, 0, 1}));

    ASSERT_TRUE(state.SetSelectedColumns({"MainTable/b", "a"}).ok());
    EXPECT_EQ(state.ColumnNames(true, false), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(state.ColumnNames(false, true),
              (std::vector<std::string>{"MainTable/a", "MainTable/b"}));
    const Status unknown = state.SetSelectedColumns({"a", "zz"});
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.message().find("\"zz\""), std::string::npos);
    EXPECT_EQ(state.ColumnNames(true, false), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(state.SetSelectedColumns({}).ok());
    EXPECT_TRUE(state.ColumnNames(true, false).empty());
}

// --- the memory budget ----------------------------------------------------------------------

// Every way to size storage from a row count asks the budget first (1 MiB here), and a refusal
// changes nothing: neither the table nor an open transaction.
TEST(MemoryBudget, StorageSizedByARowCountIsCheckedBeforeItIsMade) {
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
    ASSERT_TRUE(floats(60'000, {"a", "b"}).SaveSession(large.string(), SessionMode::Embedded).ok());

    struct Case {
        const char* title;
        std::function<EmulatorState()> before;
        // Steps that the budget allows, then the one it refuses.
        std::function<Status(EmulatorState&)> allowed;
        std::function<Status(EmulatorState&)> refused;
        const char* what;
    };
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
             return s.RoomForColumn("y", ColumnBytes(ColumnType::Float, 100'000));
         },
         "column \"y\" of 100000 rows would take"},
        {"an empty column retyped by the values written", StateWithTable,
         [&](EmulatorState& s) {
             Status status = begin(s, 20'000, ModifyMode::Replace);
             Column flags;
             flags.name = "flags";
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
        state.SetMemoryBudget(kBudget);
        ASSERT_TRUE(c.allowed(state).ok());
        const std::string table = TableJson(state.table());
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

    EmulatorState loaded = StateWithTable();
    std::string warning;
    const Status status =
        loaded.LoadSession((folder.path() / "s.json").string(), RestoreData::Auto, &warning);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(warning.empty()) << warning;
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
            ASSERT_TRUE(state.SetSelection({0, 0, 0}, "", "").ok());
        }
        const std::string before = SerializeSession(state.workspace(), SessionMode::Embedded);
        std::string warning;
        const Status status = state.LoadSession(*c.file, c.restore, &warning);
        if (c.error) {
            ASSERT_FALSE(status.ok());
            EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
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
    ASSERT_TRUE(state.LoadSession(file, RestoreData::No, &warning).ok());
    EXPECT_EQ(Names(state.table()), std::vector<std::string>{"Power"});
    EXPECT_EQ(state.workspace().focus, (RecordMarks{0, 0}));
    EXPECT_EQ(state.workspace().filter, (RecordMarks{1, 1}));
    EXPECT_TRUE(state.workspace().conditions.empty());
    EXPECT_NE(warning.find("made for 3 records"), std::string::npos) << warning;
    EXPECT_EQ(state.workspace().cockpit, "Quality");
}

TEST(SessionFiles, BrokenFilesAreRefusedAndChangeNothing) {
    TemporaryFolder folder;
    const std::string good = SerializeSession(RichState().workspace(), SessionMode::Embedded);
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
        std::ofstream(path, std::ios::trunc) << c.text;
        EmulatorState state = StateWithTable();
        const std::string before = SerializeSession(state.workspace(), SessionMode::Embedded);
        const Status status = state.LoadSession(path.string(), RestoreData::Auto, nullptr);
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
        EXPECT_EQ(SerializeSession(state.workspace(), SessionMode::Embedded), before);
    }
    EmulatorState state;
    const Status missing =
        state.LoadSession((folder.path() / "none.json").string(), RestoreData::Auto, nullptr);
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
    fs::create_symlink(precious, folder.path() / ("s.json.tmp-" + std::to_string(::getpid())));
    ASSERT_TRUE(WriteSessionFile(session, RichState().workspace(), SessionMode::Embedded).ok());
    EXPECT_FALSE(fs::is_symlink(session));
    EmulatorState loaded;
    EXPECT_TRUE(loaded.LoadSession(session.string(), RestoreData::Auto, nullptr).ok());

    const fs::path shared = folder.path() / "orvalith";
    fs::create_directory(shared);
    fs::create_symlink(precious, shared / kPortFileName);
    ASSERT_TRUE(WritePortFile(shared, kPortFileName, 4321).ok());
    EXPECT_FALSE(fs::is_symlink(shared / kPortFileName));
    EXPECT_EQ(FileText(shared / kPortFileName), "4321\n");

    EXPECT_EQ(FileText(precious), "keep me\n");
#endif
}

TEST(SessionFiles, RelativePathsUseTheDefaultFolder) {
    TemporaryFolder folder;
    EmulatorState state = RichState();
    state.SetDefaultSessionFolder(folder.path().string());
    ASSERT_TRUE(state.SaveSession("relative.json", SessionMode::Embedded).ok());
    EXPECT_TRUE(fs::exists(folder.path() / "relative.json"));
    EmulatorState other;
    other.SetDefaultSessionFolder(folder.path().string());
    ASSERT_TRUE(other.LoadSession("relative.json", RestoreData::Auto, nullptr).ok());
    EXPECT_EQ(other.table().rows, 3u);

    const Status noFolder =
        state.SaveSession((folder.path() / "missing" / "s.json").string(), SessionMode::Embedded);
    ASSERT_FALSE(noFolder.ok());
    EXPECT_NE(noFolder.message().find("cannot write the session file"), std::string::npos);
}

// --- the command line ---------------------------------------------------------------------

TEST(CommandLineOptions, MemoryBudgetIsAWholeNumberOfMiB) {
    std::string error;
    EXPECT_FALSE(ParseCommandLine({"e"}, &error)->memoryBudget.has_value());
    EXPECT_EQ(ParseCommandLine({"e", "--memory-budget", "1024"}, &error)->memoryBudget,
              std::uint64_t{1} << 30);
    EXPECT_EQ(ParseCommandLine({"e", "--memory-budget=16"}, &error)->memoryBudget,
              std::uint64_t{16} << 20);
    for (const char* bad : {"15", "1048577", "1.5", "x", ""}) {
        EXPECT_FALSE(ParseCommandLine({"e", "--memory-budget", bad}, &error).has_value()) << bad;
        EXPECT_NE(error.find("--memory-budget"), std::string::npos) << error;
    }
}

TEST(CommandLineOptions, AreReadAndOthersAreLeftAlone) {
    std::string error;
    const auto line =
        ParseCommandLine({"orvalith-emulator", "--x", "1", "-n", "--port", "5000", "--TCP-Notify",
                          "127.0.0.1:40001", "--TCP-Notify-MessageID", "17", "--log=/tmp/l"},
                         &error);
    ASSERT_TRUE(line.has_value()) << error;
    EXPECT_EQ(line->port, 5000u);
    EXPECT_EQ(line->notifyAddress, "127.0.0.1");
    EXPECT_EQ(line->notifyPort, 40001u);
    EXPECT_EQ(line->notifyMessageId, "17");
    EXPECT_EQ(line->logPath, "/tmp/l");

    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"e", "--port"},
                                               {"e", "--port", "70000"},
                                               {"e", "--port=-1"},
                                               {"e", "--port", "12x"},
                                               {"e", "--TCP-Notify", "nocolon"},
                                               {"e", "--TCP-Notify", "host:0"},
                                               {"e", "--TCP-Notify", "host:1"}}) {
        EXPECT_FALSE(ParseCommandLine(bad, &error).has_value()) << bad.back();
    }
}

TEST(CommandLineOptions, ParentPidIsAProcessId) {
    std::string error;
    EXPECT_FALSE(ParseCommandLine({"e"}, &error)->parentPid.has_value());
    EXPECT_EQ(ParseCommandLine({"e", "--parent-pid", "4242"}, &error)->parentPid, 4242);
    EXPECT_EQ(ParseCommandLine({"e", "--parent-pid=4294967295"}, &error)->parentPid,
              4294967295LL);
    for (const char* bad : {"0", "-1", "4294967296", "12x", ""}) {
        EXPECT_FALSE(ParseCommandLine({"e", "--parent-pid", bad}, &error).has_value()) << bad;
        EXPECT_NE(error.find("--parent-pid"), std::string::npos) << error;
    }
    EXPECT_FALSE(ParseCommandLine({"e", "--parent-pid"}, &error).has_value());
}

// --- commands over loopback ---------------------------------------------------------------

// The emulator's command handling on a connector of its own, in this process, and a client
// connector that talks to it over 127.0.0.1.
class Loopback : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.StartServer("127.0.0.1", 0));
        server_.RegisterNetworkCommandHandler("JsonNetworkCommand", &handler_);
        ASSERT_TRUE(client_.StartServer("127.0.0.1", 0));
    }

    unsigned Port() const { return static_cast<unsigned>(server_.GetServerPort()); }

    // Sends a command text under id `id` and returns the parsed reply (null when none came).
    rapidjson::Document SendText(const std::string& text, const std::string& id) {
        ReplyCapture capture;
        const std::string replyName = "JsonNetworkResponse:" + id;
        rapidjson::Document reply;
        if (!client_.SendCommandSync("127.0.0.1", Port(), "JsonNetworkCommand", text.data(),
                                     text.size(), &capture, replyName.c_str(), 10000)) {
            ADD_FAILURE() << "no reply to " << text.substr(0, 200);
            return reply;
        }
        lastReplyText_ = capture.Text();
        EXPECT_TRUE(IsUtf8(lastReplyText_)) << lastReplyText_.substr(0, 300);
        reply.Parse<kInputParseFlags>(lastReplyText_.c_str());
        EXPECT_FALSE(reply.HasParseError()) << lastReplyText_.substr(0, 300);
        return reply;
    }

    // `param`: the Param members besides MessageID, as JSON text without braces.
    rapidjson::Document Send(const std::string& name, const std::string& param = "",
                             const std::string& data = "{}") {
        const std::string id = std::to_string(++lastId_);
        const std::string text =
            "{\"JsonCommand\": [{\"Name\": \"" + name + "\"}, {\"Param\": {\"MessageID\": \"" + id +
            "\"" + (param.empty() ? "" : ", " + param) + "}}, {\"Data\": " + data + "}]}";
        return SendText(text, id);
    }

    // Sends and expects success; returns the reply.
    rapidjson::Document Ok(const std::string& name, const std::string& param = "",
                           const std::string& data = "{}") {
        rapidjson::Document reply = Send(name, param, data);
        EXPECT_TRUE(Succeeded(reply)) << name << ": " << ErrorOf(reply);
        return reply;
    }

    static const JsonValue& ParamOf(const JsonValue& reply) {
        return reply["JsonCommand"][1]["Param"];
    }
    static const JsonValue& DataOf(const JsonValue& reply) {
        return reply["JsonCommand"][2]["Data"];
    }
    static bool Succeeded(const JsonValue& reply) {
        return reply.IsObject() && ParamOf(reply)["Success"].GetBool();
    }
    static std::string ErrorOf(const JsonValue& reply) {
        if (!reply.IsObject() || !ParamOf(reply).HasMember("ErrorMessage")) return "";
        return ParamOf(reply)["ErrorMessage"].GetString();
    }

    // Uploads the table of docs/maintainers/protocol.md's GetData example.
    void UploadExampleTable() {
        Ok("BeginModifyTable",
           R"("NameOfTable": "MainTable", "NumOfEntries": 3, "Mode": "Replace", )"
           R"("TableDescription": "Python")");
        Ok("AddColumn", R"("NameOfColumn": "Power", "TypeOfColumn": "Float", "UnitOfColumn": "kW")",
           R"({"Power": [1.5, null, 3]})");
        Ok("AddColumn", R"("NameOfColumn": "Site", "TypeOfColumn": "String")",
           R"({"Site": ["North", "South", null]})");
        Ok("AddColumn", R"("NameOfColumn": "Ok", "TypeOfColumn": "Bool")",
           R"({"Ok": [true, false, true]})");
        Ok("AddColumn", R"("NameOfColumn": "Time", "TypeOfColumn": "Date")",
           R"({"Time": ["2023-06-15 12:00:00", null, "2023-06-15T12:15:00.250"]})");
        Ok("AddColumn", R"("NameOfColumn": "Spectrum", "TypeOfColumn": "1DCurve")",
           R"({"Spectrum": [[[0, 1, 2], [100, -10, 30]], null, [[0], [5]]]})");
        Ok("EndModifyTable");
    }

    void CloseRequested() {
        {
            std::lock_guard<std::mutex> lock(closeMutex_);
            ++closeRequests_;
        }
        closeChanged_.notify_all();
    }

    std::mutex closeMutex_;
    std::condition_variable closeChanged_;
    int closeRequests_ = 0;
    CommandHandler handler_{{"orvalith-emulator", "--test", "1"}, [this] { CloseRequested(); }};
    OrvalithNetworkConnector server_{""};
    OrvalithNetworkConnector client_{""};
    int lastId_ = 1000;
    std::string lastReplyText_;  // of the last SendText
};

TEST_F(Loopback, HandshakeAndEmulatorInfo) {
    const auto registered = Ok(
        "RegisterClient", R"("NameOfClient": "RaduviroDa", "MajorVersion": 1, "MinorVersion": 2, )"
                          R"("BugfixVersion": 3)");
    EXPECT_TRUE(ParamOf(registered)["SupportsGetVersionInfo"].GetBool());
    EXPECT_EQ(ToJson(registered["JsonCommand"][0]), R"({"Name":"RegisterClient"})");
    EXPECT_EQ(ToJson(DataOf(registered)), "{}");

    const auto version = Ok("GetVersionInfo");
    EXPECT_STREQ(ParamOf(version)["ProductName"].GetString(), "Orvalith Emulator");
    EXPECT_TRUE(ParamOf(version)["VersionName"].IsString());
    EXPECT_TRUE(ParamOf(version)["VersionNumber"].IsInt());

    const auto info = Ok("GetEmulatorInfo");
    EXPECT_EQ(ToJson(ParamOf(info)["Arguments"]), R"(["orvalith-emulator","--test","1"])");
#ifdef _WIN32
    const std::int64_t ownPid = ::_getpid();
#else
    const std::int64_t ownPid = ::getpid();
#endif
    EXPECT_EQ(ParamOf(info)["Pid"].GetInt64(), ownPid);
    EXPECT_EQ(ParamOf(info)["Port"].GetInt(), static_cast<int>(Port()));
    EXPECT_EQ(ToJson(ParamOf(info)["Clients"]), R"(["RaduviroDa"])");
}

TEST_F(Loopback, GetDataSendsTheTableInTheRequestedDateFormat) {
    UploadExampleTable();
    const auto reply =
        Ok("GetData",
           R"("DateTimeFormat": "%d.%m.%Y %H:%M", "LimitToFocus": false, "SelectionName": "")");
    EXPECT_EQ(
        ToJson(DataOf(reply)),
        R"({"GetDataResponse":[)"
        R"({"name":"Power","type":"Float","unitOfColumn":"kW","data":[1.5,null,3.0]},)"
        R"({"name":"Site","type":"String","data":["North","South",null]},)"
        R"({"name":"Ok","type":"Bool","data":[true,false,true]},)"
        R"({"name":"Time","type":"Date","data":["15.06.2023 12:00",null,"15.06.2023 12:15"]},)"
        R"({"name":"Spectrum","type":"1DCurve",)"
        R"("data":[[[0.0,1.0,2.0],[100.0,-10.0,30.0]],null,[[0.0],[5.0]]]}]})");
}

TEST_F(Loopback, GetDataLimitsToASelectionAndToTheFocus) {
    UploadExampleTable();
    Ok("SetSelection", R"("SelectionName": "Ends", "Description": "first and last")",
       R"({"SelectionData": [true, false, true]})");
    Ok("SetSelection", R"("Description": "the last two")",
       R"({"SelectionData": [false, true, true]})");
    struct Case {
        const char* param;
        const char* sites;  // the Site column's data
    };
    const Case cases[] = {
        {R"("SelectionName": "", "LimitToFocus": false)", R"(["North","South",null])"},
        {R"("SelectionName": "Ends", "LimitToFocus": false)", R"(["North",null])"},
        {R"("SelectionName": "", "LimitToFocus": true)", R"(["South",null])"},
        {R"("SelectionName": "Ends", "LimitToFocus": true)", R"([null])"},
    };
    for (const Case& c : cases) {
        const auto reply = Ok("GetData", c.param);
        EXPECT_EQ(ToJson(DataOf(reply)["GetDataResponse"][1]["data"]), c.sites) << c.param;
    }
    const auto unknown = Send("GetData", R"("SelectionName": "Nope")");
    EXPECT_FALSE(Succeeded(unknown));
    EXPECT_EQ(ErrorOf(unknown), "GetData: there is no condition named \"Nope\"");
    EXPECT_FALSE(DataOf(unknown).HasMember("GetDataResponse"));
}

TEST_F(Loopback, StagedUploadFillsEmptyColumnsWithSlices) {
    Ok("BeginModifyTable", R"("NumOfEntries": 5, "Mode": "Auto")");
    // add-empty sends only the meta-columns' values.
    Ok("AddColumn",
       R"("NameOfColumn": "Level", "TypeOfColumn": "Float", "MetaInfoNames": ["Unit"], )"
       R"("MetaInfoTypes": ["String"])",
       R"({"Unit": ["m", "m", "cm", null, "m"]})");
    Ok("WriteValuesToColumn",
       R"("StartIndex": 0, "NameOfColumn": "Level", "TypeOfColumn": "Float")",
       R"({"Level": [1, 2]})");
    Ok("WriteValuesToColumn", R"("StartIndex": 2, "NameOfColumn": "Level")",
       R"({"Level": [3, null, 5]})");
    const auto outside = Send("WriteValuesToColumn", R"("StartIndex": 4, "NameOfColumn": "Level")",
                              R"({"Level": [6, 7]})");
    EXPECT_EQ(
        ErrorOf(outside),
        "WriteValuesToColumn: 2 values from row 4 of column \"Level\" do not fit into its 5 rows");
    const auto wrongType =
        Send("WriteValuesToColumn", R"("StartIndex": 0, "NameOfColumn": "Level")",
             R"({"Level": ["high"]})");
    EXPECT_NE(ErrorOf(wrongType).find("row 0: the text \"high\" is not a Float"), std::string::npos)
        << ErrorOf(wrongType);
    Ok("EndModifyTable");
    const auto reply = Ok("GetData", R"("SelectionName": "")");
    EXPECT_EQ(ToJson(DataOf(reply)["GetDataResponse"]),
              R"([{"name":"Level","type":"Float","meta-columns":[{"name":"Unit","type":"String",)"
              R"("data":["m","m","cm",null,"m"]}],"data":[1.0,2.0,3.0,null,5.0]}])");
}

TEST_F(Loopback, AFailedUploadLeavesTheCommittedTable) {
    UploadExampleTable();
    const std::string before = ToJson(DataOf(Ok("GetData"))["GetDataResponse"]);
    Ok("BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Append")");
    Ok("AddColumn", R"("NameOfColumn": "Power", "TypeOfColumn": "Float")",
       R"({"Power": [1, 2, 3]})");
    const auto end = Send("EndModifyTable");
    EXPECT_NE(ErrorOf(end).find("column \"Site\" is missing"), std::string::npos) << ErrorOf(end);
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);
    Ok("EndModifyTable", R"("Abort": true)");
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);
}

TEST_F(Loopback, BadInputGetsAMessageThatSaysWhatIsWrong) {
    struct Case {
        const char* name;
        const char* param;
        const char* data;
        const char* error;
    };
    const Case cases[] = {
        {"NoSuchCommand", "", "{}", "Unknown command NoSuchCommand"},
        {"SaveImage", "", "{}", "SaveImage: ViewID is missing"},
        {"SaveImage", R"("ViewID": "Table", "FilePath": "/tmp/x.jpg")", "{}",
         "this emulator writes PNG files only; the name must end in .png"},
        {"GetImage", R"("ViewID": "Table", "ParameterNames": ["width"])", R"({"width": "wide"})",
         "image parameter width must be a number, not the text \"wide\""},
        {"GetImage", R"("ViewID": "Table", "ParameterNames": ["height"])", "{}",
         "image parameter height has no value in Data"},
        {"GetImage", R"("ViewID": "Table", "ParameterNames": ["title"])", R"({"title": 3})",
         "image parameter title must be true, false or a text"},
        {"ExportViewImage", R"("ViewName": "Table", "FilePath": "a.png", "ImageHeight": 5000)",
         "{}", "image parameter ImageHeight is 5000; it must be from 1 to 4096"},
        {"RunScriptCommand", R"("Command": "RowCount", "Args": "{}")", "{}",
         "Args must be the JSON text of a list, not"},
        {"RunScriptCommand", R"("Command": "Echo", "KeywordArgs": "{")", "{}",
         "KeywordArgs is not JSON text"},
        {"RunScriptCommand", R"("Command": "Echo", "ScriptLanguage": "Lua")", "{}",
         "ScriptLanguage \"Lua\" is not offered"},
        {"RunScriptCommand", R"("Command": "SetFilterRange", "Args": "[\"Power\", 3, 1]")", "{}",
         "low is greater than high"},
        {"AddToolbarButton", "", "{}", "AddToolbarButton: CallbackID is missing"},
        {"AddToolbarButton", R"("CallbackID": "")", "{}", "CallbackID is empty"},
        {"AddColumn", R"("NameOfColumn": "a")", R"({"a": [1]})",
         "AddColumn: no modify transaction is open; BeginModifyTable opens one"},
        {"EndModifyTable", "", "{}", "EndModifyTable: no modify transaction is open"},
        {"BeginModifyTable", R"("NumOfEntries": 0)", "{}",
         "NumOfEntries must be from 1 to 100000000, not 0"},
        {"BeginModifyTable", R"("NumOfEntries": "3")", "{}",
         "NumOfEntries must be a whole number, not the text \"3\""},
        {"BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Sideways")", "{}",
         "unknown Mode \"Sideways\""},
        {"BeginModifyTable", "", "{}", "NumOfEntries is missing"},
        {"GetData", R"("DateTimeFormat": "%Y %j")", "{}", "uses %j"},
        {"GetData", R"("LimitToFocus": 1)", "{}", "LimitToFocus must be true or false"},
        {"GetClassification", R"("ClassificationName": "Nope")", "{}",
         "there is no classification (String column) \"Nope\""},
        {"GetClassification", R"("ClassificationName": 5)", "{}",
         "ClassificationName must be text"},
        {"SetSelection", "", R"({"SelectionData": [true]})", "SelectionData has 1 entries"},
        {"SetSelection", "", R"({"SelectionData": [true, 0, 1]})",
         "SelectionData entry 1 is the number 0, not true or false"},
        {"SetSelection", "", "{}", "Data has no SelectionData"},
        {"SetSelection", R"("SelectionName": "<Focus>")",
         R"({"SelectionData": [true, true, true]})", "reserved"},
        {"SetSelectedColumns", "", R"({"SelectionColumns": ["Power", "Nope"]})",
         "the table has no column \"Nope\""},
        {"SetSelectedColumns", "", R"({"SelectionColumns": "Power"})", "must be a list of texts"},
        {"StartDashboard", R"("ID": "Cockpit 9", "AttemptAutomaticRoleAssignment": false)", "{}",
         "unknown cockpit \"Cockpit 9\"; this emulator has Overview, Quality"},
        {"GetViewData", R"("ViewName": "Table")", "{}", "no cockpit is open"},
        {"LoadSession", R"("Filename": "/nonexistent/s.json", "RestoreData": "auto")", "{}",
         "cannot read the session file /nonexistent/s.json"},
        {"LoadSession", R"("Filename": "s.json", "RestoreData": "maybe")", "{}",
         "unknown RestoreData \"maybe\""},
        {"SaveSession", R"("FilePath": "/nonexistent/s.json", "Mode": "Embedded")", "{}",
         "cannot write the session file"},
        {"SaveSession", R"("FilePath": "s.json", "Mode": "Zipped")", "{}",
         "unknown Mode \"Zipped\""},
        {"SaveSession", R"("Mode": "Embedded")", "{}", "FilePath is missing"},
    };
    UploadExampleTable();
    const std::string before = ToJson(DataOf(Ok("GetData"))["GetDataResponse"]);
    for (const Case& c : cases) {
        const auto reply = Send(c.name, c.param, c.data);
        ASSERT_TRUE(reply.IsObject()) << c.name;
        EXPECT_FALSE(Succeeded(reply)) << c.name << " " << c.param;
        EXPECT_NE(ErrorOf(reply).find(c.error), std::string::npos)
            << c.name << " " << c.param << ": " << ErrorOf(reply);
        EXPECT_STREQ(reply["JsonCommand"][0]["Name"].GetString(), c.name);
        EXPECT_EQ(ToJson(DataOf(reply)), "{}") << c.name;
    }
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);
}

TEST_F(Loopback, TextsThatAreNotUnicodeAreRefusedAndChangeNothing) {
    UploadExampleTable();
    const std::string before = ToJson(DataOf(Ok("GetData"))["GetDataResponse"]);
    Ok("BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Append")");
    struct Case {
        const char* title;
        std::string name;
        std::string param;
        std::string data;
        const char* error;
    };
    const std::string e30 = [] {
        std::string text;
        for (int i = 0; i < 30; ++i) text += "\xC3\xA9";  // é, cut at 40 bytes in messages
        return text;
    }();
    const std::vector<Case> cases = {
        {"a lone low surrogate in a value", "AddColumn",
         R"("NameOfColumn": "Site", "TypeOfColumn": "String")",
         R"({"Site": ["x", "caf\udce9", null]})",
         "lone surrogate \\udce9, which is not a character: text must be valid Unicode "
         "(UTF-8) (in column \"Site\", row 1); nothing was changed"},
        {"a lone high surrogate in a value", "AddColumn",
         R"("NameOfColumn": "Site", "TypeOfColumn": "String")", R"({"Site": ["x", "y", "\ud83d"]})",
         "the command is refused: a text holds the lone surrogate \\ud83d without its low half, "
         "which is not a character: text must be valid Unicode (at byte 154, column \"Site\", "
         "row 2)"},
        {"in the column name", "AddColumn", R"("NameOfColumn": "Pow\udce9r")",
         R"({"Power": [1, 2, 3]})", "(in Param \"NameOfColumn\")"},
        {"in a Data member name", "AddColumn", R"("NameOfColumn": "Power")",
         R"({"Power": [1, 2, 3], "\udce9": [1]})", "a member name in JsonCommand[2].Data"},
        {"in a slice", "WriteValuesToColumn",
         R"("NameOfColumn": "Site", "StartIndex": 0, "TypeOfColumn": "String")",
         R"({"Site": ["\udc80"]})", "in column \"Site\", row 0"},
        {"in the text of script arguments", "RunScriptCommand",
         R"("Command": "Echo", "Args": "[\"caf\\udce9\"]")", "{}",
         "Args is refused: a text holds the lone surrogate \\udce9"},
        {"a long text of the wrong type", "AddColumn",
         R"("NameOfColumn": "Power", "TypeOfColumn": "Float")",
         R"({"Power": [1, ")" + e30 + R"(", 3]})", "row 1: the text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const auto reply = Send(c.name, c.param, c.data);
        ASSERT_TRUE(reply.IsObject());
        EXPECT_FALSE(Succeeded(reply));
        EXPECT_NE(ErrorOf(reply).find(c.error), std::string::npos) << ErrorOf(reply);
        EXPECT_TRUE(IsUtf8(lastReplyText_));
    }
    // The transaction took none of it: the same rows appended again.
    Ok("AddColumn", R"("NameOfColumn": "Power", "TypeOfColumn": "Float")",
       R"({"Power": [1.5, null, 3]})");
    Ok("AddColumn", R"("NameOfColumn": "Site", "TypeOfColumn": "String")",
       R"({"Site": ["North", "South", null]})");
    Ok("AddColumn", R"("NameOfColumn": "Ok", "TypeOfColumn": "Bool")",
       R"({"Ok": [true, false, true]})");
    Ok("AddColumn", R"("NameOfColumn": "Time", "TypeOfColumn": "Date")",
       R"({"Time": ["2023-06-15 12:00:00", null, "2023-06-15T12:15:00.250"]})");
    Ok("AddColumn", R"("NameOfColumn": "Spectrum", "TypeOfColumn": "1DCurve")",
       R"({"Spectrum": [[[0, 1, 2], [100, -10, 30]], null, [[0], [5]]]})");
    Ok("EndModifyTable");
    const auto after = Ok("GetData");
    EXPECT_EQ(DataOf(after)["GetDataResponse"][1]["data"].Size(), 6u);
    Ok("BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Replace")");
    UploadExampleTable();
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);

    // A command that is not JSON because of a lone surrogate still gets its answer.
    const auto broken =
        SendText(R"({"JsonCommand": [{"Name": "GetFilter"}, {"Param": {"MessageID": "79", )"
                 R"("Note": "\ud800"}}, {"Data": {}}]})",
                 "79");
    EXPECT_NE(ErrorOf(broken).find("lone surrogate \\ud800"), std::string::npos) << ErrorOf(broken);
    EXPECT_NE(ErrorOf(broken).find("Param \"Note\""), std::string::npos) << ErrorOf(broken);
}

TEST(CommandReplies, AreUtf8EvenWhenTheEmulatorsArgumentsAreNot) {
    CommandHandler handler({"orvalith-emulator", "--x=caf\xE9"}, nullptr,
                           [](const std::string&) {});
    const auto result = handler.Execute(
        R"({"JsonCommand": [{"Name": "GetEmulatorInfo"}, {"Param": {"MessageID": "1"}}, )"
        R"({"Data": {}}]})",
        0);
    EXPECT_TRUE(IsUtf8(result.reply));
    EXPECT_NE(result.reply.find("--x=caf\xEF\xBF\xBD"), std::string::npos) << result.reply;
}

// Long lists go through the reader's threads and the reply's spliced parts: every value must
// come back bit for bit, for every row and for the rows of the Focus, in staged slices too.
TEST_F(Loopback, LongFloatColumnsComeBackExactly) {
    constexpr std::size_t kRows = 150000;
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::uint64_t> bits;
    std::vector<double> a(kRows), b(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        const std::uint64_t x = bits(random);
        std::memcpy(&a[i], &x, sizeof x);
        if (!std::isfinite(a[i]) || i % 1000 == 7) a[i] = kNaN;
        b[i] = i % 3 == 0 ? static_cast<double>(i) : std::ldexp(static_cast<double>(x >> 11), -53);
    }
    // Built by appending: MinGW's GCC 12 at -O3 warns falsely about "literal" + std::string&&.
    auto list = [](const char* name, const std::vector<double>& values, std::size_t begin,
                   std::size_t end) {
        std::string text = "{\"";
        text += name;
        text += "\": [";
        for (std::size_t i = begin; i < end; ++i) {
            char number[40];
            char* last = std::isnan(values[i]) ? std::strcpy(number, "NaN") + 3
                                               : std::to_chars(number, number + 40, values[i]).ptr;
            if (i != begin) text += ", ";
            text.append(number, last);
        }
        text += "]}";
        return text;
    };
    std::string begin = "\"NumOfEntries\": ";
    begin += std::to_string(kRows);
    begin += R"(, "Mode": "Replace")";
    Ok("BeginModifyTable", begin);
    Ok("AddColumn", R"("NameOfColumn": "a", "TypeOfColumn": "Float")", list("a", a, 0, kRows));
    Ok("AddColumn", R"("NameOfColumn": "b", "TypeOfColumn": "Float")");
    for (std::size_t start = 0; start < kRows; start += 70000) {
        std::string param = "\"NameOfColumn\": \"b\", \"StartIndex\": ";
        param += std::to_string(start);
        Ok("WriteValuesToColumn", param, list("b", b, start, std::min(kRows, start + 70000)));
    }
    Ok("EndModifyTable");
    std::vector<std::uint8_t> focus(kRows);
    std::string marks = "{\"SelectionData\": [";
    for (std::size_t i = 0; i < kRows; ++i) {
        focus[i] = i % 5 != 0;
        if (i) marks += ",";
        marks += focus[i] ? "true" : "false";
    }
    marks += "]}";
    Ok("SetSelection", R"("SelectionName": "")", marks);

    for (const bool limit : {false, true}) {
        SCOPED_TRACE(limit ? "the Focus" : "every row");
        const auto reply = Ok("GetData", limit ? R"("LimitToFocus": true)" : "");
        const JsonValue& columns = DataOf(reply)["GetDataResponse"];
        ASSERT_EQ(columns.Size(), 2u);
        std::size_t wrong = 0;
        for (const auto& [column, values] : {std::pair{0, &a}, std::pair{1, &b}}) {
            const JsonValue& data = columns[column]["data"];
            std::size_t at = 0;
            for (std::size_t row = 0; row < kRows; ++row) {
                if (limit && !focus[row]) continue;
                const double want = (*values)[row];
                if (at >= data.Size()) {
                    ++wrong;
                    break;
                }
                const JsonValue& got = data[static_cast<rapidjson::SizeType>(at++)];
                if (std::isnan(want)) {
                    wrong += !got.IsNull();
                } else {
                    const double value = got.IsNumber() ? got.GetDouble() : kNaN;
                    wrong += std::memcmp(&value, &want, sizeof value) != 0;
                }
            }
            EXPECT_EQ(at, data.Size());
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(Loopback, MalformedCommandsAreAnsweredWhenTheirIdCanBeFound) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"JsonCommand": [{"Name": "GetFilter"}, {"Param": {"MessageID": "77"}}, {"Data": {})",
         "the command is not valid JSON"},
        {R"({"JsonCommand": [{"Param": {"MessageID": "77"}}, {"Data": {}}]})",
         "the command envelope has no Name"},
        {R"({"JsonCommand": [{"Name": "GetFilter"}, {"Param": {"MessageID": "77"}}, )"
         R"({"Data": [1]}]})",
         "the Data of the command is not an object"},
        {"{\"JsonCommand\": [{\"Name\": \"GetFilter\"}, {\"Param\": {\"MessageID\": \"77\"}}, "
         "{\"Data\": {\"x\": \"\xff\"}}]}",
         "the command is not valid JSON: Invalid encoding"},
        {R"({"JsonCommand": [{"Name": "GetData"}, {"Param": {"MessageID": 77}}, {}]})", nullptr},
    };
    for (const Case& c : cases) {
        const auto reply = SendText(c.text, "77");
        ASSERT_TRUE(reply.IsObject()) << c.text;
        if (c.error == nullptr) {
            EXPECT_TRUE(Succeeded(reply)) << ErrorOf(reply);
            continue;
        }
        EXPECT_FALSE(Succeeded(reply)) << c.text;
        EXPECT_NE(ErrorOf(reply).find(c.error), std::string::npos) << ErrorOf(reply);
    }
    // Deep nesting is refused before anything walks it; the message names the place.
    std::string deep =
        R"({"JsonCommand": [{"Name": "Deep"}, {"Param": {"MessageID": "78"}}, {"Data": {"x": )";
    deep += std::string(100000, '[') + std::string(100000, ']') + "}}]}";
    EXPECT_EQ(ErrorOf(SendText(deep, "78")),
              "the command is refused: lists and objects are nested more than 512 levels deep "
              "(at byte 590, column \"x\", row 0)");
}

// Script arguments are JSON texts of their own, walked again to write the result: they nest as
// deep as the limit allows and no deeper, and a refusal leaves the table as it was.
TEST_F(Loopback, ScriptArgumentsNestAsDeepAsTheLimitAndNoDeeper) {
    UploadExampleTable();
    const std::string table = ToJson(DataOf(Ok("GetData")));
    // JSON text inside a JSON string: its quotes escaped.
    const auto keywords = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "{\\\"k\\\": ";
        return text + "1" + std::string(depth, '}');
    };
    const std::string args = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    const auto echoed =
        Ok("RunScriptCommand", R"("Command": "Echo", "Args": ")" + args + R"(", "KeywordArgs": ")" +
                                   keywords(kMaxJsonDepth) + "\"");
    rapidjson::Document result;
    result.Parse<kInputParseFlags>(DataOf(echoed)["Result"].GetString());
    EXPECT_EQ(ToJson(result["Args"]), args);

    for (const std::string& param :
         {R"("Command": "Echo", "Args": ")" + std::string(100000, '[') + std::string(100000, ']') +
              "\"",
          R"("Command": "Echo", "KeywordArgs": ")" + keywords(kMaxJsonDepth + 1) + "\""}) {
        const auto refused = Send("RunScriptCommand", param);
        EXPECT_FALSE(Succeeded(refused));
        EXPECT_NE(ErrorOf(refused).find("is refused: lists and objects are nested more than 512 "
                                        "levels deep"),
                  std::string::npos)
            << ErrorOf(refused);
    }
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))), table);
}

TEST_F(Loopback, SelectionsAndClassifications) {
    UploadExampleTable();
    const auto focus = Ok("GetSelection", R"("SelectionName": null)");
    EXPECT_STREQ(ParamOf(focus)["Name"].GetString(), "<Focus>");
    EXPECT_EQ(ToJson(DataOf(focus)), R"({"<Focus>":[false,false,false]})");

    Ok("SetSelection", R"("SelectionName": "Outliers", "Description": "two")",
       R"({"SelectionData": [false, true, true]})");
    EXPECT_EQ(ToJson(DataOf(Ok("GetSelection", R"("SelectionName": null)"))),
              R"({"<Focus>":[false,true,true]})");
    EXPECT_EQ(ToJson(DataOf(Ok("GetSelection", R"("SelectionName": "Outliers")"))),
              R"({"Outliers":[false,true,true]})");
    const auto unknown = Ok("GetSelection", R"("SelectionName": "Nope")");
    EXPECT_STREQ(ParamOf(unknown)["Name"].GetString(), "Nope");
    EXPECT_EQ(ToJson(DataOf(unknown)), R"({"Nope":[]})");

    EXPECT_EQ(ToJson(DataOf(Ok("GetFilter"))), R"({"GetFilterResponse":[true,true,true]})");
    handler_.WithState([](EmulatorState& state) { return state.SetFilter({1, 0, 1}).ok(); });
    EXPECT_EQ(ToJson(DataOf(Ok("GetFilter"))), R"({"GetFilterResponse":[true,false,true]})");

    const auto site = Ok("GetClassification", R"("ClassificationName": "Site")");
    EXPECT_STREQ(ParamOf(site)["Name"].GetString(), "Site");
    EXPECT_EQ(ToJson(DataOf(site)), R"({"Site":["North","South",null]})");
    const auto power = Send("GetClassification", R"("ClassificationName": "Power")");
    EXPECT_STREQ(ParamOf(power)["Name"].GetString(), "Power");
    EXPECT_EQ(
        ErrorOf(power),
        "GetClassification: column \"Power\" is Float, not a classification (a String column)");

    EXPECT_EQ(
        ToJson(DataOf(Ok("GetColumnNames", R"("SelectedOnly": false, "FullNames": true)"))),
        R"({"ColumnNames":["MainTable/Power","MainTable/Site","MainTable/Ok","MainTable/Time",)"
        R"("MainTable/Spectrum"]})");
    Ok("SetSelectedColumns", "", R"({"SelectionColumns": ["Time", "MainTable/Power"]})");
    EXPECT_EQ(ToJson(DataOf(Ok("GetColumnNames", R"("SelectedOnly": true, "FullNames": false)"))),
              R"({"ColumnNames":["Power","Time"]})");
}

TEST_F(Loopback, CockpitsAndTheirViews) {
    UploadExampleTable();
    Ok("BeginModifyTable", R"("NumOfEntries": 3, "Mode": "Merge")");
    Ok("AddColumn", R"("NameOfColumn": "Wind", "TypeOfColumn": "Float")", R"({"Wind": [4, 5, 6]})");
    Ok("EndModifyTable");
    EXPECT_EQ(ToJson(DataOf(Ok("GetViewProperties"))), R"({"Views":[]})");

    Ok("StartDashboard", R"("ID": "Overview", "AttemptAutomaticRoleAssignment": true)");
    EXPECT_TRUE(ParamOf(Ok("GetEmulatorInfo"))["AttemptAutomaticRoleAssignment"].GetBool());
    const auto all = Ok("GetViewProperties");
    ASSERT_EQ(DataOf(all)["Views"].Size(), 4u);
    EXPECT_EQ(ToJson(DataOf(all)["Views"][0]),
              R"({"DisplayedName":"Data table","Identifier":"Table","SupportsDataExport":true,)"
              R"("SupportsImageExport":true,"Visible":true})");
    const auto visible = Ok("GetViewProperties", R"("VisibleOnly": true)");
    std::vector<std::string> identifiers;
    for (const auto& view : DataOf(visible)["Views"].GetArray()) {
        identifiers.push_back(view["Identifier"].GetString());
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"Table", "Histogram", "Scatter"}));

    handler_.WithState([](EmulatorState& state) { return state.SetFilter({1, 1, 0}).ok(); });
    const auto scatter = Ok("GetViewData", R"("ViewName": "Scatter")");
    EXPECT_EQ(
        ToJson(DataOf(scatter)),
        R"({"ViewName":"Scatter","Columns":[{"name":"Power","type":"Float","unitOfColumn":"kW",)"
        R"("data":[1.5,null]},{"name":"Wind","type":"Float","data":[4.0,5.0]}]})");
    const auto histogram = Ok("GetViewData", R"("ViewName": "Histogram")");
    EXPECT_EQ(ToJson(DataOf(histogram)["Columns"][1]),
              R"({"name":"Count","type":"Float","data":[1.0]})");
    const auto table = Ok("GetViewData", R"("ViewName": "Table", "DateTimeFormat": "%Y")");
    EXPECT_EQ(ToJson(DataOf(table)["Columns"][3]["data"]), R"(["2023",null])");
    EXPECT_NE(ErrorOf(Send("GetViewData", R"("ViewName": "Details")")).find("hidden in a tab"),
              std::string::npos);
    EXPECT_NE(ErrorOf(Send("GetViewData", R"("ViewName": "Map")")).find("has no view \"Map\""),
              std::string::npos);

    Ok("StartDashboard", R"("ID": "Quality", "AttemptAutomaticRoleAssignment": false)");
    EXPECT_NE(
        ErrorOf(Send("GetViewData", R"("ViewName": "Map")")).find("does not support data export"),
        std::string::npos);
    const auto missing = Ok("GetViewData", R"("ViewName": "Missing values")");
    EXPECT_EQ(ToJson(DataOf(missing)["Columns"][1]["data"]), "[1.0,0.0,0.0,1.0,1.0,0.0]");
}

TEST_F(Loopback, SessionsThroughCommands) {
    TemporaryFolder folder;
    UploadExampleTable();
    Ok("SetSelection", R"("SelectionName": "Ends", "Description": "x")",
       R"({"SelectionData": [true, false, true]})");
    Ok("StartDashboard", R"("ID": "Overview", "AttemptAutomaticRoleAssignment": false)");
    // Windows paths hold backslashes, which JSON text escapes.
    std::string folderText;
    for (const char c : folder.path().string()) {
        if (c == '\\' || c == '"') folderText += '\\';
        folderText += c;
    }
    Ok("SetDefaultSaveSessionPath", "\"FilePath\": \"" + folderText + "\"");
    Ok("SaveSession", R"("FilePath": "mine.session", "Mode": "Embedded")");
    EXPECT_TRUE(fs::exists(folder.path() / "mine.session"));
    const std::string before = ToJson(DataOf(Ok("GetData"))["GetDataResponse"]);

    Ok("BeginModifyTable", R"("NumOfEntries": 1, "Mode": "Replace")");
    Ok("AddColumn", R"("NameOfColumn": "other")", R"({"other": ["only"]})");
    Ok("EndModifyTable");
    EXPECT_EQ(ToJson(DataOf(Ok("GetColumnNames"))), R"({"ColumnNames":["other"]})");

    Ok("LoadSession", R"("Filename": "mine.session", "RestoreData": "askUser")");
    EXPECT_EQ(ToJson(DataOf(Ok("GetData"))["GetDataResponse"]), before);
    EXPECT_EQ(ToJson(DataOf(Ok("GetSelection", R"("SelectionName": "Ends")"))),
              R"({"Ends":[true,false,true]})");
}

TEST_F(Loopback, CloseOrvalithAsksTheOwnerToCloseAndGetsNoReply) {
    const std::string text =
        R"({"JsonCommand": [{"Name": "CloseOrvalith"}, {"Param": {}}, {"Data": {}}]})";
    ASSERT_TRUE(client_.SendCommandSync("127.0.0.1", Port(), "JsonNetworkCommand", text.data(),
                                        text.size(), nullptr, nullptr, 5000));
    std::unique_lock<std::mutex> lock(closeMutex_);
    EXPECT_TRUE(closeChanged_.wait_for(lock, 10s, [&] { return closeRequests_ > 0; }));
    EXPECT_EQ(closeRequests_, 1);
}

TEST_F(Loopback, CommandsFromSeveralClientsRunOneAtATime) {
    UploadExampleTable();
    constexpr int kClients = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            OrvalithNetworkConnector client("");
            for (int round = 0; round < kRounds; ++round) {
                const std::string id = std::to_string(100000 * (i + 1) + round);
                // Each client writes its own pattern as the Focus and reads the Focus back;
                // whatever it reads must be one whole pattern, never a mix.
                const std::string marks = i % 2 ? "[true, false, true]" : "[false, true, false]";
                const std::string set =
                    "{\"JsonCommand\": [{\"Name\": \"SetSelection\"}, {\"Param\": "
                    "{\"MessageID\": \"" +
                    id + "\"}}, {\"Data\": {\"SelectionData\": " + marks + "}}]}";
                ReplyCapture capture;
                const std::string replyName = "JsonNetworkResponse:" + id;
                if (!client.SendCommandSync("127.0.0.1", Port(), "JsonNetworkCommand", set.data(),
                                            set.size(), &capture, replyName.c_str(), 10000) ||
                    capture.Text().find("\"Success\":true") == std::string::npos) {
                    ++failures;
                }
                const std::string getId = id + "0";
                const std::string get =
                    "{\"JsonCommand\": [{\"Name\": \"GetSelection\"}, {\"Param\": "
                    "{\"MessageID\": \"" +
                    getId + "\", \"SelectionName\": null}}, {\"Data\": {}}]}";
                ReplyCapture got;
                const std::string getReply = "JsonNetworkResponse:" + getId;
                if (!client.SendCommandSync("127.0.0.1", Port(), "JsonNetworkCommand", get.data(),
                                            get.size(), &got, getReply.c_str(), 10000)) {
                    ++failures;
                    continue;
                }
                const std::string text = got.Text();
                if (text.find("[true,false,true]") == std::string::npos &&
                    text.find("[false,true,false]") == std::string::npos) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : clients) thread.join();
    EXPECT_EQ(failures, 0);
}

// --- robustness ---------------------------------------------------------------------------

// Every value of Param and Data replaced, one at a time, by each of these.
const char* const kOddValues[] = {"null",  "true", "0",      "-1",         "1e308", "\"\"",
                                  "\"x\"", "[]",   "[null]", "[[1], [2]]", "{}",    "{\"a\": []}"};

std::vector<std::string> Substitutions(const std::string& command) {
    std::vector<std::string> variants;
    rapidjson::Document document;
    document.Parse(command.c_str());
    for (int section = 1; section <= 2; ++section) {
        const char* key = section == 1 ? "Param" : "Data";
        auto& list = document["JsonCommand"];
        if (!list[section].HasMember(key)) continue;
        const rapidjson::SizeType count = list[section][key].MemberCount();
        for (rapidjson::SizeType i = 0; i < count; ++i) {
            for (const char* odd : kOddValues) {
                rapidjson::Document copy;
                copy.CopyFrom(document, copy.GetAllocator());
                rapidjson::Document replacement;
                replacement.Parse(odd);
                auto member = copy["JsonCommand"][section][key].MemberBegin() + i;
                member->value.CopyFrom(replacement, copy.GetAllocator());
                variants.push_back(ToJson(copy));
            }
        }
    }
    return variants;
}

// AddColumn sizes a column from the row count alone when its values are left out: the budget
// refuses it before it is made, and the transaction stays as it was.
TEST_F(Loopback, ColumnsBeyondTheMemoryBudgetAreRefusedBeforeTheyAreMade) {
    handler_.WithState([](EmulatorState& state) { state.SetMemoryBudget(std::uint64_t{1} << 20); });
    const auto tooMany = Send("BeginModifyTable", R"("NumOfEntries": 100000000)");
    EXPECT_FALSE(Succeeded(tooMany));
    EXPECT_NE(ErrorOf(tooMany).find("memory budget"), std::string::npos) << ErrorOf(tooMany);

    Ok("BeginModifyTable", R"("NumOfEntries": 100000)");
    Ok("AddColumn", R"("NameOfColumn": "x", "TypeOfColumn": "Float")");
    const char* refusedParams[] = {
        R"("NameOfColumn": "y")",
        R"("NameOfColumn": "s", "TypeOfColumn": "String")",
        R"("NameOfColumn": "b", "TypeOfColumn": "Bool", "MetaInfoNames": ["m"], )"
        R"("MetaInfoTypes": ["Float"])",
    };
    for (const char* param : refusedParams) {
        const auto refused = Send("AddColumn", param);
        EXPECT_FALSE(Succeeded(refused)) << param;
        EXPECT_NE(ErrorOf(refused).find("more than the emulator's memory budget"),
                  std::string::npos)
            << ErrorOf(refused);
    }
    // The column that fitted is there and takes values; replacing it by one of its size fits.
    Ok("WriteValuesToColumn", R"("StartIndex": 99999, "NameOfColumn": "x")", R"({"x": [2.5]})");
    Ok("AddColumn", R"("NameOfColumn": "x", "TypeOfColumn": "Float")");
    Ok("EndModifyTable");
    EXPECT_EQ(handler_.WithState([](EmulatorState& state) { return state.table().columns.size(); }),
              1u);
}

TEST(Robustness, NoCommandTextHarmsTheHandlerOrItsState) {
    TemporaryFolder folder;
    // Most cut-off commands have no readable MessageID; the handler logs them, not here.
    CommandHandler handler({"orvalith-emulator"}, {}, [](const std::string&) {});
    handler.WithState([&](EmulatorState& state) {
        state.SetDefaultSessionFolder(folder.path().string());
        return 0;
    });
    auto command = [](const std::string& name, const std::string& param, const std::string& data) {
        return "{\"JsonCommand\": [{\"Name\": \"" + name +
               "\"}, {\"Param\": {\"MessageID\": \"9\"" + (param.empty() ? "" : ", " + param) +
               "}}, {\"Data\": " + data + "}]}";
    };
    const std::vector<std::string> seeds = {
        command("RegisterClient", R"("NameOfClient": "c", "MajorVersion": 1)", "{}"),
        command("BeginModifyTable",
                R"("NameOfTable": "MainTable", "NumOfEntries": 2, "Mode": "Auto", )"
                R"("ShowConfirmationDialog": true, "TableDescription": "d")",
                "{}"),
        command(
            "AddColumn",
            R"("NameOfColumn": "f", "TypeOfColumn": "Float", "UnitOfColumn": "u", "Tags": ["t"], )"
            R"("MetaInfoNames": ["m"], "MetaInfoTypes": ["Date"])",
            R"({"f": [1, null], "m": ["2020-01-01", null]})"),
        command("AddColumn", R"("NameOfColumn": "s", "TypeOfColumn": "String")",
                R"({"s": ["a", null]})"),
        command("AddColumn", R"("NameOfColumn": "c", "TypeOfColumn": "1DCurve")",
                R"({"c": [[[1], [2]], null]})"),
        command("AddColumn", R"("NameOfColumn": "e", "TypeOfColumn": "Bool")", "{}"),
        command("WriteValuesToColumn",
                R"("StartIndex": 1, "NameOfColumn": "e", "TypeOfColumn": "Bool")",
                R"({"e": [true]})"),
        command("EndModifyTable", "", "{}"),
        command("GetData", R"("DateTimeFormat": "%Y", "LimitToFocus": true, "SelectionName": "")",
                "{}"),
        command("SetSelection", R"("SelectionName": "n", "Description": "d")",
                R"({"SelectionData": [true, false]})"),
        command("GetSelection", R"("SelectionName": "n")", "{}"),
        command("GetFilter", "", "{}"),
        command("GetClassification", R"("ClassificationName": "s")", "{}"),
        command("GetColumnNames", R"("SelectedOnly": true, "FullNames": true)", "{}"),
        command("SetSelectedColumns", "", R"({"SelectionColumns": ["f"]})"),
        command("StartDashboard", R"("ID": "Overview", "AttemptAutomaticRoleAssignment": true)",
                "{}"),
        command("GetViewProperties", R"("VisibleOnly": true)", "{}"),
        command("GetViewData", R"("ViewName": "Histogram", "DateTimeFormat": "%d")", "{}"),
        command("SaveSession", R"("FilePath": "s.json", "Mode": "Linked")", "{}"),
        command("LoadSession", R"("Filename": "s.json", "RestoreData": "auto")", "{}"),
        command("BeginModifyTable", R"("NumOfEntries": 1, "Mode": "Append")", "{}"),
        command("AddColumn", R"("NameOfColumn": "f", "TypeOfColumn": "Float")", R"({"f": [3]})"),
        command("EndModifyTable", R"("Abort": false)", "{}"),
    };
    std::size_t runs = 0;
    auto run = [&](const std::string& text) {
        ++runs;
        CommandHandler::Result result;
        ASSERT_NO_THROW(result = handler.Execute(text, 1)) << text;
        if (!result.replyName.empty()) {
            rapidjson::Document reply;
            reply.Parse(result.reply.c_str());
            ASSERT_FALSE(reply.HasParseError()) << result.reply.substr(0, 300);
            ASSERT_TRUE(reply["JsonCommand"][1]["Param"]["Success"].IsBool());
        }
    };
    for (const std::string& seed : seeds) run(seed);
    for (const std::string& seed : seeds) {
        for (std::size_t length = 0; length < seed.size(); ++length) run(seed.substr(0, length));
        for (const std::string& variant : Substitutions(seed)) {
            run(variant);
            // Replay the seeds now and then, so that later variants meet a full table again.
            if (runs % 97 == 0) {
                for (const std::string& again : seeds) run(again);
            }
        }
    }
    // Whatever happened, the workspace still fits together.
    handler.WithState([](EmulatorState& state) {
        const Workspace& ws = state.workspace();
        EXPECT_EQ(ws.focus.size(), ws.table.rows);
        EXPECT_EQ(ws.filter.size(), ws.table.rows);
        for (const Condition& condition : ws.conditions)
            EXPECT_EQ(condition.records.size(), ws.table.rows);
        for (const Column& column : ws.table.columns) {
            EXPECT_EQ(column.data.size(), ws.table.rows) << column.name;
            for (const MetaColumn& meta : column.meta) EXPECT_EQ(meta.data.size(), ws.table.rows);
        }
        return 0;
    });
    const auto version = handler.Execute(command("GetVersionInfo", "", "{}"), 1);
    EXPECT_NE(version.reply.find("\"Success\":true"), std::string::npos);
}

// --- the program --------------------------------------------------------------------------

// Collects messages named `name` that arrive at the test's own server, as a client waiting
// for a start notification does.
class NotificationCatcher : public OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    bool HandleCommand(OrvalithNetworkConnector&, const MessageOrigin&, const char*,
                       const char* payload) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            payload_ = payload;
        }
        changed_.notify_all();
        return true;
    }
    std::optional<std::string> Wait(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return payload_.has_value(); }))
            return std::nullopt;
        return payload_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> payload_;
};

// The emulator as a child process with its standard output on a pipe, writing its port file
// under `programData`. POSIX names that folder in the environment; Windows takes the shell's
// known folder, which the registry points at it while the process runs.
class EmulatorProcess {
  public:
    EmulatorProcess(const std::vector<std::string>& arguments, const fs::path& programData)
#ifdef _WIN32
        : programData_(test_support::ScopedShellFolder::Which::ProgramData, programData),
          process_(ORVALITH_EMULATOR_PATH, arguments, {})
#else
        : process_(ORVALITH_EMULATOR_PATH, arguments,
                   {{"PROGRAMDATA", programData.string().c_str()}})
#endif
    {
#ifdef _WIN32
        if (!programData_.Changed()) {
            throw std::runtime_error("cannot point the ProgramData folder at the test's folder");
        }
#endif
    }

    ChildProcess::Id pid() const {
        return process_.pid();
    }
    void Kill() {
        process_.Kill();
    }
    std::string FirstLine(std::chrono::milliseconds bound) {
        return process_.FirstLine(bound);
    }
    std::optional<int> Exit(std::chrono::milliseconds bound) {
        return process_.Exit(bound);
    }

  private:
#ifdef _WIN32
    test_support::ScopedShellFolder programData_;
#endif
    ChildProcess process_;
};

int PortInLine(const std::string& line) {
    return ListeningPort(line, "orvalith-emulator");
}

TEST(Program, AnnouncesItselfAndEndsOnCloseOrvalith) {
    TemporaryFolder programData;
    NotificationCatcher catcher;
    OrvalithNetworkConnector client("");
    ASSERT_TRUE(client.StartServer("127.0.0.1", 0));
    client.RegisterNetworkCommandHandler("JsonNetworkResponse:4242", &catcher);

    EmulatorProcess emulator(
        {"--x", "1", "-n", "--TCP-Notify", "127.0.0.1:" + std::to_string(client.GetServerPort()),
         "--TCP-Notify-MessageID", "4242"},
        programData.path());
    const int port = PortInLine(emulator.FirstLine(20s));
    ASSERT_GT(port, 0);

    const auto notification = catcher.Wait(20s);
    ASSERT_TRUE(notification.has_value());
    const auto parsed = Parse(*notification);
    EXPECT_STREQ(parsed["JsonCommand"][0]["Name"].GetString(), "StartNotification");
    EXPECT_EQ(parsed["JsonCommand"][1]["Param"]["Port"].GetInt(), port);
    EXPECT_STREQ(parsed["JsonCommand"][1]["Param"]["Address"].GetString(), "127.0.0.1");

    std::ifstream portFile(programData.path() / "orvalith" / "LastOrvalithPort.ini");
    int filePort = 0;
    portFile >> filePort;
    EXPECT_EQ(filePort, port);

    const std::string info =
        R"({"JsonCommand": [{"Name": "GetEmulatorInfo"}, {"Param": {"MessageID": "1"}}, )"
        R"({"Data": {}}]})";
    ReplyCapture capture;
    ASSERT_TRUE(client.SendCommandSync("127.0.0.1", static_cast<unsigned>(port),
                                       "JsonNetworkCommand", info.data(), info.size(), &capture,
                                       "JsonNetworkResponse:1", 10000));
    const auto reply = Parse(capture.Text());
    const auto& param = reply["JsonCommand"][1]["Param"];
    EXPECT_EQ(param["Pid"].GetInt64(), emulator.pid());
    EXPECT_NE(ToJson(param["Arguments"]).find(R"("--x","1","-n","--TCP-Notify")"),
              std::string::npos)
        << ToJson(param["Arguments"]);

    const std::string close =
        R"({"JsonCommand": [{"Name": "CloseOrvalith"}, {"Param": {}}, {"Data": {}}]})";
    ASSERT_TRUE(client.SendCommandSync("127.0.0.1", static_cast<unsigned>(port),
                                       "JsonNetworkCommand", close.data(), close.size(), nullptr,
                                       nullptr, 10000));
    const auto status = emulator.Exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after CloseOrvalith";
    EXPECT_EQ(ExitCodeOf(*status), 0);
}

TEST(Program, EndsCleanlyOnSigterm) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no SIGTERM: another process can end the emulator only with "
                    "TerminateProcess, which no program can handle; CloseOrvalith is its clean "
                    "way out there";
#else
    TemporaryFolder programData;
    EmulatorProcess emulator({}, programData.path());
    ASSERT_GT(PortInLine(emulator.FirstLine(20s)), 0);
    ASSERT_EQ(::kill(emulator.pid(), SIGTERM), 0);
    const auto status = emulator.Exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(ExitCodeOf(*status), 0);
#endif
}

// Another emulator stands for the process an emulator runs for: a program of ours that can be
// ended abruptly on both platforms.
TEST(Program, EndsCleanlyOnceTheProcessItRunsForHasEnded) {
    TemporaryFolder programData;
    EmulatorProcess parent({"--no-page"}, programData.path());
    ASSERT_GT(PortInLine(parent.FirstLine(20s)), 0);
    EmulatorProcess child({"--no-page", "--parent-pid", std::to_string(parent.pid())},
                          programData.path());
    ASSERT_GT(PortInLine(child.FirstLine(20s)), 0);
    EXPECT_FALSE(child.Exit(0s).has_value()) << "ended while the process it runs for runs";

    parent.Kill();
    ASSERT_TRUE(parent.Exit(20s).has_value());
    const auto status = child.Exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after the process it ran for ended";
    EXPECT_EQ(ExitCodeOf(*status), 0);
}

#ifndef _WIN32
// Clock ticks since the machine started: now (from /proc/uptime), or when this process started.
double TicksNow() {
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    return seconds * static_cast<double>(::sysconf(_SC_CLK_TCK));
}
double TicksAtOwnStart() {
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: the start
    return std::stod(field);
}
#endif

TEST(ParentWatch, TellsOnceTheProcessHasEndedAndNotBefore) {
#ifndef _WIN32
    // POSIX tells starts by the clock tick: a child started in this process's own tick would
    // not look younger.
    ASSERT_TRUE(test_support::WaitUntil([] { return TicksNow() > TicksAtOwnStart() + 1; }, 5s));
#endif
    for (const bool polling : {false, true}) {
        SCOPED_TRACE(polling ? "polling" : "the system's own way");
        TemporaryFolder programData;
        EmulatorProcess watched({"--no-page"}, programData.path());
        ASSERT_GT(PortInLine(watched.FirstLine(20s)), 0);
        boost::asio::io_context io;
        int told = 0;
        std::unique_ptr<ParentWatch> watch;
        // Younger than this process: for a program told to run for it, a reused id.
        const Status younger = ParentWatch::Start(
            io, static_cast<std::int64_t>(watched.pid()), [&] { ++told; }, &watch,
            ParentWatch::Options{polling, true});
        EXPECT_NE(younger.message().find("started after this program"), std::string::npos)
            << younger.message();
        EXPECT_EQ(watch, nullptr);
        const Status started = ParentWatch::Start(
            io, static_cast<std::int64_t>(watched.pid()),
            [&] {
                ++told;
                io.stop();
            },
            &watch, ParentWatch::Options{polling, false});
        ASSERT_TRUE(started.ok()) << started.message();
        io.poll();
        EXPECT_EQ(told, 0);

        watched.Kill();
        io.run_for(20s);
        EXPECT_EQ(told, 1);
    }
}

TEST(Program, RefusesToRunForAProcessThatHasEnded) {
    TemporaryFolder programData;
    EmulatorProcess parent({"--no-page"}, programData.path());
    ASSERT_GT(PortInLine(parent.FirstLine(20s)), 0);
    const auto gone = parent.pid();
    parent.Kill();
    ASSERT_TRUE(parent.Exit(20s).has_value());

    EmulatorProcess child({"--no-page", "--parent-pid", std::to_string(gone)},
                          programData.path());
    const auto status = child.Exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCodeOf(*status), 1);
    EXPECT_EQ(child.FirstLine(1s), "") << "it listened";
}

TEST(Program, RefusesABadCommandLine) {
    TemporaryFolder programData;
    EmulatorProcess emulator({"--port", "99999"}, programData.path());
    const auto status = emulator.Exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCodeOf(*status), 2);
}

}  // namespace
}  // namespace emulator
