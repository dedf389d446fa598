// Finding the application's installation: port files, location variables, install folders, the
// launcher process check and the direct start's process, on the platform layer this build has
// (POSIX or Windows). Only the port file errors need Python; those tests start an embedded
// interpreter, the package itself is not needed.
#include "launch/port_file.h"

#include "launch/discovery.h"
#include "launch/platform.h"
#include "module/bridge.h"
#include "test_support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
using test_support::PathFromUtf8;
using test_support::ScopedEnvironment;
using test_support::TemporaryFolder;
using test_support::Utf8;
using test_support::WaitUntil;
using namespace std::chrono_literals;

// A folder name that the ANSI code page of no Windows system spells whole.
constexpr char kNonAsciiName[] = "Dokumente \xC3\xA9\xC3\xBC \xE6\x96\x87\xE6\xA1\xA3";

// Gives the platform's path separator as a one-character string, so tests can build the exact
// UTF-8 path text that the code under test is expected to produce.
std::string Separator() {
    return std::string(1, platform::PathSeparator());
}

// ---------------------------------------------------------------------------------------------
// The first line of a port file

struct ParseCase {
    // One row of the parse table: the text given to ParsePortLine, the outcome it must report, and
    // the port it must store when that outcome is Ok.
    const char* line;
    PortParse expected;
    int port;  // only meaningful for Ok
};

// The table sorts inputs by where they fail. Leading blanks and a sign are skipped, digits are
// read in base 10, and any rest is ignored, so "1e3" gives 1. A value that fits a 32-bit int but
// lies outside 1..65535 is a RangeFailure: "2147483647", "0" and "0x50" (read as 0) all are. A
// value beyond 32 bits, such as "2147483648", is a ParseFailure, like text with no digits.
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
        // A sentinel that no case expects as a port. The second check then shows that
        // ParsePortLine leaves its output alone on every failure and writes it only on Ok.
        constexpr int kUntouched = -7;
        int port = kUntouched;
        EXPECT_EQ(ParsePortLine(c.line, port), c.expected);
        EXPECT_EQ(port, c.expected == PortParse::Ok ? c.port : kUntouched);
    }
}

// The view holds "501" inside the longer "50123". A parse that read past the end of the view, as
// strtol would on the underlying characters, would give 50123 instead of 501.
TEST(ParsePortLine, StopsAtTheEndOfTheViewNotAtATerminator) {
    const std::string text = "50123";
    int port = 0;
    ASSERT_EQ(ParsePortLine(std::string_view(text).substr(0, 3), port), PortParse::Ok);
    EXPECT_EQ(port, 501);
}

// Three outcomes are told apart. A file that cannot be opened as a file, whether missing or a
// folder, gives nullopt. An empty file or a blank first line gives an empty string. Otherwise the
// line comes back without its newline, with trailing blanks kept ("  42 ").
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

TEST(ReadFirstLine, TakesUtf8PathsWhateverTheFolderIsCalled) {
    // Windows reads a narrow path in the ANSI code page; UTF-8 text must reach the file system
    // as UTF-16.
    TemporaryFolder folder;
    // The folder is created through PathFromUtf8, so the fixture itself lands under the intended
    // UTF-8 name.
    fs::create_directory(folder.path() / PathFromUtf8(kNonAsciiName));
    // The path is assembled as plain UTF-8 text, which is how the code under test receives it,
    // rather than as an fs::path.
    const std::string file =
        Utf8(folder.path()) + Separator() + kNonAsciiName + Separator() + "Port \xC3\xA9.ini";
    // The file is written through PathFromUtf8 as well, so that a failure can only come from
    // ReadFirstLine's handling of the narrow path.
    std::ofstream(PathFromUtf8(file)) << "50123\n";
    EXPECT_EQ(ReadFirstLine(file), "50123");
    // CheckPortFile takes the folder and the file name separately and joins them itself, so this
    // checks that the join also keeps non-ASCII text intact.
    EXPECT_EQ(CheckPortFile(Utf8(folder.path()) + Separator() + kNonAsciiName, "Port \xC3\xA9.ini",
                            kLastInstancePortFileMessages)
                  .port,
              50123);
}

