// OrvalithStarter, the launcher service: its command line, its folder and port file, the
// splitting of Arguments, and the program itself over loopback, starting the real emulator:
// CheckOrvalithStartup, StartOrvalith and what a client then finds, starts that fail or hang,
// starts side by side, and how the program ends.
#include "starter.h"

#include "json.h"
#include "test_support.h"

#include "orvalith/OrvalithNetworkConnector.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace starter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using emulator::JsonValue;
using emulator::kInputParseFlags;
using orvalith::MessageOrigin;
using orvalith::OrvalithNetworkConnector;
using test_support::ChildProcess;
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
        EXPECT_FALSE(line->help);
    }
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
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"OrvalithStarter"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string error;
        EXPECT_FALSE(ParseCommandLine(arguments, &error).has_value()) << c.arguments[0];
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

// --- the words of Arguments ---------------------------------------------------------------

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

// --- the folder and the port file ---------------------------------------------------------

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

TEST(StarterPortFile, CreatesTheFolderAndReplacesAnOlderFileWhole) {
    TemporaryFolder temporary;
    const fs::path folder = temporary.path() / "a" / "b" / "OrvalithStarter";
    std::string error;
    ASSERT_TRUE(WritePortFile(folder, 65535, &error)) << error;
    EXPECT_EQ(FileText(folder / kPortFileName), "65535\n");

    // A shorter port over a longer one, and over a file with more lines: nothing old remains.
    std::ofstream(folder / kPortFileName, std::ios::trunc) << "12345\nold second line\n";
    ASSERT_TRUE(WritePortFile(folder, 80, &error)) << error;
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
    std::string error;
    EXPECT_FALSE(WritePortFile(file / "OrvalithStarter", 1, &error));
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;

    // A folder we may not write to (root may write anywhere: then there is nothing to see).
    const fs::path locked = temporary.path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(locked.c_str(), W_OK) != 0) {
        error.clear();
        EXPECT_FALSE(WritePortFile(locked, 1, &error));
        EXPECT_NE(error.find(locked.string()), std::string::npos) << error;
    }
    fs::permissions(locked, fs::perms::owner_all);
}

// --- can the executable be run ------------------------------------------------------------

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

// --- the program --------------------------------------------------------------------------

int PortInLine(const std::string& line) {
    return ListeningPort(line, "OrvalithStarter");
}

// The real OrvalithStarter with its folders in a temporary folder: Documents (through
// XDG_DOCUMENTS_DIR), program data (where the instances it starts leave their port file) and
// a home. Instances started through it are ended when the test ends, whatever happened.
class StarterProgram : public ::testing::Test {
  protected:
    void TearDown() override {
        for (pid_t pid : instances_) {
            if (Runs(pid)) ::kill(pid, SIGKILL);
        }
    }

    fs::path Documents() const { return temporary_.path() / "documents" / "not yet there"; }
    fs::path StarterFolderPath() const { return Documents() / "OrvalithStarter"; }

    std::map<std::string, const char*> Environment() {
        documents_ = Documents().string();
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

    unsigned Port() const { return static_cast<unsigned>(port_); }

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
            instances_.insert(static_cast<pid_t>(ParamOf(info)["Pid"].GetInt64()));
        }
        return info;
    }

    // A script that stands in for the application: with --hang as its first argument it leaves
    // its pid in <script>.pid and never reports; otherwise it runs the emulator with its own
    // arguments.
    fs::path StandIn() {
        return temporary_.WriteFile("stand-in.sh",
                                    "#!/bin/sh\n"
                                    "if [ \"$1\" = --hang ]; then\n"
                                    "  echo $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\n"
                                    "  exec sleep 600\n"
                                    "fi\n"
                                    "exec '" ORVALITH_EMULATOR_PATH "' \"$@\"\n",
                                    fs::perms::owner_all);
    }

    // The pid of the hanging stand-in, once it wrote it; -1 when it did not within the bound.
    pid_t HangingPid(const fs::path& standIn) {
        const fs::path file = standIn.string() + ".pid";
        if (!WaitUntil([&] { return fs::exists(file); }, 20s)) return -1;
        const pid_t pid = static_cast<pid_t>(std::atoi(FileText(file).c_str()));
        if (pid > 0) instances_.insert(pid);
        return pid;
    }

    TemporaryFolder temporary_;
    std::string documents_;
    std::string programData_;
    std::string home_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = -1;
    Client client_;
    std::set<pid_t> instances_;
};

