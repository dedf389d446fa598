// The table reply reader on its own (no interpreter): what it takes and declines, the date and
// number rules at their edges, and every truncation of a reply (run under the sanitizers too).
#include "commands/table_reply.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tr = raduviroda::table_reply;

namespace {

std::string Reply(const std::string& columns) {
    return R"({"JsonCommand": [{"Name": "GetData"}, {"Param": {"Success": true}}, )"
           R"({"Data": {"GetDataResponse": )" +
           columns + "}}]}";
}

const tr::Request kGetData{tr::Target::kDataColumns, "GetDataResponse"};

// A reply mixing plain values with ones only the general reader takes (escapes, non-ASCII,
// NaN), so that reading passes back and forth between the two inside one list.
const std::string kMixed = Reply(
    R"([{"name": "n", "type": "Float", "data": [1.5, NaN, -0, 2e3, null, -Infinity, 7]},)"
    R"( {"name": "s\u00e9", "type": "String", "data": ["a", "b\"c", "d", "\u00e9", null, "", "z"]},)"
    R"( {"type": "Date", "name": "d", "data": ["2020-01-01 00:00:00", null, "1970-01-01 00:00:01",)"
    R"( "2000-02-29 23:59:59", null, null, "9999-12-31 23:59:59"]}])");

std::string Text(const tr::Table& table, const tr::Token& token) {
    return std::string(table.strings.get() + token.offset, token.length);
}

}  // namespace