// ---------------------------------------------------------------------------------------------
// The port file as the module functions read it: the error they raise is what the user sees.

// The pending exception's type name and message; clears it. Empty when none is pending.
std::string TakeError() {
    // PyErr_Occurred only inspects the indicator, so a call made when nothing failed leaves no
    // trace and yields "".
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *traceback;
    // PyErr_Fetch hands over one reference to each of the three objects and clears the indicator;
    // this is why the function "takes" the error.
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched value may still be unnormalized (a bare argument or null). Normalizing first makes
    // type and value a class and its instance before the name and str() are read.
    PyErr_NormalizeException(&type, &value, &traceback);
    // The expected strings below show that this name is the bare exception name, such as
    // "StartFailed", which comes before the colon.
    std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    if (value != nullptr) {
        // If str() itself fails, message is empty and only the type name is returned.
        OwnedPyObject message(PyObject_Str(value));
        if (message) text += std::string(": ") + PyUnicode_AsUTF8(message.get());
    }
    // These release the references taken by PyErr_Fetch. The X variants are needed because
    // traceback, and possibly value, can be null.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

// One ReadPortFile scenario. The message set chooses the wording, and error is the full "Type:
// message" text that TakeError must return, empty when a port is expected.
struct PortFileCase {
    const char* description;
    std::optional<std::string> content;  // nullopt: no file
    const char* fileName;
    const PortFileMessages* messages;
    int port;
    std::string error;
};

// The open and parse messages differ between the last-instance file ("running") and the starter
// file ("installed"). The range message is shared by both, so "0", "-1" and "65536" give the same
// text for either file. A value too large for 32 bits falls under the parse message, as in
// ParsePortLine.
TEST(ReadPortFile, ReturnsThePortOrRaisesTheMessageOfItsFile) {
    const std::string lastOpen =
        "StartFailed: Unable to read port of Orvalith. \nPlease ensure that Orvalith is running.";
    const std::string lastParse =
        "StartFailed: Encountered an error while parsing port of last Orvalith.\n";
    const std::string starterOpen =
        "StartFailed: Unable to read port of Orvalith. \nPlease ensure that Orvalith is "
        "installed.\n";
    const std::string starterParse =
        "StartFailed: Encountered an error while parsing port of Orvalith.\n";
    const std::string range =
        "StartFailed: Encountered an error while parsing port of Orvalith. Port is not within "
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
    // The lock is held for the whole loop because ReadPortFile raises Python exceptions and
    // TakeError reads them. Both need the interpreter lock.
    InterpreterLockGuard lock;
    for (const PortFileCase& c : cases) {
        SCOPED_TRACE(c.description);
        // Each case gets a fresh folder, so the file from an earlier case can never be found by a
        // "missing" case.
        TemporaryFolder folder;
        if (c.content) folder.WriteFile(c.fileName, *c.content);
        EXPECT_EQ(
            ReadPortFile(folder.path().string(), c.fileName, *c.messages, ErrorKind::StartFailed),
            c.port);
        // TakeError also clears the pending error. The next case therefore starts clean, and a
        // successful case is checked to leave no error behind.
        EXPECT_EQ(TakeError(), c.error);
    }
}

// An empty folder does not mean the working folder. The port file is then looked for at the
// file-system root, where this name cannot be expected, so the open-failure message is raised
// under the ErrorKind given here.
TEST(ReadPortFile, WithoutAFolderLooksAtTheRootAndReportsTheFileUnreadable) {
    InterpreterLockGuard lock;
    EXPECT_EQ(ReadPortFile("", "raduviroda-no-such-port-file.ini", kLastInstancePortFileMessages,
                           ErrorKind::InstanceNotFound),
              0);
    EXPECT_EQ(TakeError(),
              std::string("InstanceNotFound: ") + kLastInstancePortFileMessages.openFailure);

    // Rooted, not a bare name that would pick up a stray file in the working folder.
    EXPECT_EQ(PortFilePath("", kStarterPortFile), Separator() + "OrvalithStarterPort.ini");
}

// ---------------------------------------------------------------------------------------------
// Environment

struct LocationCase {
    // One environment setup: null leaves a variable unset, while "" sets it to the empty string.
    // expected holds whether a location is found, its value, and the name of the variable it came
    // from.
    const char* description;
    const char* location;  // null: unset
    const char* discovery;
    const char* free;
    LocationVariable expected;
};

// The variables are tried in the order ORVALITH_LOCATION, ORVALITH_DISCOVERY_LOCATION,
// ORVALITH_FREE_LOCATION, and an empty value counts as absent. For example, "first empty, second
// set" skips the empty first variable and reports the DISCOVERY one.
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
        // All three variables are given for every case, so each lookup sees only that row's setup
        // and nothing carried over from the row before.
        ScopedEnvironment location("ORVALITH_LOCATION", c.location);
        ScopedEnvironment discovery("ORVALITH_DISCOVERY_LOCATION", c.discovery);
        ScopedEnvironment free("ORVALITH_FREE_LOCATION", c.free);
        const LocationVariable found = FindLocationVariable();
        EXPECT_EQ(found.found, c.expected.found);
        EXPECT_EQ(found.value, c.expected.value);
        EXPECT_EQ(found.variableName, c.expected.variableName);
    }
}

