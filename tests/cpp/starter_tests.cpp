// OrvalithStarter, the launcher service: its command line, its folder and port file, the
// splitting of Arguments, and the program itself over loopback, starting the real emulator:
// CheckOrvalithStartup, StartOrvalith and what a client then finds, starts that fail or hang,
// starts side by side, and how the program ends.
#include "starter/service.h"

#include "common/json.h"
#include "common/port_file.h"
#include "starter/arguments.h"
#include "starter/command_line.h"
#include "starter/spawn.h"
#include "test_support.h"

#include "orvalith/OrvalithNetworkConnector.h"

#include <gtest/gtest.h>

#ifdef _WIN32
// The connector's header has brought in winsock2.h and windows.h; these need them first.
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace starter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emulator::JsonValue;
using emulator::kInputParseFlags;
using emulator::Status;
using emulator::WritePortFile;
using orvalith::MessageOrigin;
using orvalith::OrvalithNetworkConnector;
using test_support::ChildProcess;
using test_support::ExitCodeOf;
using test_support::ListeningPort;
using test_support::ReplyCapture;
using test_support::ScopedEnvironment;
using test_support::TemporaryFolder;
using test_support::WaitUntil;

// --- helpers ------------------------------------------------------------------------------

std::string FileText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

#ifdef _WIN32

// Whether process `pid` is gone for good: ended, and its last handle closed. Windows keeps an
// ended process (its id and exit code) for as long as a handle to it is open, so this is how a
// test sees that the starter let go of its child, as reaping does on POSIX.
bool Reaped(ProcessId pid) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    ::CloseHandle(process);
    return false;
}

// Whether process `pid` runs: not ended.
bool Runs(ProcessId pid) {
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return false;
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

// Ends process `pid` as SIGKILL does elsewhere, with exit code `code`. Only for processes of
// this test's own making, which under Wine are Windows processes with Windows ids.
bool EndProcess(ProcessId pid, UINT code) {
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return false;
    const bool ended = ::TerminateProcess(process, code) != 0;
    ::CloseHandle(process);
    return ended;
}

// The processes whose parent is `pid`, from a Toolhelp snapshot (the /proc of Windows).
// When `pid` was created, as a number that orders creations; 0 when it cannot be asked.
ULONGLONG CreationTime(ProcessId pid) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return 0;
    FILETIME created{}, ended{}, kernel{}, user{};
    ULONGLONG time = 0;
    if (::GetProcessTimes(process, &created, &ended, &kernel, &user)) {
        time = (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    }
    ::CloseHandle(process);
    return time;
}

// The processes `pid` started. A process keeps the id of its parent after that parent ended,
// and Windows hands ids out again: an older process that names `pid` as its parent was
// started by an earlier holder of the id, not by `pid`.
std::vector<ProcessId> ChildrenOf(ProcessId pid) {
    std::vector<ProcessId> children;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return children;
    const ULONGLONG parentCreated = CreationTime(pid);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == pid &&
            CreationTime(entry.th32ProcessID) >= parentCreated) {
            children.push_back(entry.th32ProcessID);
        }
    }
    ::CloseHandle(snapshot);
    return children;
}

#else

// Whether `pid` is gone for good: ended and reaped by its parent. A zombie still counts as
// there, so this is how a test sees that the starter reaped its child.
bool Reaped(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether `pid` runs: neither reaped nor a zombie.
bool Runs(pid_t pid) {
    if (Reaped(pid)) return false;
    const std::string stat = FileText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) return false;
    const char state = stat[nameEnd + 2];
    return state != 'Z' && state != 'X';
}

bool EndProcess(pid_t pid, int signal) {
    return ::kill(pid, signal) == 0;
}

#endif

// A client on its own connector, as the extension is one.
class Client {
  public:
    Client() {
        if (!connector_.StartServer("127.0.0.1", 0)) throw std::runtime_error("no client server");
    }

    // Sends command `name` with Param {MessageID, `param`...} (`param`: JSON members without
    // braces) to 127.0.0.1:`port` and returns the parsed reply; an empty document when no
    // reply came within `timeout`.
    rapidjson::Document Send(unsigned port, const std::string& name, const std::string& param = "",
                             std::chrono::milliseconds timeout = 20s) {
        const std::string id = std::to_string(++lastId_);
        const std::string text = "{\"JsonCommand\": [{\"Name\": \"" + name +
                                 "\"}, {\"Param\": {\"MessageID\": \"" + id + "\"" +
                                 (param.empty() ? "" : ", " + param) + "}}, {\"Data\": {}}]}";
        return SendText(port, text, id, timeout);
    }

    rapidjson::Document SendText(unsigned port, const std::string& text, const std::string& id,
                                 std::chrono::milliseconds timeout = 20s) {
        ReplyCapture capture;
        const std::string replyName = "JsonNetworkResponse:" + id;
        rapidjson::Document reply;
        if (!connector_.SendCommandSync("127.0.0.1", port, "JsonNetworkCommand", text.data(),
                                        text.size(), &capture, replyName.c_str(),
                                        static_cast<std::uint32_t>(timeout.count()))) {
            return reply;
        }
        reply.Parse<kInputParseFlags>(capture.Text().c_str());
        EXPECT_FALSE(reply.HasParseError()) << capture.Text();
        return reply;
    }

    // A command whose reply is not awaited (CloseOrvalith).
    bool Post(unsigned port, const std::string& name) {
        const std::string text =
            "{\"JsonCommand\": [{\"Name\": \"" + name + "\"}, {\"Param\": {}}, {\"Data\": {}}]}";
        return connector_.SendCommandSync("127.0.0.1", port, "JsonNetworkCommand", text.data(),
                                          text.size(), nullptr, nullptr, 10000);
    }

    // The Param members a StartOrvalith of the extension carries after its Arguments.
    std::string ResponseParam() const {
        return "\"ResponseAddress\": \"127.0.0.1\", \"ResponsePort\": " +
               std::to_string(connector_.GetServerPort());
    }

  private:
    OrvalithNetworkConnector connector_{""};
    std::atomic<unsigned> lastId_{1000};
};

const JsonValue& ParamOf(const JsonValue& reply) {
    return reply["JsonCommand"][1]["Param"];
}

std::string Text(const JsonValue& object, const char* key) {
    if (!object.IsObject() || !object.HasMember(key) || !object[key].IsString()) return "";
    return object[key].GetString();
}