TEST_F(StarterProgram, AnnouncesItsPortOnStandardOutputAndInThePortFile) {
    ASSERT_GT(Launch({}), 0);
    EXPECT_EQ(FileText(StarterFolderPath() / kPortFileName), std::to_string(port_) + "\n");

    // The port file outlives the program: it is only ever replaced.
    ASSERT_EQ(::kill(process_->pid(), SIGTERM), 0);
    ASSERT_TRUE(process_->Exit(20s).has_value());
    EXPECT_EQ(FileText(StarterFolderPath() / kPortFileName), std::to_string(port_) + "\n");
}

TEST_F(StarterProgram, FindsDocumentsUnderHomeWhenXdgDocumentsDirIsEmpty) {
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
        {{"--emulator", "/nonexistent"}, false, "/nonexistent"},
        {{"--emulator", temporary_.path().string()}, false, temporary_.path().string()},
        {{"--emulator", plain.string()}, ::access(plain.c_str(), X_OK) == 0, plain.string()},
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
    ASSERT_GT(Launch({}), 0);
    struct Case {
        std::optional<std::string> arguments;  // the JSON value, or no Arguments at all
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {R"("")", {}},
        {"null", {}},
        {R"("--x 1")", {"--x", "1"}},
        {R"("  --title \"two words\"\t-y  ")", {"--title", "two words", "-y"}},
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
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " given twice";

        // The instance runs on after the answer, until it is closed; then the starter, its
        // parent, reaps it.
        const pid_t pid = static_cast<pid_t>(infoParam["Pid"].GetInt64());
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
        {{"--emulator", "/nonexistent"}, std::nullopt, "/nonexistent does not exist"},
        {{"--emulator", temporary_.path().string()}, std::nullopt, "is not a file"},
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
    if (::access(plain.c_str(), X_OK) != 0) {
        ASSERT_GT(Launch({"--emulator", plain.string()}), 0);
        const auto reply = StartOrvalith(std::nullopt, 15s);
        ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
        EXPECT_NE(Text(ParamOf(reply), "ErrorMessage").find("is not executable"), std::string::npos)
            << Text(ParamOf(reply), "ErrorMessage");
    }
}

TEST_F(StarterProgram, GivesUpOnAnInstanceThatNeverReportsAndReapsItLater) {
    const fs::path standIn = StandIn();
    ASSERT_GT(Launch({"--emulator", standIn.string(), "--start-timeout", "300"}), 0);
    const auto reply = StartOrvalith(R"("--hang")");
    ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
    const JsonValue& param = ParamOf(reply);
    EXPECT_FALSE(param["Success"].GetBool());
    EXPECT_NE(Text(param, "ErrorMessage").find("within 300 ms"), std::string::npos)
        << Text(param, "ErrorMessage");
    EXPECT_FALSE(param.HasMember("Port"));

    // The instance is left alone; when it ends at last, it is reaped all the same.
    const pid_t pid = HangingPid(standIn);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Runs(pid));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([pid] { return Reaped(pid); }, 20s)) << "left a zombie: " << pid;

    // And the starter still serves.
    EXPECT_TRUE(IsReplyTo(client_.Send(Port(), "CheckOrvalithStartup"), "CheckOrvalithStartup"));
}