TEST(GetEnvironment, GivesValuesInUtf8AndTellsEmptyFromUnset) {
    // The non-ASCII value must come back byte for byte as the UTF-8 that was set.
    const std::string longValue(1000, 'x');  // beyond a first guess of the size
    const std::string nonAscii = std::string("C:\\") + kNonAsciiName + "\\orvalith.exe";
    ScopedEnvironment set("RADUVIRODA_TEST_SET", nonAscii.c_str());
    ScopedEnvironment longOne("RADUVIRODA_TEST_LONG", longValue.c_str());
    ScopedEnvironment empty("RADUVIRODA_TEST_EMPTY", "");
    ScopedEnvironment unset("RADUVIRODA_TEST_UNSET", nullptr);
    EXPECT_EQ(platform::GetEnvironment("RADUVIRODA_TEST_SET"), nonAscii);
    EXPECT_EQ(platform::GetEnvironment("RADUVIRODA_TEST_LONG"), longValue);
    // Set-but-empty must give "" while unset must give nullopt, because FindLocationVariable and
    // others treat the two differently.
    EXPECT_EQ(platform::GetEnvironment("RADUVIRODA_TEST_EMPTY"), "");
    EXPECT_EQ(platform::GetEnvironment("RADUVIRODA_TEST_UNSET"), std::nullopt);
}

TEST(GetEnvironment, SeesWhatPythonSetAfterTheStart) {
    // A script sets os.environ before it starts the application. On Windows Python's C runtime
    // and ours each keep a copy of the environment taken at start-up; only the process's own
    // environment is shared, and ours still holds the value from before.
    const auto run = [](const char* code) {
        // The lock is taken only around each script. FindLocationVariable is then called without
        // it, as in normal use.
        InterpreterLockGuard lock;
        return PyRun_SimpleString(code);
    };
    // The other two location variables are unset, so whatever FindLocationVariable finds can only
    // come from ORVALITH_FREE_LOCATION.
    ScopedEnvironment location("ORVALITH_LOCATION", nullptr);
    ScopedEnvironment discovery("ORVALITH_DISCOVERY_LOCATION", nullptr);
    // "before" is placed in the environment first. A lookup that read a stale copy of the
    // environment would return it instead of the value Python sets.
    ScopedEnvironment free("ORVALITH_FREE_LOCATION", "before");
    ASSERT_EQ(run(R"(
import os
os.environ['ORVALITH_FREE_LOCATION'] = 'C:\\Program Files\\\u00e9\\o.exe'
)"),
              0);
    EXPECT_EQ(FindLocationVariable().value, "C:\\Program Files\\\xC3\xA9\\o.exe");
    ASSERT_EQ(run(R"(
import os
del os.environ['ORVALITH_FREE_LOCATION']
)"),
              0);
    // Deleting the variable from Python must also be seen: FindLocationVariable would still find
    // "before" if it read a copy taken earlier.
    EXPECT_FALSE(FindLocationVariable().found);
}