// The reply to `command` has the usual envelope: {"JsonCommand": [{"Name": command},
// {"Param": {... "Success": bool ...}}, {"Data": {}}]}.
::testing::AssertionResult IsReplyTo(const rapidjson::Document& reply, const char* command) {
    if (!reply.IsObject()) return ::testing::AssertionFailure() << "no reply to " << command;
    const JsonValue& list = reply["JsonCommand"];
    if (!list.IsArray() || list.Size() != 3 || Text(list[0], "Name") != command ||
        !list[1].HasMember("Param") || !list[1]["Param"].IsObject() ||
        !list[1]["Param"].HasMember("Success") || !list[1]["Param"]["Success"].IsBool() ||
        !list[2].HasMember("Data") || !list[2]["Data"].IsObject() ||
        !list[2]["Data"].ObjectEmpty()) {
        rapidjson::StringBuffer buffer;
        emulator::JsonWriter writer(buffer);
        reply.Accept(writer);
        return ::testing::AssertionFailure() << "not a reply envelope: " << buffer.GetString();
    }
    return ::testing::AssertionSuccess();
}

// --- the command line ---------------------------------------------------------------------

TEST(StarterCommandLine, TakesItsOptionsInBothSpellings) {
    struct Case {
        std::vector<std::string> arguments;
        unsigned port;
        std::string emulator;
        std::string log;
        long long timeoutMs;
    };
    const Case cases[] = {
        {{}, 0, "", "", 60000},
        {{"--port", "50123"}, 50123, "", "", 60000},
        {{"--port=0"}, 0, "", "", 60000},
        {{"--port", "65535"}, 65535, "", "", 60000},
        {{"--emulator", "/opt/o/orvalith-emulator"}, 0, "/opt/o/orvalith-emulator", "", 60000},
        {{"--emulator=rel/path with blank"}, 0, "rel/path with blank", "", 60000},
        {{"--log", "/tmp/s.log", "--start-timeout", "250"}, 0, "", "/tmp/s.log", 250},
        {{"--start-timeout=86400000", "--port", "7", "--emulator", "e"}, 7, "e", "", 86400000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"OrvalithStarter"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string error;
        const auto line = ParseCommandLine(arguments, &error);
        ASSERT_TRUE(line.has_value()) << error;
        EXPECT_EQ(line->port, c.port);
        EXPECT_EQ(line->emulatorPath, c.emulator);
        EXPECT_EQ(line->logPath, c.log);
        EXPECT_EQ(line->startTimeout.count(), c.timeoutMs);
        EXPECT_FALSE(line->parentPid.has_value());
        EXPECT_FALSE(line->help);
    }
    std::string error;
    EXPECT_EQ(ParseCommandLine({"OrvalithStarter", "--parent-pid", "4242"}, &error)->parentPid,
              4242);
}

TEST(StarterCommandLine, RefusesWhatItCannotFollowAndSaysWhat) {
    struct Case {
        std::vector<std::string> arguments;
        const char* named;  // what the error must mention
    };
    const Case cases[] = {
        {{"--port"}, "--port"},
        {{"--port", "x"}, "x"},
        {{"--port", "65536"}, "65536"},
        {{"--port", "-1"}, "-1"},
        {{"--port", "80a"}, "80a"},
        {{"--port="}, "--port"},
        {{"--emulator"}, "--emulator"},
        {{"--emulator="}, "--emulator"},
        {{"--log"}, "--log"},
        {{"--start-timeout", "0"}, "0"},
        {{"--start-timeout", "86400001"}, "86400001"},
        {{"--start-timeout", "1s"}, "1s"},
        {{"--bogus"}, "--bogus"},
        {{"-n"}, "-n"},
        {{"stray"}, "stray"},
        {{"--help=yes"}, "--help=yes"},
        {{"--max-instances"}, "--max-instances"},
        {{"--max-instances", "0"}, "0"},
        {{"--max-instances", "1001"}, "1001"},
        {{"--allow-flag"}, "--allow-flag"},
        {{"--allow-option", "log"}, "log"},
        {{"--allow-option", "--log=x"}, "--log=x"},
        {{"--allow-option", "--TCP-Notify"}, "--TCP-Notify"},
        {{"--allow-flag=--TCP-Notify-MessageID"}, "--TCP-Notify-MessageID"},
        {{"--parent-pid"}, "--parent-pid"},
        {{"--parent-pid", "0"}, "0"},
        {{"--parent-pid=4294967296"}, "4294967296"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"OrvalithStarter"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string error;
        EXPECT_FALSE(ParseCommandLine(arguments, &error).has_value()) << c.arguments[0];
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

TEST(StarterCommandLine, ExtendsWhatClientsMayPassOnAndBoundsInstances) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<AllowedOption> allowed;
        unsigned maxInstances;
    };
    const Case cases[] = {
        {{}, {{"-n", false}, {"--port", true}}, 8},
        {{"--allow-flag", "--verbose", "--allow-option=--file", "--max-instances", "3"},
         {{"-n", false}, {"--port", true}, {"--verbose", false}, {"--file", true}},
         3},
        // Named again, an option is what it was named last.
        {{"--allow-option", "-n", "--allow-flag", "--port", "--max-instances=1000"},
         {{"-n", true}, {"--port", false}},
         1000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"OrvalithStarter"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string error;
        const auto line = ParseCommandLine(arguments, &error);
        ASSERT_TRUE(line.has_value()) << error;
        EXPECT_EQ(line->allowedOptions, c.allowed);
        EXPECT_EQ(line->maxInstances, c.maxInstances);
    }
}

// --- the words of Arguments ---------------------------------------------------------------

TEST(ArgumentsProblem, PassesOnlyAllowedOptionsWithTheirValues) {
    const std::vector<AllowedOption> allowed = DefaultAllowedOptions();
    struct Case {
        std::vector<std::string> words;
        const char* problem;  // in the message; null: the words may be passed on
    };
    const Case cases[] = {
        {{}, nullptr},
        {{"-n"}, nullptr},
        {{"--port", "5"}, nullptr},
        {{"--port=5", "-n"}, nullptr},
        // The value after an option that takes one is the option's, whatever it looks like: the
        // instance reads it so too.
        {{"--port", "--log"}, nullptr},
        {{"--log", "/tmp/anywhere"}, "the option --log is not one"},
        {{"-n", "--log=/tmp/anywhere"}, "the option --log is not one"},
        {{"--TCP-Notify", "127.0.0.1:1"}, "the option --TCP-Notify is not one"},
        {{"--TCP-Notify-MessageID", "1"}, "the option --TCP-Notify-MessageID is not one"},
        {{"session.orv"}, "the word \"session.orv\" is neither"},
        {{"-n", "x"}, "the word \"x\" is neither"},
        {{""}, "the word \"\" is neither"},
        {{"--port"}, "the option --port needs a value"},
        {{"-n=1"}, "the option -n takes no value"},
    };
    for (const Case& c : cases) {
        const auto problem = ArgumentsProblem(c.words, allowed);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem.has_value()) << *problem;
            continue;
        }
        ASSERT_TRUE(problem.has_value()) << c.problem;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        // A client that named what may not be passed on learns what may.
        if (problem->find("needs a value") == std::string::npos &&
            problem->find("takes no value") == std::string::npos) {
            EXPECT_NE(problem->find("; it passes on -n and --port VALUE"), std::string::npos)
                << *problem;
        }
    }
}

TEST(SplitArguments, BlanksSeparateAndDoubleQuotesGroup) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"-x", {"-x"}},
        {"--port 0 --log l", {"--port", "0", "--log", "l"}},
        {"  lead\tand  trail  ", {"lead", "and", "trail"}},
        {"a\nb\r\nc", {"a", "b", "c"}},
        {R"(--title "two words")", {"--title", "two words"}},
        {R"("C:\Program Files\x" y)", {R"(C:\Program Files\x)", "y"}},
        {R"(pre"fix and"post)", {"prefix andpost"}},
        {R"("" x)", {"", "x"}},
        {R"(x "")", {"x", ""}},
        {R"("a""b")", {"ab"}},
        {R"("unclosed quote  keeps blanks)", {"unclosed quote  keeps blanks"}},
        {"ünï cödé", {"ünï", "cödé"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitArguments(c.text), c.words) << c.text;
}

