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

std::string Text(const tr::Table& table, const tr::Column& column, std::size_t row) {
    const tr::TextRef& text = column.texts.at(row);
    return text.null ? "<null>" : std::string(table.strings.data() + text.offset, text.length);
}

template <typename T>
T At(const tr::Column& column, std::size_t row) {
    T value;
    std::memcpy(&value, column.values.data() + row * sizeof(T), sizeof(T));
    return value;
}

}  // namespace

TEST(TableReply, ReadsMixedValuesInPiecesOfEverySize) {
    // Every piece size from one byte up: each value is cut by a piece's end somewhere, and must
    // come out the same whichever reader took it.
    for (std::size_t pieceSize = 1; pieceSize <= kMixed.size(); ++pieceSize) {
        SCOPED_TRACE(pieceSize);
        tr::Table table;
        ASSERT_TRUE(tr::ScanTableReply(kMixed, kGetData, table, pieceSize));
        ASSERT_EQ(table.columns.size(), 3u);
        EXPECT_EQ(table.rows, 7u);
        const tr::Column& numbers = table.columns[0];
        const tr::Column& texts = table.columns[1];
        const tr::Column& dates = table.columns[2];
        EXPECT_EQ(texts.name, "s\xc3\xa9");
        EXPECT_EQ(Text(table, texts, 0), "a");
        EXPECT_EQ(Text(table, texts, 1), "b\"c");
        EXPECT_EQ(Text(table, texts, 3), "\xc3\xa9");
        EXPECT_EQ(Text(table, texts, 4), "<null>");
        EXPECT_EQ(Text(table, texts, 6), "z");
        ASSERT_TRUE(texts.AnyNull());
        EXPECT_EQ(texts.missing.data()[4], 1);

        ASSERT_EQ(numbers.values.size(), 7 * sizeof(double));
        ASSERT_EQ(numbers.missing.size(), 7u);
        EXPECT_EQ(At<double>(numbers, 0), 1.5);
        EXPECT_TRUE(std::isnan(At<double>(numbers, 1)) && !numbers.missing.data()[1]);
        EXPECT_FALSE(std::signbit(At<double>(numbers, 2))) << "-0 is the integer 0 to json.loads";
        EXPECT_EQ(At<double>(numbers, 3), 2000.0);
        EXPECT_TRUE(std::isnan(At<double>(numbers, 4)) && numbers.missing.data()[4]);
        EXPECT_EQ(At<double>(numbers, 5), -std::numeric_limits<double>::infinity());
        EXPECT_EQ(At<double>(numbers, 6), 7.0);

        EXPECT_EQ(At<std::int64_t>(dates, 0), 1577836800);
        EXPECT_EQ(At<std::int64_t>(dates, 1), std::numeric_limits<std::int64_t>::min());
        EXPECT_EQ(At<std::int64_t>(dates, 2), 1);
        EXPECT_EQ(At<std::int64_t>(dates, 3), 951868799);
        EXPECT_EQ(dates.highest, 253402300799);
        EXPECT_FALSE(tr::DatesFitNanoseconds(dates.lowest, dates.highest));
    }
}