#ifdef _WIN32
// The shell's folders, pointed at folders of the test through the registry (see
// test_support::ScopedShellFolder). Skips the test where the machine's key may not be changed.
#define POINT_SHELL_FOLDER(variable, which, folder)                                         \
    test_support::ScopedShellFolder variable(test_support::ScopedShellFolder::Which::which, \
                                             folder);                                       \
    if (!variable.Changed()) GTEST_SKIP() << "the " #which " shell folder cannot be changed here"

// The shell folders to point at, as UTF-8 names under the test's folder, and whether to create
// them before pointing.
struct ShellFolderCase {
    const char* description;
    std::string documents;
    std::string programData;
    bool create;
};

TEST(InstallFolders, AreTheShellFoldersInUtf8) {
    const ShellFolderCase cases[] = {
        {"ASCII", "Documents", "ProgramData", true},
        {"not ASCII", kNonAsciiName, std::string("Programmdaten \xC3\xB6 \xE6\x95\xB0"), true},
        // Named even before they exist: the port file in them is then missing, which its reader
        // reports.
        {"not created yet", "My Documents (new)", "Program Data (new)", false},
    };
    for (const ShellFolderCase& c : cases) {
        SCOPED_TRACE(c.description);
        TemporaryFolder folder;
        const fs::path documents = folder.path() / PathFromUtf8(c.documents);
        const fs::path programData = folder.path() / PathFromUtf8(c.programData);
        if (c.create) {
            fs::create_directory(documents);
            fs::create_directory(programData);
        }
        // The macro skips the whole test when the registry key cannot be changed, so the checks
        // below only run with both folders redirected.
        POINT_SHELL_FOLDER(documentsFolder, Documents, documents);
        POINT_SHELL_FOLDER(programDataFolder, ProgramData, programData);
        // The folders come back as UTF-8 text, and even folders that do not exist yet are reported
        // by name.
        EXPECT_EQ(platform::DocumentsFolder(), Utf8(documents));
        EXPECT_EQ(platform::ProgramDataFolder(), Utf8(programData));
        // ComputeInstallFolders looks the folders up afresh. GetInstallFolders, tested further
        // down, keeps its first result instead.
        const InstallFolders folders = ComputeInstallFolders();
        EXPECT_EQ(folders.StarterFolder, Utf8(documents) + "\\OrvalithStarter");
        EXPECT_EQ(folders.SharedDataFolder, Utf8(programData) + "\\orvalith");
    }
}

// Both folders have non-ASCII names, so the whole chain from shell folder to install folder to
// port file path must keep UTF-8 intact.
TEST(ReadPortFile, FindsThePortFilesInFoldersThatAreNotAscii) {
    TemporaryFolder folder;
    const fs::path documents = folder.path() / PathFromUtf8(kNonAsciiName);
    const fs::path programData = folder.path() / PathFromUtf8("Donn\xC3\xA9\x65s \xE6\x95\xB0");
    fs::create_directories(documents / "OrvalithStarter");
    fs::create_directories(programData / "orvalith");
    std::ofstream(documents / "OrvalithStarter" / kStarterPortFile) << "50123\n";
    // Written with CRLF as a Windows program would write it; the trailing CR must not stop the
    // port from parsing.
    std::ofstream(programData / "orvalith" / kLastInstancePortFile) << "50124\r\n";
    POINT_SHELL_FOLDER(documentsFolder, Documents, documents);
    POINT_SHELL_FOLDER(programDataFolder, ProgramData, programData);

    const InstallFolders folders = ComputeInstallFolders();
    InterpreterLockGuard lock;
    EXPECT_EQ(ReadPortFile(folders.StarterFolder, kStarterPortFile, kStarterPortFileMessages,
                           ErrorKind::StartFailed),
              50123);
    EXPECT_EQ(TakeError(), "");
    EXPECT_EQ(ReadPortFile(folders.SharedDataFolder, kLastInstancePortFile,
                           kLastInstancePortFileMessages, ErrorKind::InstanceNotFound),
              50124);
    EXPECT_EQ(TakeError(), "");

    // With the file gone, the same lookup must fail with the open-failure text under
    // InstanceNotFound, returning 0.
    fs::remove(programData / "orvalith" / kLastInstancePortFile);
    EXPECT_EQ(ReadPortFile(folders.SharedDataFolder, kLastInstancePortFile,
                           kLastInstancePortFileMessages, ErrorKind::InstanceNotFound),
              0);
    EXPECT_EQ(TakeError(),
              std::string("InstanceNotFound: ") + kLastInstancePortFileMessages.openFailure);
}
#else
// One POSIX environment setup: each pointer is null for unset, alongside the two folders expected
// from ComputeInstallFolders.
struct FolderCase {
    const char* description;
    const char* xdgDocuments;  // null: unset
    const char* home;
    const char* programData;
    std::string starterFolder;
    std::string sharedDataFolder;
};