// The command line of a Windows start: the child's C runtime must split it back into exactly
// the words it was made of, trailing backslashes, empty words and all.
TEST(QuoteCommandLine, SplitsBackIntoTheSameWords) {
    struct Case {
        std::vector<std::string> words;
        const char* line;
    };
    const Case cases[] = {
        {{R"(C:\Program Files\o.exe)"}, R"("C:\Program Files\o.exe")"},
        {{"o.exe", "-n", "--TCP-Notify", "127.0.0.1:5"}, R"("o.exe" -n --TCP-Notify 127.0.0.1:5)"},
        {{"o.exe", "", "two words"}, R"("o.exe" "" "two words")"},
        {{"o.exe", R"(C:\a b\)", R"(C:\ab\)"}, R"("o.exe" "C:\a b\\" C:\ab\)"},
        {{"o.exe", R"(say "hi")", R"(a\"b)"}, R"("o.exe" "say \"hi\"" "a\\\"b")"},
        {{"o.exe", R"(tab\there)", "ünï"}, R"("o.exe" tab\there ünï)"},
        {{"o.exe", "a\tb", "\n"}, "\"o.exe\" \"a\tb\" \"\n\""},
    };
    for (const Case& c : cases) {
        const std::string line = QuoteCommandLine(c.words);
        EXPECT_EQ(line, c.line);
#ifdef _WIN32
        const std::wstring wide = test_support::Wide(line);
        int count = 0;
        wchar_t** split = ::CommandLineToArgvW(wide.c_str(), &count);
        ASSERT_NE(split, nullptr);
        std::vector<std::string> words;
        for (int i = 0; i < count; ++i) words.push_back(test_support::Utf8FromWide(split[i]));
        ::LocalFree(split);
        EXPECT_EQ(words, c.words) << line;
#endif
    }
}

// --- the folder and the port file ---------------------------------------------------------

#ifdef _WIN32

// The shell's Documents folder, wherever it was moved, under any name.
TEST(StarterFolder, IsTheShellsDocumentsFolder) {
    TemporaryFolder temporary;
    const fs::path documents =
        temporary.path() / test_support::PathFromUtf8("Jürgen Müller") / "Documents";
    fs::create_directories(documents);
    test_support::ScopedShellFolder moved(test_support::ScopedShellFolder::Which::Documents,
                                          documents);
    ASSERT_TRUE(moved.Changed()) << "the Documents folder cannot be moved for the test";
    // Neither XDG_DOCUMENTS_DIR nor HOME counts here.
    ScopedEnvironment xdg("XDG_DOCUMENTS_DIR", "C:\\elsewhere");
    const auto folder = StarterFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(fs::equivalent(folder->parent_path(), documents)) << Utf8FromPath(*folder);
    EXPECT_EQ(folder->filename(), "OrvalithStarter");
}

#else

TEST(StarterFolder, IsDocumentsThenHomeDocuments) {
    struct Case {
        const char* documents;
        const char* home;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {"/d/docs", "/h", fs::path("/d/docs/OrvalithStarter")},
        {"/d/docs", nullptr, fs::path("/d/docs/OrvalithStarter")},
        {"", "/h", fs::path("/h/Documents/OrvalithStarter")},
        {nullptr, "/h", fs::path("/h/Documents/OrvalithStarter")},
        {"", "", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnvironment documents("XDG_DOCUMENTS_DIR", c.documents);
        ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(StarterFolder(), c.folder)
            << (c.documents ? c.documents : "unset") << " / " << (c.home ? c.home : "unset");
    }
}

#endif

TEST(StarterPortFile, CreatesTheFolderAndReplacesAnOlderFileWhole) {
    TemporaryFolder temporary;
    // A name outside ASCII: on Windows the file must be opened by its wide path.
    const fs::path folder =
        temporary.path() / test_support::PathFromUtf8("Jürgen Müller") / "b" / "OrvalithStarter";
    const Status first = WritePortFile(folder, kPortFileName, 65535);
    ASSERT_TRUE(first.ok()) << first.message();
    EXPECT_EQ(FileText(folder / kPortFileName), "65535\n");

    // A shorter port over a longer one, and over a file with more lines: nothing old remains.
    std::ofstream(folder / kPortFileName, std::ios::trunc) << "12345\nold second line\n";
    const Status second = WritePortFile(folder, kPortFileName, 80);
    ASSERT_TRUE(second.ok()) << second.message();
    EXPECT_EQ(FileText(folder / kPortFileName), "80\n");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{kPortFileName}) << "something was left aside";
}

