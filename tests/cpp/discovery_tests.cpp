// Finding the application's installation: port files, location variables, install folders and
// the launcher process check, on the POSIX platform layer. Only the port file errors need
// Python; those tests start an embedded interpreter, the package itself is not needed.
#include "launch/port_file.h"

#include "launch/discovery.h"
#include "launch/platform.h"
#include "module/bridge.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace raduviroda {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnvironment;
using test_support::TemporaryFolder;
using test_support::WaitUntil;

// ---------------------------------------------------------------------------------------------
// The first line of a port file

struct ParseCase {
    const char* line;
    PortParse expected;
    int port;  // only meaningful for Ok
};

TEST(ParsePortLine, ReadsLikeStrtolAndChecksTheRange) {
    const ParseCase cases[] = {
        {"50123", PortParse::Ok, 50123},
        {"50123\nmore lines", PortParse::Ok, 50123},
        {"50123\r", PortParse::Ok, 50123},  // written on Windows, read here
        {"   50123abc", PortParse::Ok, 50123},
        {"\t42", PortParse::Ok, 42},
        {" \v\f\r 7", PortParse::Ok, 7},
        {"+80", PortParse::Ok, 80},
        {"1", PortParse::Ok, 1},
        {"65535", PortParse::Ok, 65535},
        {"00080", PortParse::Ok, 80},
        {"1e3", PortParse::Ok, 1},
        {"0", PortParse::RangeFailure, 0},
        {"-0", PortParse::RangeFailure, 0},
        {"-1", PortParse::RangeFailure, 0},
        {"65536", PortParse::RangeFailure, 0},
        {"0x50", PortParse::RangeFailure, 0},  // base 10 only: this is 0 and a rest
        {"2147483647", PortParse::RangeFailure, 0},
        {"-2147483648", PortParse::RangeFailure, 0},
        {"2147483648", PortParse::ParseFailure, 0},
        {"-2147483649", PortParse::ParseFailure, 0},
        {"99999999999", PortParse::ParseFailure, 0},
        {"123456789012345678901234567890", PortParse::ParseFailure, 0},
        {"abc", PortParse::ParseFailure, 0},
        {"", PortParse::ParseFailure, 0},
        {"   ", PortParse::ParseFailure, 0},
        {" -", PortParse::ParseFailure, 0},
        {"+-5", PortParse::ParseFailure, 0},
        {"- 5", PortParse::ParseFailure, 0},
        {"port=50123", PortParse::ParseFailure, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "line \"" << c.line << "\"");
        constexpr int kUntouched = -7;
        int port = kUntouched;
        EXPECT_EQ(ParsePortLine(c.line, port), c.expected);
        EXPECT_EQ(port, c.expected == PortParse::Ok ? c.port : kUntouched);
    }
}

TEST(ParsePortLine, StopsAtTheEndOfTheViewNotAtATerminator) {
    const std::string text = "50123";
    int port = 0;
    ASSERT_EQ(ParsePortLine(std::string_view(text).substr(0, 3), port), PortParse::Ok);
    EXPECT_EQ(port, 501);
}