// A non-empty XDG_DOCUMENTS_DIR is used as it is. An empty or unset one falls back to HOME +
// "/Documents", and with neither available the starter folder is "". A non-empty PROGRAMDATA gives
// the shared folder; null or "" gives "/var/lib/orvalith".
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

#endif

// Points the Documents folder at `folder` the way the platform takes it.
#ifdef _WIN32
#define POINT_DOCUMENTS(variable, folder) POINT_SHELL_FOLDER(variable, Documents, folder)
#else
// On POSIX the Documents folder follows XDG_DOCUMENTS_DIR, as the cases above show.
#define POINT_DOCUMENTS(variable, folder) \
    ScopedEnvironment variable("XDG_DOCUMENTS_DIR", Utf8(folder).c_str())
#endif

// GetInstallFolders may already have been called earlier in the run. The test therefore only
// requires that a later call, made after the Documents folder changes, returns the same object
// with the same values.
TEST(InstallFolders, AreKeptFromTheFirstLookup) {
    TemporaryFolder first;
    TemporaryFolder second;
    POINT_DOCUMENTS(firstDocuments, first.path());
    const InstallFolders& before = GetInstallFolders();
    const std::string starterBefore = before.StarterFolder;
    const std::string sharedBefore = before.SharedDataFolder;

    {
        POINT_DOCUMENTS(secondDocuments, second.path());
        // This first proves the change is real. Without it, an unchanged starter folder would pass
        // the checks below whether or not GetInstallFolders keeps its first result.
        ASSERT_EQ(ComputeInstallFolders().StarterFolder,
                  Utf8(second.path()) + Separator() + "OrvalithStarter")
            << "the change would be seen by a fresh lookup";
        const InstallFolders& after = GetInstallFolders();
        // The same address shows the result is stored once and handed out by reference, not
        // rebuilt with equal contents.
        EXPECT_EQ(&after, &before);
        EXPECT_EQ(after.StarterFolder, starterBefore);
        EXPECT_EQ(after.SharedDataFolder, sharedBefore);
    }
}

// ---------------------------------------------------------------------------------------------
// Processes

#ifdef _WIN32
// Names no other process on the machine has: a launcher service may well run here while the
// tests do, so only these can be checked for being absent.
std::string UniqueName(const char* tag) {
    // The process id as a suffix makes the name unique to this test process, so a check that it is
    // absent cannot be upset by other processes.
    return tag + std::to_string(GetCurrentProcessId());
}

// The test program discovery_child, copied to `file`.
fs::path CopyChild(const fs::path& file) {
    // The folder is created first. copy_file fails when the target already exists, so each file
    // may be placed only once.
    fs::create_directories(file.parent_path());
    fs::copy_file(fs::path(DISCOVERY_CHILD_PATH), file);
    return file;
}