TEST(StarterPortFile, SaysWhyItCannotBeWritten) {
    TemporaryFolder temporary;
    const fs::path file = temporary.WriteFile("plain", "x");
    const Status notAFolder = WritePortFile(file / "OrvalithStarter", kPortFileName, 1);
    EXPECT_FALSE(notAFolder.ok());
    EXPECT_NE(notAFolder.message().find(Utf8FromPath(file)), std::string::npos)
        << notAFolder.message();

#ifndef _WIN32
    // A folder we may not write to (root may write anywhere: then there is nothing to see).
    // Windows keeps such rights in access control lists, which the C runtime cannot set.
    const fs::path locked = temporary.path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(locked.c_str(), W_OK) != 0) {
        const Status denied = WritePortFile(locked, kPortFileName, 1);
        EXPECT_FALSE(denied.ok());
        EXPECT_NE(denied.message().find(locked.string()), std::string::npos) << denied.message();
    }
    fs::permissions(locked, fs::perms::owner_all);
#endif
}

TEST(StarterPortFile, NeverWritesThroughALinkPlantedInItsFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "links need a privilege on Windows; the file is created with CREATE_NEW there";
#else
    TemporaryFolder temporary;
    const fs::path precious = temporary.WriteFile("precious.txt", "keep me\n");
    const fs::path folder = temporary.path() / "OrvalithStarter";
    fs::create_directories(folder);
    // The name the file was once written aside under (it held our process id), and the file's
    // own name.
    const std::string aside =
        std::string(kPortFileName) + "." + std::to_string(::getpid()) + ".tmp";
    fs::create_symlink(precious, folder / aside);
    fs::create_symlink(precious, folder / kPortFileName);

    const Status written = WritePortFile(folder, kPortFileName, 4321);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(FileText(precious), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(folder / kPortFileName));
    EXPECT_EQ(FileText(folder / kPortFileName), "4321\n");
    // Only its user may read it; the link planted aside is left alone.
    EXPECT_EQ(fs::status(folder / kPortFileName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_symlink(folder / aside));
#endif
}

// --- can the executable be run ------------------------------------------------------------

#ifdef _WIN32

// CreateProcess runs Windows programs only, whatever the file is called.
TEST(ExecutableProblem, NamesThePathAndWhatIsWrongWithIt) {
    TemporaryFolder temporary;
    const fs::path plain = temporary.WriteFile("plain.txt", "x");
    const fs::path script = temporary.WriteFile("run.cmd", "@echo off\r\n");
    const fs::path renamed = temporary.WriteFile("text.exe", "MZ but not a program");
    const fs::path copy = temporary.path() / test_support::PathFromUtf8("ünï cödé.exe");
    fs::copy_file(test_support::PathFromUtf8(ORVALITH_EMULATOR_PATH), copy);

    struct Case {
        fs::path path;
        const char* problem;  // empty: none
    };
    const Case cases[] = {
        {test_support::PathFromUtf8(ORVALITH_EMULATOR_PATH), ""},
        {copy, ""},
        {temporary.path() / "missing.exe", "does not exist"},
        {plain / "below a file", "does not exist"},
        {temporary.path(), "is not a file"},
        {plain, "is not executable"},
        {script, "is not executable"},
        {renamed, "is not executable"},
    };
    for (const Case& c : cases) {
        const auto problem = ExecutableProblem(c.path);
        if (*c.problem == '\0') {
            EXPECT_FALSE(problem.has_value()) << Utf8FromPath(c.path) << ": " << *problem;
            continue;
        }
        ASSERT_TRUE(problem.has_value()) << Utf8FromPath(c.path);
        EXPECT_NE(problem->find(Utf8FromPath(c.path)), std::string::npos) << *problem;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
}

#else

TEST(ExecutableProblem, NamesThePathAndWhatIsWrongWithIt) {
    TemporaryFolder temporary;
    const fs::path script = temporary.WriteFile("run.sh", "#!/bin/sh\n", fs::perms::owner_all);
    const fs::path plain = temporary.WriteFile("plain.txt", "x");
    const fs::path link = temporary.path() / "link";
    fs::create_symlink(script, link);
    const fs::path dangling = temporary.path() / "dangling";
    fs::create_symlink(temporary.path() / "gone", dangling);

    struct Case {
        fs::path path;
        const char* problem;  // empty: none
    };
    const Case cases[] = {
        {script, ""},
        {link, ""},
        {temporary.path() / "missing", "does not exist"},
        {dangling, "does not exist"},
        {plain / "below a file", "does not exist"},
        {temporary.path(), "is not a file"},
        {"/dev/null", "is not a file"},
    };
    for (const Case& c : cases) {
        const auto problem = ExecutableProblem(c.path);
        if (*c.problem == '\0') {
            EXPECT_FALSE(problem.has_value()) << c.path << ": " << *problem;
            continue;
        }
        ASSERT_TRUE(problem.has_value()) << c.path;
        EXPECT_NE(problem->find(c.path.string()), std::string::npos) << *problem;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
    if (::access(plain.c_str(), X_OK) != 0) {  // root may run anything with an x bit only
        const auto problem = ExecutableProblem(plain);
        ASSERT_TRUE(problem.has_value());
        EXPECT_NE(problem->find("is not executable"), std::string::npos) << *problem;
    }
}

#endif

// --- the program --------------------------------------------------------------------------

int PortInLine(const std::string& line) {
    return ListeningPort(line, "OrvalithStarter");
}

#ifdef _WIN32
// How the tests end a process of theirs, and how the starter then describes that end.
constexpr UINT kEndSoftly = 15;
constexpr UINT kEndHard = 9;
constexpr const char* kEndedHard = "exit status 9";
#else
constexpr int kEndSoftly = SIGTERM;
constexpr int kEndHard = SIGKILL;
constexpr const char* kEndedHard = "signal 9";
#endif

// Whether the starter could run `path` by its permissions alone (POSIX: an x bit; root may
// run anything that has one). Windows has no such bit: a text file is never a program.
bool MayRun(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    return ::access(path.c_str(), X_OK) == 0;
#endif
}

// The real OrvalithStarter with its folders in a temporary folder: Documents (through
// XDG_DOCUMENTS_DIR), program data (where the instances it starts leave their port file) and
// a home. Instances started through it are ended when the test ends, whatever happened.
//
// On Windows the shell names Documents and ProgramData, so the test points the shell's folders
// at its own for its duration (in the registry, put back afterwards); Documents then has a name
// outside ASCII and must exist, as the shell names no missing folder.
class StarterProgram : public ::testing::Test {
  protected:
#ifdef _WIN32
    void SetUp() override {
        using test_support::ScopedShellFolder;
        fs::create_directories(Documents());
        fs::create_directories(temporary_.path() / "programdata");
        documentsFolder_ =
            std::make_unique<ScopedShellFolder>(ScopedShellFolder::Which::Documents, Documents());
        ASSERT_TRUE(documentsFolder_->Changed()) << "the Documents folder cannot be moved";
        // Without the right to move it, instances leave their port file in the real one.
        programDataFolder_ = std::make_unique<ScopedShellFolder>(
            ScopedShellFolder::Which::ProgramData, temporary_.path() / "programdata");
    }
#endif

    void TearDown() override {
        for (ProcessId pid : instances_) {
            if (Runs(pid)) EndProcess(pid, kEndHard);
        }
    }

#ifdef _WIN32
    fs::path Documents() const {
        return temporary_.path() / test_support::PathFromUtf8("Jürgen Müller") / "Documents";
    }
#else
    fs::path Documents() const {
        return temporary_.path() / "documents" / "not yet there";
    }
#endif
    fs::path StarterFolderPath() const {
        return Documents() / "OrvalithStarter";
    }

    // A path where nothing is.
    std::string Missing() const {
#ifdef _WIN32
        return Utf8FromPath(temporary_.path() / "nonexistent");
#else
        return "/nonexistent";
#endif
    }

    std::map<std::string, const char*> Environment() {
#ifdef _WIN32
        // The POSIX way to name Documents, which must have no say here.
        documents_ = Utf8FromPath(temporary_.path() / "not documents");
#else
        documents_ = Documents().string();
#endif
        programData_ = (temporary_.path() / "programdata").string();
        home_ = (temporary_.path() / "home").string();
        return {{"XDG_DOCUMENTS_DIR", documents_.c_str()},
                {"PROGRAMDATA", programData_.c_str()},
                {"HOME", home_.c_str()}};
    }

    // Starts the program and waits for its line; its port, or -1.
    int Launch(const std::vector<std::string>& arguments) {
        process_ = std::make_unique<ChildProcess>(ORVALITH_STARTER_PATH, arguments, Environment());
        port_ = PortInLine(process_->FirstLine(20s));
        return port_;
    }

    unsigned Port() const {
        return static_cast<unsigned>(port_);
    }

    rapidjson::Document StartOrvalith(const std::optional<std::string>& arguments,
                                      std::chrono::milliseconds timeout = 20s) {
        std::string param = client_.ResponseParam();
        if (arguments) param = "\"Arguments\": " + *arguments + ", " + param;
        // The extension puts Arguments first and MessageID after it; the order must not matter.
        return client_.Send(Port(), "StartOrvalith", param, timeout);
    }

    // GetEmulatorInfo of the instance at `port`; remembers its pid for the clean-up.
    rapidjson::Document Info(int port) {
        rapidjson::Document info = client_.Send(static_cast<unsigned>(port), "GetEmulatorInfo");
        if (IsReplyTo(info, "GetEmulatorInfo")) {
            instances_.insert(static_cast<ProcessId>(ParamOf(info)["Pid"].GetInt64()));
        }
        return info;
    }

    // A program that stands in for the application: with --hang as its first argument it leaves
    // its pid in <program>.pid and never reports; otherwise it runs the emulator with its own
    // arguments. A shell script on POSIX; a copy of starter_stand_in.exe on Windows.
    fs::path StandIn() {
#ifdef _WIN32
        const fs::path copy = temporary_.path() / "stand-in.exe";
        fs::copy_file(test_support::PathFromUtf8(STARTER_STAND_IN_PATH), copy);
        return copy;
#else
        return temporary_.WriteFile("stand-in.sh",
                                    "#!/bin/sh\n"
                                    "if [ \"$1\" = --hang ]; then\n"
                                    "  echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
                                    "  exec sleep 600\n"
                                    "fi\n"
                                    "exec '" ORVALITH_EMULATOR_PATH "' \"$@\"\n",
                                    fs::perms::owner_all);
#endif
    }

    // The pid of the hanging stand-in, once it wrote it; -1 when it did not within the bound.
    long long HangingPid(const fs::path& standIn) {
        const fs::path file = PathFromUtf8(Utf8FromPath(standIn) + ".pid");
        // Read until it holds a pid: under Wine a read just as the file is renamed into place
        // has been seen to come back empty (and a pid of 0 left the stand-in running, holding
        // the test run's output open).
        long long pid = 0;
        if (!WaitUntil(
                [&] {
                    std::error_code error;
                    if (!fs::exists(file, error)) return false;
                    pid = std::atoll(FileText(file).c_str());
                    return pid > 0;
                },
                20s)) {
            return -1;
        }
        instances_.insert(static_cast<ProcessId>(pid));
        return pid;
    }

    TemporaryFolder temporary_;
    std::string documents_;
    std::string programData_;
    std::string home_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = -1;
    Client client_;
    std::set<ProcessId> instances_;
#ifdef _WIN32
    std::unique_ptr<test_support::ScopedShellFolder> documentsFolder_;
    std::unique_ptr<test_support::ScopedShellFolder> programDataFolder_;
#endif
};

TEST_F(StarterProgram, AnnouncesItsPortOnStandardOutputAndInThePortFile) {
    ASSERT_GT(Launch({}), 0);
    EXPECT_EQ(FileText(StarterFolderPath() / kPortFileName), std::to_string(port_) + "\n");

#ifdef _WIN32
    EXPECT_FALSE(fs::exists(PathFromUtf8(documents_))) << "XDG_DOCUMENTS_DIR was followed";
#endif

    // The port file outlives the program: it is only ever replaced.
    ASSERT_TRUE(EndProcess(process_->pid(), kEndSoftly));
    ASSERT_TRUE(process_->Exit(20s).has_value());
    EXPECT_EQ(FileText(StarterFolderPath() / kPortFileName), std::to_string(port_) + "\n");
}

TEST_F(StarterProgram, FindsDocumentsUnderHomeWhenXdgDocumentsDirIsEmpty) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no HOME fallback: the shell always names Documents (and "
                    "AnnouncesItsPortOnStandardOutputAndInThePortFile shows XDG_DOCUMENTS_DIR "
                    "is not followed there)";
#endif
    auto environment = Environment();
    environment["XDG_DOCUMENTS_DIR"] = "";
    ChildProcess program(ORVALITH_STARTER_PATH, {}, environment);
    const int port = PortInLine(program.FirstLine(20s));
    ASSERT_GT(port, 0);
    EXPECT_EQ(FileText(fs::path(home_) / "Documents" / "OrvalithStarter" / kPortFileName),
              std::to_string(port) + "\n");
}

TEST_F(StarterProgram, ChecksTheExecutableItWouldStart) {
    const fs::path plain = temporary_.WriteFile("plain.txt", "x");
    struct Case {
        std::vector<std::string> arguments;
        bool success;
        std::string named;  // the path the error must name
    };
    const Case cases[] = {
        {{}, true, ""},  // orvalith-emulator beside the program
        {{"--emulator", ORVALITH_EMULATOR_PATH}, true, ""},
        {{"--emulator", Missing()}, false, Missing()},
        {{"--emulator", Utf8FromPath(temporary_.path())}, false, Utf8FromPath(temporary_.path())},
        {{"--emulator", Utf8FromPath(plain)}, MayRun(plain), Utf8FromPath(plain)},
    };
    for (const Case& c : cases) {
        ASSERT_GT(Launch(c.arguments), 0);
        const auto reply = client_.Send(Port(), "CheckOrvalithStartup");
        ASSERT_TRUE(IsReplyTo(reply, "CheckOrvalithStartup"));
        const JsonValue& param = ParamOf(reply);
        EXPECT_EQ(param["Success"].GetBool(), c.success) << c.named;
        if (c.success) {
            EXPECT_FALSE(param.HasMember("Error")) << Text(param, "Error");
        } else {
            EXPECT_NE(Text(param, "Error").find(c.named), std::string::npos)
                << Text(param, "Error");
        }
    }
}

TEST_F(StarterProgram, StartsAnInstanceWithTheGivenWordsAndTheNotifyOptions) {
    ASSERT_GT(Launch({"--allow-option", "--x", "--allow-option=--title", "--allow-flag", "-y",
                      "--allow-option", "--path"}),
              0);
    struct Case {
        std::optional<std::string> arguments;  // the JSON value, or no Arguments at all
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {R"("")", {}},
        {"null", {}},
        {R"("--x 1")", {"--x", "1"}},
        {R"("-n --port 0")", {"-n", "--port", "0"}},
        {R"("  --title \"two words\"\t-y  ")", {"--title", "two words", "-y"}},
        // Backslashes before a closing quote, and an empty word, reach the instance as they
        // were split (Windows quotes the words into one command line).
        {R"("--path \"C:\\two words\\\" --x x\\y --title \"\"")",
         {"--path", R"(C:\two words\)", "--x", R"(x\y)", "--title", ""}},
    };
    std::set<std::string> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.value_or("no Arguments"));
        const auto reply = StartOrvalith(c.arguments);
        ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
        const JsonValue& param = ParamOf(reply);
        ASSERT_TRUE(param["Success"].GetBool()) << Text(param, "ErrorMessage");
        EXPECT_EQ(Text(param, "Address"), "127.0.0.1");
        ASSERT_TRUE(param.HasMember("Port") && param["Port"].IsInt());
        const int port = param["Port"].GetInt();

        // The client now talks to the instance itself.
        const auto info = Info(port);
        ASSERT_TRUE(IsReplyTo(info, "GetEmulatorInfo"));
        const JsonValue& infoParam = ParamOf(info);
        EXPECT_EQ(infoParam["Port"].GetInt(), port);
        std::vector<std::string> seen;
        for (const JsonValue& word : infoParam["Arguments"].GetArray()) {
            seen.push_back(word.GetString());
        }
        const std::size_t n = c.words.size();
        ASSERT_EQ(seen.size(), 1 + n + 5);
        EXPECT_TRUE(fs::equivalent(seen[0], ORVALITH_EMULATOR_PATH)) << seen[0];
        EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.begin() + 1 + n), c.words);
        EXPECT_EQ(seen[1 + n], "-n");
        EXPECT_EQ(seen[2 + n], "--TCP-Notify");
        EXPECT_EQ(seen[3 + n], "127.0.0.1:" + std::to_string(port_));
        EXPECT_EQ(seen[4 + n], "--TCP-Notify-MessageID");
        const std::string& id = seen[5 + n];
        // 128 random bits: nobody reading the command line can have guessed it before.
        EXPECT_EQ(id.size(), 32u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " given twice";

        // The instance runs on after the answer, until it is closed; then the starter, its
        // parent, reaps it.
        const auto pid = static_cast<ProcessId>(infoParam["Pid"].GetInt64());
        EXPECT_TRUE(Runs(pid));
        ASSERT_TRUE(client_.Post(static_cast<unsigned>(port), "CloseOrvalith"));
        EXPECT_TRUE(WaitUntil([pid] { return Reaped(pid); }, 20s)) << "left a zombie: " << pid;
    }
}