TEST(ReadFirstLine, GivesTheFirstLineOrNothingWhenTheFileCannotBeRead) {
    TemporaryFolder folder;
    EXPECT_EQ(ReadFirstLine(folder.WriteFile("lines", "50123\n8080\nrest\n").string()), "50123");
    EXPECT_EQ(ReadFirstLine(folder.WriteFile("no_newline", "  42 ").string()), "  42 ");
    EXPECT_EQ(ReadFirstLine(folder.WriteFile("empty", "").string()), "");
    EXPECT_EQ(ReadFirstLine(folder.WriteFile("blank_first", "\n50123\n").string()), "");
    EXPECT_EQ(ReadFirstLine((folder.path() / "missing").string()), std::nullopt);
    fs::create_directory(folder.path() / "a_folder");
    EXPECT_EQ(ReadFirstLine((folder.path() / "a_folder").string()), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The port file as the module functions read it: the error they raise is what the user sees.

// The pending exception's type name and message; clears it. Empty when none is pending.
std::string TakeError() {
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (value != nullptr) {
        OwnedPyObject message(PyObject_Str(value));
        if (message) text += std::string(": ") + PyUnicode_AsUTF8(message.get());
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

struct PortFileCase {
    const char* description;
    std::optional<std::string> content;  // nullopt: no file
    const char* fileName;
    const PortFileMessages* messages;
    int port;
    std::string error;
};

TEST(ReadPortFile, ReturnsThePortOrRaisesTheMessageOfItsFile) {
    const std::string lastOpen =
        "SystemError: Unable to read port of Orvalith. \nPlease ensure that Orvalith is running.";
    const std::string lastParse =
        "SystemError: Encountered an error while parsing port of last Orvalith.\n";
    const std::string starterOpen =
        "SystemError: Unable to read port of Orvalith. \nPlease ensure that Orvalith is "
        "installed.\n";
    const std::string starterParse =
        "SystemError: Encountered an error while parsing port of Orvalith.\n";
    const std::string range =
        "SystemError: Encountered an error while parsing port of Orvalith. Port is not within "
        "valid range\n";
    const PortFileMessages* last = &kLastInstancePortFileMessages;
    const PortFileMessages* starter = &kStarterPortFileMessages;
    const PortFileCase cases[] = {
        {"last, port", "50123\n1\n", kLastInstancePortFile, last, 50123, ""},
        {"last, missing", std::nullopt, kLastInstancePortFile, last, 0, lastOpen},
        {"last, text", "abc\n", kLastInstancePortFile, last, 0, lastParse},
        {"last, empty", "", kLastInstancePortFile, last, 0, lastParse},
        {"last, too large for 32 bits", "99999999999", kLastInstancePortFile, last, 0, lastParse},
        {"last, zero", "0\n", kLastInstancePortFile, last, 0, range},
        {"last, negative", "-1\n", kLastInstancePortFile, last, 0, range},
        {"last, above 65535", "65536\n", kLastInstancePortFile, last, 0, range},
        {"starter, port", "  8080abc", kStarterPortFile, starter, 8080, ""},
        {"starter, missing", std::nullopt, kStarterPortFile, starter, 0, starterOpen},
        {"starter, text", "abc", kStarterPortFile, starter, 0, starterParse},
        {"starter, above 65535", "65536", kStarterPortFile, starter, 0, range},
    };
    InterpreterLockGuard lock;
    for (const PortFileCase& c : cases) {
        SCOPED_TRACE(c.description);
        TemporaryFolder folder;
        if (c.content) folder.WriteFile(c.fileName, *c.content);
        EXPECT_EQ(ReadPortFile(folder.path().string(), c.fileName, *c.messages), c.port);
        EXPECT_EQ(TakeError(), c.error);
    }
}

TEST(ReadPortFile, WithoutAFolderLooksAtTheRootAndReportsTheFileUnreadable) {
    InterpreterLockGuard lock;
    EXPECT_EQ(ReadPortFile("", "raduviroda-no-such-port-file.ini", kLastInstancePortFileMessages),
              0);
    EXPECT_EQ(TakeError(),
              std::string("SystemError: ") + kLastInstancePortFileMessages.openFailure);

    // Rooted, not a bare name that would pick up a stray file in the working folder.
    EXPECT_EQ(PortFilePath("", kStarterPortFile), "/OrvalithStarterPort.ini");
}

// ---------------------------------------------------------------------------------------------
// Environment

struct LocationCase {
    const char* description;
    const char* location;  // null: unset
    const char* discovery;
    const char* free;
    LocationVariable expected;
};

TEST(FindLocationVariable, TakesTheFirstNonEmptyVariableInOrder) {
    // clang-format off
    const LocationCase cases[] = {
        {"none set", nullptr, nullptr, nullptr, {false, "", ""}},
        {"all empty", "", "", "", {false, "", ""}},
        {"first empty, second set", "", "/opt/o/Orvalith", nullptr,
         {true, "/opt/o/Orvalith", "ORVALITH_DISCOVERY_LOCATION"}},
        {"all set", "/a/Orvalith", "/b/Orvalith", "/c/Orvalith",
         {true, "/a/Orvalith", "ORVALITH_LOCATION"}},
        {"only the last", nullptr, nullptr, "/c/Orvalith Free",
         {true, "/c/Orvalith Free", "ORVALITH_FREE_LOCATION"}},
        {"second empty, last set", nullptr, "", "/c/Orvalith",
         {true, "/c/Orvalith", "ORVALITH_FREE_LOCATION"}},
    };
    // clang-format on
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(c.description);
        ScopedEnvironment location("ORVALITH_LOCATION", c.location);
        ScopedEnvironment discovery("ORVALITH_DISCOVERY_LOCATION", c.discovery);
        ScopedEnvironment free("ORVALITH_FREE_LOCATION", c.free);
        const LocationVariable found = FindLocationVariable();
        EXPECT_EQ(found.found, c.expected.found);
        EXPECT_EQ(found.value, c.expected.value);
        EXPECT_EQ(found.variableName, c.expected.variableName);
    }
}

struct FolderCase {
    const char* description;
    const char* xdgDocuments;  // null: unset
    const char* home;
    const char* programData;
    std::string starterFolder;
    std::string sharedDataFolder;
};

TEST(InstallFolders, FollowTheEnvironmentOfThePlatform) {
    const FolderCase cases[] = {
        {"XDG documents set", "/x/docs", "/home/u", "/srv/data", "/x/docs/OrvalithStarter",
         "/srv/data/orvalith"},
        {"XDG documents empty", "", "/home/u", nullptr, "/home/u/Documents/OrvalithStarter",
         "/var/lib/orvalith"},
        {"XDG documents unset", nullptr, "/home/u", "", "/home/u/Documents/OrvalithStarter",
         "/var/lib/orvalith"},
        {"no home", nullptr, nullptr, nullptr, "", "/var/lib/orvalith"},
        {"empty home", "", "", nullptr, "", "/var/lib/orvalith"},
        {"XDG documents without home", "/x/docs", nullptr, nullptr, "/x/docs/OrvalithStarter",
         "/var/lib/orvalith"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.description);
        ScopedEnvironment xdg("XDG_DOCUMENTS_DIR", c.xdgDocuments);
        ScopedEnvironment home("HOME", c.home);
        ScopedEnvironment programData("PROGRAMDATA", c.programData);
        const InstallFolders folders = ComputeInstallFolders();
        EXPECT_EQ(folders.StarterFolder, c.starterFolder);
        EXPECT_EQ(folders.SharedDataFolder, c.sharedDataFolder);
    }
}

TEST(InstallFolders, AreKeptFromTheFirstLookup) {
    ScopedEnvironment first("XDG_DOCUMENTS_DIR", "/first/documents");
    const InstallFolders& before = GetInstallFolders();
    const std::string starterBefore = before.StarterFolder;
    const std::string sharedBefore = before.SharedDataFolder;

    ScopedEnvironment second("XDG_DOCUMENTS_DIR", "/second/documents");
    ScopedEnvironment programData("PROGRAMDATA", "/second/data");
    ASSERT_EQ(ComputeInstallFolders().StarterFolder, "/second/documents/OrvalithStarter")
        << "the change would be seen by a fresh lookup";
    const InstallFolders& after = GetInstallFolders();
    EXPECT_EQ(&after, &before);
    EXPECT_EQ(after.StarterFolder, starterBefore);
    EXPECT_EQ(after.SharedDataFolder, sharedBefore);
}

// ---------------------------------------------------------------------------------------------
// Processes

struct LinkCase {
    const char* target;
    const char* name;
};

TEST(ProcessNames, ExecutableNameFromLinkDropsFolderAndDeletedMark) {
    const LinkCase cases[] = {
        {"/usr/bin/OrvalithStarter", "OrvalithStarter"},
        {"/opt/orvalith/OrvalithStarter (deleted)", "OrvalithStarter"},
        {"/opt/my tools/Orvalith Starter", "Orvalith Starter"},
        {"OrvalithStarter", "OrvalithStarter"},
        {"/ (deleted)", ""},
    };
    for (const LinkCase& c : cases) {
        EXPECT_EQ(platform::posix::ExecutableNameFromLink(c.target), c.name) << c.target;
    }
}

struct CommCase {
    const char* comm;
    const char* name;
    bool matches;
};

TEST(ProcessNames, CommComparesWholeNamesAndTruncatedLongOnes) {
    const CommCase cases[] = {
        {"OrvalithStarter", "OrvalithStarter", true},  // exactly the kernel's 15 bytes
        {"orvalithstarter", "OrvalithStarter", false},
        {"OrvalithStarte", "OrvalithStarter", false},
        {"sleep", "sleep", true},
        {"sleep", "sleeper", false},
        {"OrvalithStarter", "OrvalithStarterService", true},  // cut by the kernel
        {"OrvalithStarter", "OrvalithStarterService2", true},
        {"OrvalithStart", "OrvalithStarterService", false},  // too short to be a cut name
        {"orvalithStarter", "OrvalithStarterService", false},
    };
    for (const CommCase& c : cases) {
        EXPECT_EQ(platform::posix::CommNameMatches(c.comm, c.name), c.matches)
            << "comm \"" << c.comm << "\", name \"" << c.name << "\"";
    }
}

// A copy of sleep under a name of our choosing, running until the test ends it; killed and
// reaped on every path.
class NamedProcess {
  public:
    NamedProcess(const TemporaryFolder& folder, const std::string& name)
        : executable_(folder.path() / name) {
        fs::copy_file("/bin/sleep", executable_);
        fs::permissions(executable_, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        std::string program = executable_.string();
        std::string seconds = "300";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        const int error = posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ);
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
        }
    }
    ~NamedProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    const fs::path& Executable() const { return executable_; }

    // Ends the process but leaves it a zombie, as a parent that has not yet reaped it would.
    void KillAndKeepZombie() {
        ASSERT_EQ(kill(pid_, SIGKILL), 0);
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
    }

    void Reap() {
        ASSERT_EQ(waitpid(pid_, nullptr, 0), pid_);
        pid_ = -1;
    }

  private:
    fs::path executable_;
    pid_t pid_ = -1;
};

// Names no other process on the machine has: a launcher service may well run here while the
// tests do, so only these can be checked for being absent.
std::string UniqueName(const char* tag) {
    return tag + std::to_string(getpid());
}

TEST(IsProcessRunning, FindsTheLauncherByItsExactName) {
    TemporaryFolder folder;
    NamedProcess starter(folder, "OrvalithStarter");
    EXPECT_TRUE(WaitUntil([] { return platform::IsProcessRunning("OrvalithStarter"); },
                          std::chrono::seconds(10)));
    EXPECT_TRUE(IsStarterRunning());
    EXPECT_FALSE(platform::IsProcessRunning("orvalithstarter"));
    EXPECT_FALSE(platform::IsProcessRunning(UniqueName("rdvNone")));
    EXPECT_FALSE(platform::IsProcessRunning(""));
    EXPECT_FALSE(platform::IsProcessRunning(folder.path().string() + "/OrvalithStarter"))
        << "names carry no folder";
}

TEST(IsProcessRunning, LongNamesAreComparedWholeWhenTheExecutableIsKnown) {
    TemporaryFolder folder;
    const std::string longName = UniqueName("raduviroda_long_name_");
    ASSERT_GT(longName.size(), platform::posix::kCommNameLength);
    NamedProcess process(folder, longName);
    EXPECT_TRUE(
        WaitUntil([&] { return platform::IsProcessRunning(longName); }, std::chrono::seconds(10)));
    EXPECT_FALSE(platform::IsProcessRunning(longName.substr(0, platform::posix::kCommNameLength)))
        << "a readable executable link must win over the truncated comm";
}

TEST(IsProcessRunning, FollowsTheProcessNotItsFile) {
    TemporaryFolder folder;
    const std::string name = UniqueName("rdvDel");
    NamedProcess process(folder, name);
    ASSERT_TRUE(
        WaitUntil([&] { return platform::IsProcessRunning(name); }, std::chrono::seconds(10)));

    fs::remove(process.Executable());
    EXPECT_TRUE(platform::IsProcessRunning(name)) << "replaced on disk, still running";

    process.KillAndKeepZombie();
    EXPECT_FALSE(platform::IsProcessRunning(name)) << "a zombie runs nothing";
    process.Reap();
    EXPECT_FALSE(platform::IsProcessRunning(name));
}

}  // namespace
}  // namespace raduviroda