// The child is started with "-" (no report) and "wait", so it stays alive until the ChildProcess
// is done with it. WaitUntil allows for the process not being listed at once.
TEST(IsProcessRunning, FindsTheLauncherByItsExactImageName) {
    TemporaryFolder folder;
    const fs::path starter = CopyChild(folder.path() / "OrvalithStarter.exe");
    test_support::ChildProcess process(Utf8(starter), {"-", "wait"}, {});
    EXPECT_TRUE(WaitUntil([] { return platform::IsProcessRunning("OrvalithStarter.exe"); }, 10s));
    EXPECT_TRUE(IsStarterRunning());
    // The match is case-sensitive, must include ".exe", and must be the bare image name. A full
    // path never matches.
    EXPECT_FALSE(platform::IsProcessRunning("orvalithstarter.exe")) << "case is distinguished";
    EXPECT_FALSE(platform::IsProcessRunning("OrvalithStarter")) << "the image name has its .exe";
    EXPECT_FALSE(platform::IsProcessRunning(""));
    EXPECT_FALSE(platform::IsProcessRunning(Utf8(starter))) << "names carry no folder";
}

TEST(IsProcessRunning, SeesNonAsciiNamesAndProcessesThatEnded) {
    TemporaryFolder folder;
    const std::string name = UniqueName("Orvalith\xC3\xA9") + ".exe";
    const fs::path program = CopyChild(folder.path() / PathFromUtf8(name));
    // Checked before the start, so the later true result comes from this child and not from some
    // earlier process.
    EXPECT_FALSE(platform::IsProcessRunning(name));
    test_support::ChildProcess process(Utf8(program), {"-", "wait"}, {});
    EXPECT_TRUE(WaitUntil([&] { return platform::IsProcessRunning(name); }, 10s));
    // Exit waits up to ten seconds and returns nothing if the process is still there. The final
    // WaitUntil allows for the process list lagging behind the process's end.
    process.Kill();
    ASSERT_TRUE(process.Exit(10s).has_value());
    EXPECT_TRUE(WaitUntil([&] { return !platform::IsProcessRunning(name); }, 10s));
}
#else
// A target as read from a process's executable link, and the bare program name expected from it.
struct LinkCase {
    const char* target;
    const char* name;
};

// Only the last path component is kept, blanks included, and a trailing " (deleted)" mark is
// dropped. "/ (deleted)" therefore leaves an empty name.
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

// A comm value as the kernel reports it, a program name, and whether the two must be taken as the
// same program.
struct CommCase {
    const char* comm;
    const char* name;
    bool matches;
};

// A comm shorter than the kernel's limit must equal the whole name. A comm of the full 15 bytes
// also matches any longer name that starts with it, since the kernel cuts names there. So
// "OrvalithStart" (13 bytes) does not match "OrvalithStarterService", but "OrvalithStarter" does.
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
    // The copy of sleep gives the process exactly the chosen name, both as its comm and as its
    // executable link.
    NamedProcess(const TemporaryFolder& folder, const std::string& name)
        : executable_(folder.path() / name) {
        fs::copy_file("/bin/sleep", executable_);
        // The executable bit is required for posix_spawn to run the copy.
        fs::permissions(executable_, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        std::string program = executable_.string();
        std::string seconds = "300";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        // posix_spawn returns its error number rather than setting errno, which is why strerror is
        // given the return value.
        const int error = posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ);
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
        }
    }
    // Kills and reaps whatever is still running, so neither a sleeping copy nor a zombie outlives
    // the test.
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

    // Collects the zombie and clears the id, so the destructor has nothing left to kill or wait
    // for.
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
    return tag + std::to_string(::getpid());
}

TEST(IsProcessRunning, FindsTheLauncherByItsExactName) {
    TemporaryFolder folder;
    NamedProcess starter(folder, "OrvalithStarter");
    EXPECT_TRUE(WaitUntil([] { return platform::IsProcessRunning("OrvalithStarter"); },
                          std::chrono::seconds(10)));
    EXPECT_TRUE(IsStarterRunning());
    EXPECT_FALSE(platform::IsProcessRunning("orvalithstarter"));
    // A unique name no process carries, so a true result here could only be a false match.
    EXPECT_FALSE(platform::IsProcessRunning(UniqueName("rdvNone")));
    EXPECT_FALSE(platform::IsProcessRunning(""));
    EXPECT_FALSE(platform::IsProcessRunning(folder.path().string() + "/OrvalithStarter"))
        << "names carry no folder";
}