TEST_F(StarterProgram, RefusesStartsThatCannotWork) {
    const fs::path plain = temporary_.WriteFile("plain.txt", "x");
    struct Case {
        std::vector<std::string> starterArguments;
        std::optional<std::string> arguments;
        std::string expected;  // in the ErrorMessage
    };
    const Case cases[] = {
        {{}, R"("--port notanumber")", "exit status 2"},
        {{"--emulator", Missing()}, std::nullopt, Missing() + " does not exist"},
        {{"--emulator", Utf8FromPath(temporary_.path())}, std::nullopt, "is not a file"},
        {{}, "42", "Arguments must be text"},
        {{}, R"(["--x"])", "Arguments must be text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.value_or("no Arguments"));
        ASSERT_GT(Launch(c.starterArguments), 0);
        // Far below the start time-out of 60 s: an instance that is gone is not waited for.
        const auto reply = StartOrvalith(c.arguments, 15s);
        ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
        const JsonValue& param = ParamOf(reply);
        EXPECT_FALSE(param["Success"].GetBool());
        EXPECT_NE(Text(param, "ErrorMessage").find(c.expected), std::string::npos)
            << Text(param, "ErrorMessage");
        EXPECT_FALSE(param.HasMember("Port"));
        EXPECT_FALSE(param.HasMember("Address"));
    }
    if (!MayRun(plain)) {
        ASSERT_GT(Launch({"--emulator", Utf8FromPath(plain)}), 0);
        const auto reply = StartOrvalith(std::nullopt, 15s);
        ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
        EXPECT_NE(Text(ParamOf(reply), "ErrorMessage").find("is not executable"), std::string::npos)
            << Text(ParamOf(reply), "ErrorMessage");
    }
}

TEST_F(StarterProgram, GivesUpOnAnInstanceThatNeverReportsAndReapsItLater) {
    const fs::path standIn = StandIn();
    ASSERT_GT(Launch({"--emulator", standIn.string(), "--start-timeout", "300", "--allow-flag",
                      "--hang"}),
              0);
    const auto reply = StartOrvalith(R"("--hang")");
    ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
    const JsonValue& param = ParamOf(reply);
    EXPECT_FALSE(param["Success"].GetBool());
    EXPECT_NE(Text(param, "ErrorMessage").find("within 300 ms"), std::string::npos)
        << Text(param, "ErrorMessage");
    EXPECT_FALSE(param.HasMember("Port"));

    // The instance is left alone; when it ends at last, it is reaped all the same.
    const auto pid = static_cast<ProcessId>(HangingPid(standIn));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Runs(pid));
    ASSERT_TRUE(EndProcess(pid, kEndSoftly));
    EXPECT_TRUE(WaitUntil([pid] { return Reaped(pid); }, 20s)) << "left a zombie: " << pid;

    // And the starter still serves.
    EXPECT_TRUE(IsReplyTo(client_.Send(Port(), "CheckOrvalithStartup"), "CheckOrvalithStartup"));
}

