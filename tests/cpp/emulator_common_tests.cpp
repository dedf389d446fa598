// The emulator's common layer: reading JSON from outside, and reading and writing files.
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

}  // namespace
}  // namespace emulator