// The long name is cut to kCommNameLength in comm, so the cut prefix equals this process's comm.
// It must still not match, because the full name is readable from the executable link and is
// compared whole.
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

    // After the file is removed, the executable link names a deleted file. The process must still
    // be found by its name, with the " (deleted)" mark ignored.
    fs::remove(process.Executable());
    EXPECT_TRUE(platform::IsProcessRunning(name)) << "replaced on disk, still running";

    process.KillAndKeepZombie();
    // The zombie still has a process entry, but it must not count as running.
    EXPECT_FALSE(platform::IsProcessRunning(name)) << "a zombie runs nothing";
    process.Reap();
    EXPECT_FALSE(platform::IsProcessRunning(name));
}

#endif

// ---------------------------------------------------------------------------------------------
// The direct start's process

// A process from platform::Launch, ended and let go on every path.
class Launched {
  public:
    // Takes what platform::Launch returned, nullopt when the start failed, and owns it from then
    // on.
    explicit Launched(std::optional<platform::LaunchedProcess> process)
        : process_(std::move(process)) {}
    // On Windows the process is terminated and waited for up to ten seconds. On POSIX it is killed
    // and reaped, with the id cleared before Detach. Detach is called on every path that started a
    // process.
    ~Launched() {
        if (!process_) return;
#ifdef _WIN32
        if (process_->handle != nullptr) {
            TerminateProcess(static_cast<HANDLE>(process_->handle), 1);
            WaitForSingleObject(static_cast<HANDLE>(process_->handle), 10000);
        }
#else
        if (process_->id > 0) {
            ::kill(static_cast<pid_t>(process_->id), SIGKILL);
            ::waitpid(static_cast<pid_t>(process_->id), nullptr, 0);
            process_->id = -1;
        }
#endif
        platform::Detach(*process_);
    }
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;

    bool Started() const {
        return process_.has_value();
    }
    // Valid only after Started() is true, since the optional is dereferenced without a check.
    bool HasExited() {
        return platform::HasExited(*process_);
    }

  private:
    std::optional<platform::LaunchedProcess> process_;
};

// A program for Launch, placed at `file`, that writes its report (its own file on Windows,
// then its arguments, argv[0] first, a line each) and then ends ("exit") or runs on ("wait").
// Windows: discovery_child; POSIX: a shell script.
fs::path PlaceProgram(const fs::path& file) {
#ifdef _WIN32
    return CopyChild(file);
#else
    fs::create_directories(file.parent_path());
    std::ofstream(file)
        << "#!/bin/sh\n"
           "report=$1\n"
           "[ \"$report\" = - ] || printf '%s\\n' \"$0\" \"$0\" \"$@\" > \"$report\"\n"
           "[ \"$2\" = exit ] && exit 3\n"
           "exec sleep 300\n";
    // Only the owner needs execute permission, since the tests run the script as the same user.
    fs::permissions(file, fs::perms::owner_all);
    return file;
#endif
}