TEST_F(StarterProgram, RunsStartsSideBySide) {
    const fs::path standIn = StandIn();
    ASSERT_GT(
        Launch({"--emulator", standIn.string(), "--allow-flag", "--hang", "--allow-option", "--x"}),
        0);

    // A start that waits for an instance that does not report...
    auto hanging = std::async(std::launch::async, [&] { return StartOrvalith(R"("--hang")"); });
    const auto hangingPid = static_cast<ProcessId>(HangingPid(standIn));
    ASSERT_GT(hangingPid, 0);

    // ... holds up neither other starts, even two at once, nor other commands.
    auto first = std::async(std::launch::async, [&] { return StartOrvalith(R"("--x first")"); });
    auto second = std::async(std::launch::async, [&] { return StartOrvalith(R"("--x second")"); });
    const auto check = client_.Send(Port(), "CheckOrvalithStartup");
    ASSERT_TRUE(IsReplyTo(check, "CheckOrvalithStartup"));
    EXPECT_TRUE(ParamOf(check)["Success"].GetBool());
    std::map<std::string, int> portOf;
    for (auto* start : {&first, &second}) {
        const auto reply = start->get();
        ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
        ASSERT_TRUE(ParamOf(reply)["Success"].GetBool()) << Text(ParamOf(reply), "ErrorMessage");
        const int port = ParamOf(reply)["Port"].GetInt();
        const auto info = Info(port);
        ASSERT_TRUE(IsReplyTo(info, "GetEmulatorInfo"));
        // Each answer names the instance started for it, not the other one.
        portOf[ParamOf(info)["Arguments"][2].GetString()] = port;
    }
    EXPECT_EQ(portOf.size(), 2u);
    EXPECT_TRUE(portOf.count("first") && portOf.count("second"));
    EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout) << "the hanging start ended";

    // The waiting start ends as soon as its instance does, with how it ended.
    ASSERT_TRUE(EndProcess(hangingPid, kEndHard));
    const auto reply = hanging.get();
    ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
    EXPECT_FALSE(ParamOf(reply)["Success"].GetBool());
    EXPECT_NE(Text(ParamOf(reply), "ErrorMessage").find(kEndedHard), std::string::npos)
        << Text(ParamOf(reply), "ErrorMessage");
    EXPECT_TRUE(WaitUntil([hangingPid] { return Reaped(hangingPid); }, 20s));

    for (const auto& [word, port] : portOf) {
        EXPECT_TRUE(client_.Post(static_cast<unsigned>(port), "CloseOrvalith")) << word;
    }
}