TEST_F(StarterProgram, RunsStartsSideBySide) {
    const fs::path standIn = StandIn();
    ASSERT_GT(Launch({"--emulator", standIn.string()}), 0);

    // A start that waits for an instance that does not report...
    auto hanging = std::async(std::launch::async, [&] { return StartOrvalith(R"("--hang")"); });
    const pid_t hangingPid = HangingPid(standIn);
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
    ASSERT_EQ(::kill(hangingPid, SIGKILL), 0);
    const auto reply = hanging.get();
    ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
    EXPECT_FALSE(ParamOf(reply)["Success"].GetBool());
    EXPECT_NE(Text(ParamOf(reply), "ErrorMessage").find("signal 9"), std::string::npos)
        << Text(ParamOf(reply), "ErrorMessage");
    EXPECT_TRUE(WaitUntil([hangingPid] { return Reaped(hangingPid); }, 20s));

    for (const auto& [word, port] : portOf) {
        EXPECT_TRUE(client_.Post(static_cast<unsigned>(port), "CloseOrvalith")) << word;
    }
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
    const auto check = client_.Send(Port(), "CheckOrvalithStartup");
    ASSERT_TRUE(IsReplyTo(check, "CheckOrvalithStartup"));
    EXPECT_TRUE(ParamOf(check)["Success"].GetBool());
    // A StartOrvalith without a MessageID started nothing: an instance would have left its
    // port file by now, as it does before it reports.
    EXPECT_FALSE(fs::exists(fs::path(programData_) / "orvalith" / "LastOrvalithPort.ini"));
}

// Whether 127.0.0.1:`port` can be listened on (by us, now).
bool PortIsFree(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                      ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

TEST_F(StarterProgram, EndsCleanlyOnSigtermLeavingItsInstancesRunning) {
    ASSERT_GT(Launch({}), 0);
    const auto reply = StartOrvalith(std::nullopt);
    ASSERT_TRUE(IsReplyTo(reply, "StartOrvalith"));
    ASSERT_TRUE(ParamOf(reply)["Success"].GetBool()) << Text(ParamOf(reply), "ErrorMessage");
    const int instancePort = ParamOf(reply)["Port"].GetInt();
    ASSERT_TRUE(IsReplyTo(Info(instancePort), "GetEmulatorInfo"));

    ASSERT_EQ(::kill(process_->pid(), SIGTERM), 0);
    const auto status = process_->Exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    // The instance serves on, and it took nothing of the starter's with it: the starter's
    // port is free again although the instance still runs.
    EXPECT_TRUE(IsReplyTo(Info(instancePort), "GetEmulatorInfo"));
    EXPECT_TRUE(PortIsFree(Port())) << "the instance holds the starter's listening socket";
    EXPECT_TRUE(client_.Post(static_cast<unsigned>(instancePort), "CloseOrvalith"));
}

TEST_F(StarterProgram, EndsWithStatusZeroOnSigint) {
    ASSERT_GT(Launch({}), 0);
    ASSERT_EQ(::kill(process_->pid(), SIGINT), 0);
    const auto status = process_->Exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGINT";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(StarterProgram, RefusesToRunWhereItCannotServe) {
    ASSERT_GT(Launch({}), 0);
    const std::string taken = std::to_string(port_);
    const fs::path plain = temporary_.WriteFile("plain.txt", "x");
    struct Case {
        std::vector<std::string> arguments;
        const char* documents;  // XDG_DOCUMENTS_DIR; null: the test's folder
        int status;
    };
    const Case cases[] = {
        {{"--port", "notanumber"}, nullptr, 2},
        {{"--bogus"}, nullptr, 2},
        {{"--port", taken}, nullptr, 1},
        {{}, plain.c_str(), 1},  // the port file's folder would be below a file
    };
    for (const Case& c : cases) {
        auto environment = Environment();
        if (c.documents != nullptr) environment["XDG_DOCUMENTS_DIR"] = c.documents;
        ChildProcess program(ORVALITH_STARTER_PATH, c.arguments, environment);
        const auto status = program.Exit(20s);
        ASSERT_TRUE(status.has_value()) << (c.arguments.empty() ? "" : c.arguments[0]);
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << (c.arguments.empty() ? "" : c.arguments[0]);
    }
}

}  // namespace
}  // namespace starter