TEST(TableReply, TypeAfterDataAndLeadingNulls) {
    // The type may follow the data; nulls before the first value must still be nulls of the
    // column's type once it is known.
    tr::Table table;
    ASSERT_TRUE(tr::ScanTableReply(
        Reply(R"([{"data": [null, "2020-01-01 00:00:01", null], "name": "d", "type": "Date"},)"
              R"( {"name": "b", "data": [null, null, true], "type": "Bool"},)"
              R"( {"name": "e", "type": "String", "data": [null, null, null]}])"),
        kGetData, table, 5));
    ASSERT_EQ(table.columns.size(), 3u);
    const tr::Column& dates = table.columns[0];
    EXPECT_EQ(At<std::int64_t>(dates, 0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(At<std::int64_t>(dates, 1), 1577836801);
    EXPECT_EQ(std::string(dates.missing.data(), 3), std::string("\1\0\1", 3));
    const tr::Column& flags = table.columns[1];
    EXPECT_EQ(std::string(flags.values.data(), 3), std::string("\0\0\1", 3));
    EXPECT_EQ(std::string(flags.missing.data(), 3), std::string("\1\1\0", 3));
    EXPECT_EQ(table.columns[2].texts.size(), 3u);
    EXPECT_TRUE(table.columns[2].AnyNull());
}

TEST(TableReply, EmptyColumnsAndColumnsLongerThanTheFirst) {
    tr::Table table;
    EXPECT_TRUE(tr::ScanTableReply(
        Reply(R"([{"name": "a", "type": "Float", "data": []}, {"name": "b", "type": "Bool", )"
              R"("data": [ ]}])"),
        kGetData, table));
    EXPECT_EQ(table.rows, 0u);
    EXPECT_FALSE(tr::ScanTableReply(
        Reply(R"([{"name": "a", "type": "Float", "data": [1]}, {"name": "b", "type": "Float", )"
              R"("data": [1, 2]}])"),
        kGetData, table));
}

TEST(TableReply, EveryTruncationIsDeclined) {
    for (std::size_t length = 0; length < kMixed.size(); ++length) {
        tr::Table table;
        EXPECT_FALSE(tr::ScanTableReply(kMixed.substr(0, length), kGetData, table, 7)) << length;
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
    double number;
    for (const char* word : {"1e400", "1e-400", "Inf", "-NaN", "-"}) {
        EXPECT_FALSE(tr::ParseFloat(word, std::strlen(word), number)) << word;
    }
    std::int64_t seconds;
    for (const char* word : {"2020-02-30 00:00:00", "2020-01-01T00:00:00", "2020-01-01"}) {
        EXPECT_FALSE(tr::ParseDate(word, std::strlen(word), seconds)) << word;
    }
    for (const char* columns : {
             R"([{"name": "c", "type": "Float", "data": [1, 1e400]}])",
             R"([{"name": "c", "type": "Date", "data": ["2020-01-01T00:00:00"]}])",
             R"([{"name": "c", "data": ["2020-01-01"], "type": "Date"}])",
         }) {
        tr::Table table;
        EXPECT_FALSE(tr::ScanTableReply(Reply(columns), kGetData, table)) << columns;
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
    // whichever way ParseFloat takes.
    std::mt19937_64 random(7);
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> tokens;  // offset, length
    char buffer[64];
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 17);
        const int exponent = static_cast<int>(random() % 80) - 40;
        const double value = std::ldexp(static_cast<double>(random() >> 11), -53) *
                             std::pow(10.0, exponent) * (random() % 2 ? 1 : -1);
        const char* format = random() % 3 == 0 ? "%.*e" : random() % 2 ? "%.*g" : "%.*f";
        int length = std::snprintf(buffer, sizeof buffer, format, digits - 1, value);
        if (length <= 0 || length >= static_cast<int>(sizeof buffer)) continue;
        tokens.emplace_back(text.size(), static_cast<std::size_t>(length));
        text.append(buffer, static_cast<std::size_t>(length));
    }
    for (const auto& token : tokens) {
        const char* begin = text.c_str() + token.first;
        double expected, out;
        const std::string_view written(begin, token.second);
        std::from_chars(begin, begin + token.second, expected);
        if (written.find_first_of(".eE") == std::string_view::npos && expected == 0.0) {
            expected = 0.0;  // json.loads: the integer 0, also when written "-0"
        }
        ASSERT_TRUE(tr::ParseFloat(begin, token.second, out)) << written;
        ASSERT_EQ(std::memcmp(&expected, &out, sizeof expected), 0) << written;
    }
    // The same numbers as two columns read in pieces: the plain-value loop, the reader (for
    // the numbers a piece's end cuts) and the second thread (the later column's numbers)
    // must give the same bits.
    std::string list;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) list += ", ";
        list.append(text, tokens[i].first, tokens[i].second);
    }
    const std::string columns = R"([{"name": "n", "type": "Float", "data": [)" + list +
                                R"(]}, {"name": "m", "type": "Float", "data": [)" + list + "]}]";
    for (unsigned threads : {1u, 2u}) {
        tr::Table table;
        ASSERT_TRUE(tr::ScanTableReply(Reply(columns), kGetData, table, 4093, threads));
        ASSERT_EQ(table.rows, tokens.size());
        for (std::size_t row = 0; row < tokens.size(); ++row) {
            double expected;
            tr::ParseFloat(text.c_str() + tokens[row].first, tokens[row].second, expected);
            for (const tr::Column& column : table.columns) {
                const double read = At<double>(column, row);
                ASSERT_EQ(std::memcmp(&expected, &read, sizeof expected), 0) << row;
            }
        }
    }
    // A number the second thread cannot take (out of range) declines the reply.
    const std::string overflowing = R"([{"name": "n", "type": "Float", "data": [)" + list +
                                    R"(]}, {"name": "m", "type": "Float", "data": [)" +
                                    list.substr(0, list.rfind(',')) + ", 1e400]}]";
    tr::Table table;
    EXPECT_FALSE(tr::ScanTableReply(Reply(overflowing), kGetData, table, 4093, 2));
}