TEST_F(StarterProgram, RunsNoMoreInstancesAtOnceThanItsLimit) {
    ASSERT_GT(Launch({"--max-instances", "2"}), 0);
    std::vector<int> ports;
    for (int i = 0; i < 2; ++i) {
        const auto reply = StartOrvalith(std::nullopt);
        ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
        ASSERT_TRUE(ParamOf(reply)["Success"].GetBool()) << Text(ParamOf(reply), "ErrorMessage");
        ports.push_back(ParamOf(reply)["Port"].GetInt());
        ASSERT_TRUE(IsReplyTo(Info(ports.back()), "GetEmulatorInfo"));
    }
    const auto refused = StartOrvalith(std::nullopt);
    ASSERT_TRUE(IsReplyTo(refused, "StartOrvalith"));
    EXPECT_FALSE(ParamOf(refused)["Success"].GetBool());
    EXPECT_NE(Text(ParamOf(refused), "ErrorMessage")
                  .find("2 instances started by this starter "
                        "are running"),
              std::string::npos)
        << Text(ParamOf(refused), "ErrorMessage");
    EXPECT_FALSE(ParamOf(refused).HasMember("Port"));

    // An instance that ended makes room again, once the starter has reaped it.
    const auto pid = static_cast<ProcessId>(ParamOf(Info(ports[0]))["Pid"].GetInt64());
    ASSERT_TRUE(client_.Post(static_cast<unsigned>(ports[0]), "CloseOrvalith"));
    ASSERT_TRUE(WaitUntil([pid] { return Reaped(pid); }, 20s)) << "left a zombie: " << pid;
    const auto again = StartOrvalith(std::nullopt);
    ASSERT_TRUE(IsReplyTo(again, "StartOrvalith"));
    ASSERT_TRUE(ParamOf(again)["Success"].GetBool()) << Text(ParamOf(again), "ErrorMessage");
    ASSERT_TRUE(IsReplyTo(Info(ParamOf(again)["Port"].GetInt()), "GetEmulatorInfo"));
}