// getline drops the "\n" each program writes, and a missing report gives an empty list.
std::vector<std::string> LinesOf(const fs::path& file) {
    std::ifstream stream(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

TEST(Launch, StartsExactlyTheCheckedExecutableWithItsArguments) {
    TemporaryFolder folder;
    const fs::path report = folder.path() / "report.txt";
    const std::string reportText = Utf8(report);
    // Run once with a folder holding a blank and once with a non-ASCII folder, so both quoting and
    // UTF-8 conversion of the program path are exercised.
    for (const std::string& programFolder :
         {std::string("Some Folder"), std::string(kNonAsciiName)}) {
        SCOPED_TRACE(programFolder);
        // What Windows would run for an unquoted "<folder>\Some Folder\orvalith.exe ...": the
        // first words that name a program.
        const fs::path planted = PlaceProgram(folder.path() / "Some.exe");
        const fs::path program =
            PlaceProgram(folder.path() / PathFromUtf8(programFolder) / "orvalith.exe");
        // A report left by the previous round must not satisfy this one.
        fs::remove(report);

        // The argument text is passed on as it is: the quoted report path and "two words" each
        // arrive as one argument, and the double blank before -n adds no empty argument.
        Launched process(platform::Launch(
            Utf8(program),
            "\"" + reportText + "\" exit \"two words\"  -n --TCP-Notify 127.0.0.1:1"));
        ASSERT_TRUE(process.Started());
        ASSERT_TRUE(WaitUntil([&] { return process.HasExited(); }, 20s));
        // The program appears twice, as the file it was started from and as argv[0]; the split
        // arguments follow in order.
        const std::vector<std::string> expected = {Utf8(program),  Utf8(program), reportText,
                                                   "exit",         "two words",   "-n",
                                                   "--TCP-Notify", "127.0.0.1:1"};
        EXPECT_EQ(LinesOf(report), expected);
        // Removed so the next round can place Some.exe again, since CopyChild fails on an existing
        // file.
        fs::remove(planted);
    }
}

TEST(Launch, FailsForAProgramThatIsNotThere) {
    TemporaryFolder folder;
    // A program that does not exist makes Launch return nullopt rather than a process.
    EXPECT_FALSE(platform::Launch(Utf8(folder.path() / "missing.exe"), "").has_value());
}

TEST(Launch, TellsWhenTheProgramEndedBeforeItCouldNotify) {
    // The direct start stops waiting for the start notification once this says so.
    TemporaryFolder folder;
    const fs::path program = PlaceProgram(folder.path() / "orvalith.exe");
    // The "exit" copy ends at once with code 3, while the "wait" copy keeps running for the whole
    // test.
    Launched ending(platform::Launch(Utf8(program), "- exit"));
    Launched running(platform::Launch(Utf8(program), "- wait"));
    ASSERT_TRUE(ending.Started());
    ASSERT_TRUE(running.Started());
    EXPECT_TRUE(WaitUntil([&] { return ending.HasExited(); }, 20s));
    // Checked only after the other process has ended, so a HasExited that always reported true
    // would fail here.
    EXPECT_FALSE(running.HasExited());
}

TEST(Launch, PassesNoHandlesToTheNewProcess) {
    // The new instance outlives us; our sockets and pipes must not stay open in it. A pipe
    // whose only writing end we hand out as inheritable shows whether the child took it.
    TemporaryFolder folder;
    const fs::path program = PlaceProgram(folder.path() / "orvalith.exe");
#ifdef _WIN32
    // The pipe is created inheritable on purpose, so only Launch's own settings can keep the
    // writing end out of the child.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    // The writing end is still open in this process when Launch runs, so a child that inherits
    // handles would receive it.
    Launched process(platform::Launch(Utf8(program), "- wait"));
    CloseHandle(writeEnd);
    ASSERT_TRUE(process.Started());
    // PeekNamedPipe fails with ERROR_BROKEN_PIPE only once every copy of the writing end is
    // closed, which shows the child holds none.
    EXPECT_FALSE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE))
        << "the writing end lives on in the child";
    CloseHandle(readEnd);
#else
    int ends[2];
    // A pipe without close-on-exec survives exec, so the child keeps the writing end unless Launch
    // closes it.
    ASSERT_EQ(::pipe(ends), 0);  // no close-on-exec
    Launched process(platform::Launch(Utf8(program), "- wait"));
    ::close(ends[1]);
    ASSERT_TRUE(process.Started());
    // A zero timeout makes the poll return at once. POLLHUP on the reading end is set only when no
    // process holds the writing end any more.
    pollfd hangUp{ends[0], POLLIN, 0};
    EXPECT_EQ(::poll(&hangUp, 1, 0), 1);
    EXPECT_TRUE(hangUp.revents & POLLHUP) << "the writing end lives on in the child";
    ::close(ends[0]);
#endif
}

}  // namespace
}  // namespace raduviroda