TEST(TableReply, ReadsMixedValuesAcrossBothReaders) {
    tr::Table table;
    ASSERT_TRUE(tr::ScanTableReply(kMixed, kGetData, table));
    ASSERT_EQ(table.columns.size(), 3u);
    EXPECT_EQ(table.rows, 7u);
    EXPECT_EQ(table.columns[1].name, "s\xc3\xa9");
    EXPECT_EQ(Text(table, table.columns[1].values[1]), "b\"c");
    EXPECT_EQ(Text(table, table.columns[1].values[3]), "\xc3\xa9");
    EXPECT_EQ(Text(table, table.columns[1].values[6]), "z");

    double numbers[7];
    std::uint8_t missing[7];
    ASSERT_TRUE(
        tr::ConvertFloats(kMixed.c_str(), table.columns[0].values.data(), 0, 7, numbers, missing));
    EXPECT_EQ(numbers[0], 1.5);
    EXPECT_TRUE(std::isnan(numbers[1]) && !missing[1]);
    EXPECT_FALSE(std::signbit(numbers[2])) << "-0 is the integer 0 to json.loads";
    EXPECT_EQ(numbers[3], 2000.0);
    EXPECT_TRUE(std::isnan(numbers[4]) && missing[4]);
    EXPECT_EQ(numbers[5], -std::numeric_limits<double>::infinity());

    std::int64_t seconds[7];
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();
    ASSERT_TRUE(tr::ConvertDates(table.strings.get(), table.columns[2].values.data(), 0, 7, seconds,
                                 missing, lowest, highest));
    EXPECT_EQ(seconds[0], 1577836800);
    EXPECT_EQ(seconds[1], std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(seconds[2], 1);
    EXPECT_EQ(seconds[3], 951868799);
    EXPECT_EQ(highest, 253402300799);
    EXPECT_FALSE(tr::DatesFitNanoseconds(lowest, highest));
}

TEST(TableReply, EveryTruncationIsDeclined) {
    for (std::size_t length = 0; length < kMixed.size(); ++length) {
        tr::Table table;
        EXPECT_FALSE(tr::ScanTableReply(kMixed.substr(0, length), kGetData, table)) << length;
    }
}

TEST(TableReply, DeclinesWhatTheOrdinaryPathMustDecide) {
    for (
        const char* columns : {
            R"([{"name": "c", "type": "1DCurve", "data": [[[0], [1]]]}])",
            R"([{"name": "c", "data": [1]}])",
            R"([{"name": "c", "type": "Float", "data": [1, "2"]}])",
            R"([{"name": "c", "type": "Bool", "data": [true, 1]}])",
            R"([{"name": "c", "type": "Float", "data": [1,]}])",
            R"([{"name": "c", "type": "Float", "data": [1 2]}])",
            R"([{"name": "c", "type": "Float", "data": [01]}])",
            R"([{"name": "c", "type": "Float", "data": [1], "data": [2]}])",
            R"([{"name": "c", "type": "Float", "data": [1]}, {"name": "d", "type": "Float", "data": []}])",
            R"([{"name": "c", "type": "String", "data": ["\ud800"]}])",
            "[{\"name\": \"c\", \"type\": \"String\", \"data\": [\"\xff\"]}]",  // not UTF-8
            R"({"name": "c"})",
        }) {
        tr::Table table;
        EXPECT_FALSE(tr::ScanTableReply(Reply(columns), kGetData, table)) << columns;
    }
}

TEST(TableReply, ConversionsDeclineValuesJsonLoadsReadsOtherwise) {
    const std::string text = "1e400 1e-400 Inf -NaN 2020-02-30 00:00:00 2020-01-01T00:00:00";
    auto token = [&](const char* word) {
        tr::Token result;
        result.kind = tr::Token::kNumber;
        result.offset = static_cast<std::uint32_t>(text.find(word));
        result.length = static_cast<std::uint32_t>(std::strlen(word));
        return result;
    };
    double number;
    for (const char* word : {"1e400", "1e-400", "Inf", "-NaN"}) {
        const tr::Token t = token(word);
        EXPECT_FALSE(tr::ConvertFloats(text.c_str(), &t, 0, 1, &number, nullptr)) << word;
    }
    std::int64_t seconds, lowest = 0, highest = 0;
    for (const char* word : {"2020-02-30 00:00:00", "2020-01-01T00:00:00"}) {
        tr::Token t = token(word);
        t.kind = tr::Token::kText;
        EXPECT_FALSE(tr::ConvertDates(text.c_str(), &t, 0, 1, &seconds, nullptr, lowest, highest))
            << word;
    }
}

TEST(TableReply, NanosecondRangeEdges) {
    // Whole seconds that datetime64[ns] holds: -9223372036 to 9223372036.
    EXPECT_TRUE(tr::DatesFitNanoseconds(-9223372036, 9223372036));
    EXPECT_FALSE(tr::DatesFitNanoseconds(-9223372037, 0));
    EXPECT_FALSE(tr::DatesFitNanoseconds(0, 9223372037));
    EXPECT_TRUE(tr::DatesFitNanoseconds(std::numeric_limits<std::int64_t>::max(),
                                        std::numeric_limits<std::int64_t>::min()))
        << "no dates at all";
}

TEST(TableReply, FloatsMatchCorrectRoundingBitForBit) {
    // Numbers of 1 to 17 significant digits across the exponent range, written in the forms
    // JSON allows: each must come out as the correctly rounded double (what from_chars gives),
    // whichever way ConvertFloats takes.
    std::mt19937_64 random(7);
    std::string text;
    std::vector<tr::Token> tokens;
    char buffer[64];
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 17);
        const int exponent = static_cast<int>(random() % 80) - 40;
        const double value = std::ldexp(static_cast<double>(random() >> 11), -53) *
                             std::pow(10.0, exponent) * (random() % 2 ? 1 : -1);
        const char* format = random() % 3 == 0 ? "%.*e" : random() % 2 ? "%.*g" : "%.*f";
        int length = std::snprintf(buffer, sizeof buffer, format, digits - 1, value);
        if (length <= 0 || length >= static_cast<int>(sizeof buffer)) continue;
        tr::Token token;
        token.kind = tr::Token::kNumber;
        token.offset = static_cast<std::uint32_t>(text.size());
        token.length = static_cast<std::uint32_t>(length);
        tokens.push_back(token);
        text.append(buffer, static_cast<std::size_t>(length));
    }
    std::vector<double> out(tokens.size());
    ASSERT_TRUE(
        tr::ConvertFloats(text.c_str(), tokens.data(), 0, tokens.size(), out.data(), nullptr));
    for (std::size_t row = 0; row < tokens.size(); ++row) {
        const char* begin = text.c_str() + tokens[row].offset;
        double expected;
        const std::string_view written(begin, tokens[row].length);
        std::from_chars(begin, begin + tokens[row].length, expected);
        if (written.find_first_of(".eE") == std::string_view::npos && expected == 0.0) {
            expected = 0.0;  // json.loads: the integer 0, also when written "-0"
        }
        ASSERT_EQ(std::memcmp(&expected, &out[row], sizeof expected), 0)
            << std::string(begin, tokens[row].length);
    }
}