TEST_F(StarterProgram, AnswersOtherCommandsAndSurvivesBadOnes) {
    ASSERT_GT(Launch({}), 0);
    const auto unknown = client_.Send(Port(), "Frobnicate");
    ASSERT_TRUE(IsReplyTo(unknown, "Frobnicate"));
    EXPECT_FALSE(ParamOf(unknown)["Success"].GetBool());
    EXPECT_EQ(Text(ParamOf(unknown), "ErrorMessage"), "Unknown command Frobnicate");

    // A numeric MessageID is answered under its decimal text, as the emulator does.
    const auto numeric = client_.SendText(
        Port(),
        R"({"JsonCommand": [{"Name": "CheckOrvalithStartup"}, {"Param": {"MessageID": 77}}, )"
        R"({"Data": {}}]})",
        "77");
    EXPECT_TRUE(IsReplyTo(numeric, "CheckOrvalithStartup"));

    // What cannot be answered is dropped, and the starter serves on.
    const char* unanswerable[] = {
        "not json",
        "[]",
        R"({"JsonCommand": [{"Name": "StartOrvalith"}, {"Param": {}}, {"Data": {}}]})",
        R"({"JsonCommand": [{"Name": "CheckOrvalithStartup"}, {"Param": 5}, {"Data": {}}]})",
    };
    for (const char* text : unanswerable) {
        EXPECT_FALSE(client_.SendText(Port(), text, "1", 300ms).IsObject()) << text;
    }
    // Arguments that are not Unicode text (a lone surrogate escape) are refused, and nothing
    // is started with them.
    const auto surrogate = client_.SendText(
        Port(),
        R"({"JsonCommand": [{"Name": "StartOrvalith"}, {"Param": {"MessageID": "78", )"
        R"("Arguments": "--x caf\udce9"}}, {"Data": {}}]})",
        "78");
    ASSERT_TRUE(IsReplyTo(surrogate, "StartOrvalith"));
    EXPECT_FALSE(ParamOf(surrogate)["Success"].GetBool());
    EXPECT_NE(Text(ParamOf(surrogate), "ErrorMessage").find("lone surrogate \\udce9"),
              std::string::npos)
        << Text(ParamOf(surrogate), "ErrorMessage");
    const auto check = client_.Send(Port(), "CheckOrvalithStartup");
    ASSERT_TRUE(IsReplyTo(check, "CheckOrvalithStartup"));
    EXPECT_TRUE(ParamOf(check)["Success"].GetBool());
#ifdef _WIN32
    // Neither that StartOrvalith nor one without a MessageID started anything: the starter has
    // no child.
    EXPECT_EQ(ChildrenOf(process_->pid()), std::vector<ProcessId>{});
#else
    // Neither that StartOrvalith nor one without a MessageID started anything: an instance
    // would have left its port file by now, as it does before it reports.
    EXPECT_FALSE(fs::exists(fs::path(programData_) / "orvalith" / "LastOrvalithPort.ini"));
#endif
}

// Whether 127.0.0.1:`port` can be listened on (by us, now).
bool PortIsFree(unsigned port) {
#ifdef _WIN32
    // Without SO_REUSEADDR: on Windows it would let us bind beside a listener.
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) return false;
    const auto close = [](SOCKET s) { ::closesocket(s); };
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const auto close = [](int s) { ::close(s); };
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                      ::listen(fd, 1) == 0;
    close(fd);
    return free;
}

TEST_F(StarterProgram, EndsCleanlyOnSigtermLeavingItsInstancesRunning) {
    ASSERT_GT(Launch({}), 0);
    const auto reply = StartOrvalith(std::nullopt);
    ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
    ASSERT_TRUE(ParamOf(reply)["Success"].GetBool()) << Text(ParamOf(reply), "ErrorMessage");
    const int instancePort = ParamOf(reply)["Port"].GetInt();
    ASSERT_TRUE(IsReplyTo(Info(instancePort), "GetEmulatorInfo"));

    ASSERT_TRUE(EndProcess(process_->pid(), kEndSoftly));
    const auto status = process_->Exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
#ifndef _WIN32
    // On Windows the process was terminated: its exit code is the one the test chose.
    EXPECT_EQ(ExitCodeOf(*status), 0);
#endif

    // The instance serves on, and it took nothing of the starter's with it: the starter's
    // port is free again although the instance still runs.
    EXPECT_TRUE(IsReplyTo(Info(instancePort), "GetEmulatorInfo"));
    EXPECT_TRUE(PortIsFree(Port())) << "the instance holds the starter's listening socket";
    EXPECT_TRUE(client_.Post(static_cast<unsigned>(instancePort), "CloseOrvalith"));
}

TEST_F(StarterProgram, EndsWithStatusZeroOnSigint) {
#ifdef _WIN32
    // The starter ends on Ctrl-C and Ctrl-Break (SIGINT, SIGBREAK), but Windows delivers them
    // only to a whole console process group: the starter runs in the test's own, and under Wine
    // with its output on a pipe there is no console, so GenerateConsoleCtrlEvent is refused.
    GTEST_SKIP() << "no console process group of the starter's own to send a Ctrl-C to";
#else
    ASSERT_GT(Launch({}), 0);
    ASSERT_EQ(::kill(process_->pid(), SIGINT), 0);
    const auto status = process_->Exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGINT";
    EXPECT_EQ(ExitCodeOf(*status), 0);
#endif
}

TEST_F(StarterProgram, RefusesToRunWhereItCannotServe) {
    ASSERT_GT(Launch({}), 0);
    const std::string taken = std::to_string(port_);
    const std::string plainText = Utf8FromPath(temporary_.WriteFile("plain.txt", "x"));
    struct Case {
        std::vector<std::string> arguments;
        const char* documents;  // XDG_DOCUMENTS_DIR; null: the test's folder
        int status;
    };
    const Case cases[] = {
        {{"--port", "notanumber"}, nullptr, 2},
        {{"--bogus"}, nullptr, 2},
        {{"--port", taken}, nullptr, 1},
        {{}, plainText.c_str(), 1},  // the port file's folder would be below a file
    };
    for (const Case& c : cases) {
        auto environment = Environment();
#ifdef _WIN32
        std::optional<test_support::ScopedShellFolder> documents;
        if (c.documents != nullptr) {
            documents.emplace(test_support::ScopedShellFolder::Which::Documents,
                              PathFromUtf8(c.documents));
        }
#else
        if (c.documents != nullptr) environment["XDG_DOCUMENTS_DIR"] = c.documents;
#endif
        ChildProcess program(ORVALITH_STARTER_PATH, c.arguments, environment);
        const auto status = program.Exit(20s);
        ASSERT_TRUE(status.has_value()) << (c.arguments.empty() ? "" : c.arguments[0]);
        EXPECT_EQ(ExitCodeOf(*status), c.status) << (c.arguments.empty() ? "" : c.arguments[0]);
    }
}

}  // namespace
}  // namespace starter
