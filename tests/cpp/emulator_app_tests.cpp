// The emulator program itself: its command line, the start notification and port file, ending
// on CloseOrvalith, on SIGTERM (POSIX) and once the process it runs for has ended.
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

// --- the command line ---------------------------------------------------------------------

TEST(CommandLineOptions, MemoryBudgetIsAWholeNumberOfMiB) {
    // Each case parses a fresh argument list whose first entry stands for the program name. The
    // optional is dereferenced at once in the cases expected to parse, and `error` is read only in
    // the refused ones.
    std::string error;
    // Without --memory-budget the budget stays unset; no default is filled in.
    EXPECT_FALSE(ParseCommandLine({"e"}, &error)->memoryBudget.has_value());
    // The value is in MiB and the result is in bytes: 1024 MiB is 1024 × 2^20 = 2^30 bytes,
    // written here as 1 << 30.
    EXPECT_EQ(ParseCommandLine({"e", "--memory-budget", "1024"}, &error)->memoryBudget,
              std::uint64_t{1} << 30);
    // The --name=value form parses like the two-argument form: 16 MiB becomes 16 << 20 = 16777216
    // bytes.
    EXPECT_EQ(ParseCommandLine({"e", "--memory-budget=16"}, &error)->memoryBudget,
              std::uint64_t{16} << 20);
    // 16 is accepted and 15 is refused, so nothing below 16 MiB passes. 1048577, one more than
    // 2^20, is refused at the top. A fraction, a word and an empty text are refused as not whole
    // numbers.
    for (const char* bad : {"15", "1048577", "1.5", "x", ""}) {
        EXPECT_FALSE(ParseCommandLine({"e", "--memory-budget", bad}, &error).has_value()) << bad;
        // Every refusal names the option in the error text.
        EXPECT_NE(error.find("--memory-budget"), std::string::npos) << error;
    }
}

TEST(CommandLineOptions, AreReadAndOthersAreLeftAlone) {
    std::string error;
    // The unknown options --x 1 and -n sit among the known ones. They must neither fail the parse
    // nor shift the values that follow them.
    const auto line =
        ParseCommandLine({"orvalith-emulator", "--x", "1", "-n", "--port", "5000", "--TCP-Notify",
                          "127.0.0.1:40001", "--TCP-Notify-MessageID", "17", "--log=/tmp/l"},
                         &error);
    ASSERT_TRUE(line.has_value()) << error;
    EXPECT_EQ(line->port, 5000u);
    // --TCP-Notify is split at the colon into an address text and a numeric port.
    EXPECT_EQ(line->notifyAddress, "127.0.0.1");
    EXPECT_EQ(line->notifyPort, 40001u);
    // The notification message id is kept as text, not converted to a number.
    EXPECT_EQ(line->notifyMessageId, "17");
    EXPECT_EQ(line->logPath, "/tmp/l");

    // Each list must be refused: an option with no value after it, a port above 65535, a negative
    // port, a port with trailing letters, a notify address with no colon, and the ports 0 and 1
    // after the colon.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"e", "--port"},
                                               {"e", "--port", "70000"},
                                               {"e", "--port=-1"},
                                               {"e", "--port", "12x"},
                                               {"e", "--TCP-Notify", "nocolon"},
                                               {"e", "--TCP-Notify", "host:0"},
                                               {"e", "--TCP-Notify", "host:1"}}) {
        // Only the parse result is checked here; bad.back() in the failure message tells which
        // case went wrong.
        EXPECT_FALSE(ParseCommandLine(bad, &error).has_value()) << bad.back();
    }
}

TEST(CommandLineOptions, ParentPidIsAProcessId) {
    std::string error;
    EXPECT_FALSE(ParseCommandLine({"e"}, &error)->parentPid.has_value());
    EXPECT_EQ(ParseCommandLine({"e", "--parent-pid", "4242"}, &error)->parentPid, 4242);
    // 4294967295 is 2^32 − 1 and is still accepted, so the parsed value is compared against a long
    // long literal.
    EXPECT_EQ(ParseCommandLine({"e", "--parent-pid=4294967295"}, &error)->parentPid, 4294967295LL);
    // 0 and negatives are refused, and so is 4294967296, which is 2^32 and one past the largest
    // accepted value. Judging by these cases, accepted ids run from 1 to 2^32 − 1.
    for (const char* bad : {"0", "-1", "4294967296", "12x", ""}) {
        EXPECT_FALSE(ParseCommandLine({"e", "--parent-pid", bad}, &error).has_value()) << bad;
        EXPECT_NE(error.find("--parent-pid"), std::string::npos) << error;
    }
    // The option given last with no value after it is refused too.
    EXPECT_FALSE(ParseCommandLine({"e", "--parent-pid"}, &error).has_value());
}

// --- the program --------------------------------------------------------------------------

// Collects messages named `name` that arrive at the test's own server, as a client waiting
// for a start notification does.
class NotificationCatcher : public OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    // Runs on the connector's thread for each arriving message of the registered name. A later
    // payload overwrites an earlier one. The lock is released before notify_all, so a woken waiter
    // can take the mutex at once. Returning true reports the message as handled.
    bool HandleCommand(OrvalithNetworkConnector&, const MessageOrigin&, const char*,
                       const char* payload) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            payload_ = payload;
        }
        changed_.notify_all();
        return true;
    }
    // Waits up to `bound` for any payload. The predicate form also covers a payload that arrived
    // before Wait was called, and spurious wakeups. Returns nullopt on timeout; otherwise it
    // returns a copy taken under the lock.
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
    // On Windows programData_ is declared before process_, and members are built in declaration
    // order. So the known folder already points at the test folder when the child starts, and it
    // is restored only after process_ has been destroyed. On POSIX the child gets PROGRAMDATA in
    // its environment instead.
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
        // If the folder could not be redirected, construction throws instead of starting a child
        // that the test could not follow.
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
    // Waits up to `bound` for the first line the child writes to its standard output.
    std::string FirstLine(std::chrono::milliseconds bound) {
        return process_.FirstLine(bound);
    }
    // Gives the exit status if the child ends within `bound`, otherwise nullopt. A bound of 0s
    // only checks the current state, which is how the parent-process test uses it.
    std::optional<int> Exit(std::chrono::milliseconds bound) {
        return process_.Exit(bound);
    }

  private:
#ifdef _WIN32
    test_support::ScopedShellFolder programData_;
#endif
    ChildProcess process_;
};

// Reads the port from a line of the emulator's standard output, matched by ListeningPort against
// the program name. The tests accept any value above 0 as a port.
int PortInLine(const std::string& line) {
    return ListeningPort(line, "orvalith-emulator");
}

TEST(Program, AnnouncesItselfAndEndsOnCloseOrvalith) {
    TemporaryFolder programData;
    NotificationCatcher catcher;
    OrvalithNetworkConnector client("");
    ASSERT_TRUE(client.StartServer("127.0.0.1", 0));
    // The client listens on a port the system picks (port 0). It registers for
    // JsonNetworkResponse:4242, the name the start notification takes from --TCP-Notify-MessageID
    // 4242.
    client.RegisterNetworkCommandHandler("JsonNetworkResponse:4242", &catcher);

    // The arguments include unknown ones (--x 1 -n), which the emulator must pass over and later
    // report back unchanged.
    EmulatorProcess emulator(
        {"--x", "1", "-n", "--TCP-Notify", "127.0.0.1:" + std::to_string(client.GetServerPort()),
         "--TCP-Notify-MessageID", "4242"},
        programData.path());
    // The child's first standard output line gives its port; 20 seconds allows for a slow start.
    const int port = PortInLine(emulator.FirstLine(20s));
    ASSERT_GT(port, 0);

    // The notification is a JSON command named StartNotification. Its Param carries the same port
    // and the address the emulator listens on.
    const auto notification = catcher.Wait(20s);
    ASSERT_TRUE(notification.has_value());
    const auto parsed = Parse(*notification);
    EXPECT_STREQ(parsed["JsonCommand"][0]["Name"].GetString(), "StartNotification");
    EXPECT_EQ(parsed["JsonCommand"][1]["Param"]["Port"].GetInt(), port);
    EXPECT_STREQ(parsed["JsonCommand"][1]["Param"]["Address"].GetString(), "127.0.0.1");

    // The port file sits in an orvalith folder under ProgramData and holds the port as its first
    // number. If the file is missing, filePort stays 0 and the check fails.
    std::ifstream portFile(programData.path() / "orvalith" / "LastOrvalithPort.ini");
    int filePort = 0;
    portFile >> filePort;
    EXPECT_EQ(filePort, port);

    const std::string info =
        R"({"JsonCommand": [{"Name": "GetEmulatorInfo"}, {"Param": {"MessageID": "1"}}, )"
        R"({"Data": {}}]})";
    // The reply to MessageID 1 comes back named JsonNetworkResponse:1, which SendCommandSync waits
    // for with a limit of 10000 ms.
    ReplyCapture capture;
    ASSERT_TRUE(client.SendCommandSync("127.0.0.1", static_cast<unsigned>(port),
                                       "JsonNetworkCommand", info.data(), info.size(), &capture,
                                       "JsonNetworkResponse:1", 10000));
    const auto reply = Parse(capture.Text());
    const auto& param = reply["JsonCommand"][1]["Param"];
    // The Pid reported is the child's own, not this test process's.
    EXPECT_EQ(param["Pid"].GetInt64(), emulator.pid());
    // The reported arguments hold what was passed, in order, including the unknown options.
    EXPECT_NE(ToJson(param["Arguments"]).find(R"("--x","1","-n","--TCP-Notify")"),
              std::string::npos)
        << ToJson(param["Arguments"]);

    const std::string close =
        R"({"JsonCommand": [{"Name": "CloseOrvalith"}, {"Param": {}}, {"Data": {}}]})";
    // CloseOrvalith has no MessageID and gets no reply, so no capture and no reply name are given,
    // and the call only sends.
    ASSERT_TRUE(client.SendCommandSync("127.0.0.1", static_cast<unsigned>(port),
                                       "JsonNetworkCommand", close.data(), close.size(), nullptr,
                                       nullptr, 10000));
    // Closing cleanly means exiting with code 0 within 20 seconds.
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
    // kill returns 0 once the signal has been sent; the emulator must then end by itself with exit
    // code 0.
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
    // Parent and child share one ProgramData folder; only their standard output lines are used to
    // find their ports.
    EmulatorProcess parent({"--no-page"}, programData.path());
    ASSERT_GT(PortInLine(parent.FirstLine(20s)), 0);
    // The child is told to run for the parent's pid.
    EmulatorProcess child({"--no-page", "--parent-pid", std::to_string(parent.pid())},
                          programData.path());
    ASSERT_GT(PortInLine(child.FirstLine(20s)), 0);
    // Exit(0s) only looks, so nullopt means the child is still running while its parent lives.
    EXPECT_FALSE(child.Exit(0s).has_value()) << "ended while the process it runs for runs";

    // The parent is killed and then waited for, so it has surely ended before the test waits on
    // the child.
    parent.Kill();
    ASSERT_TRUE(parent.Exit(20s).has_value());
    const auto status = child.Exit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after the process it ran for ended";
    EXPECT_EQ(ExitCodeOf(*status), 0);
}

#ifndef _WIN32
// Clock ticks since the machine started: now (from /proc/uptime), or when this process started.
double TicksNow() {
    // The first field of /proc/uptime is the number of seconds since boot. Multiplied by the ticks
    // per second from sysconf it gives ticks: 1000.5 s at 100 ticks per second is 100050 ticks.
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    return seconds * static_cast<double>(::sysconf(_SC_CLK_TCK));
}
double TicksAtOwnStart() {
    // In /proc/self/stat the second field is the command name in parentheses, and it may itself
    // hold spaces or ')'.
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    // The text is cut after the last ')' and the space that follows it, so the stream starts at
    // field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: the start
    // Reading fields 3 through 22 leaves the last one read in `field`.
    return std::stod(field);
}
#endif

TEST(ParentWatch, TellsOnceTheProcessHasEndedAndNotBefore) {
#ifndef _WIN32
    // POSIX tells starts by the clock tick: a child started in this process's own tick would
    // not look younger.
    ASSERT_TRUE(test_support::WaitUntil([] { return TicksNow() > TicksAtOwnStart() + 1; }, 5s));
#endif
    // Both ways of watching go through the same checks: once by polling and once by the system's
    // own notice.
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
        // With the second option set, Start refuses the watched child, which started after this
        // test process. It says so in the Status and leaves `watch` null. The same io and counter
        // are reused by the real start below.
        EXPECT_NE(younger.message().find("started after this program"), std::string::npos)
            << younger.message();
        EXPECT_EQ(watch, nullptr);
        // With the second option cleared, Start accepts the same pid. The callback counts and then
        // stops io, so run_for returns as soon as the callback fires.
        const Status started = ParentWatch::Start(
            io, static_cast<std::int64_t>(watched.pid()),
            [&] {
                ++told;
                io.stop();
            },
            &watch, ParentWatch::Options{polling, false});
        ASSERT_TRUE(started.ok()) << started.message();
        // poll runs only handlers that are ready and does not wait. A call to the callback here
        // would mean the watch fired while the process still runs.
        io.poll();
        EXPECT_EQ(told, 0);

        watched.Kill();
        // run_for returns early once the callback calls stop. told must be exactly 1, so the
        // callback fires once and only once.
        io.run_for(20s);
        EXPECT_EQ(told, 1);
    }
}

TEST(Program, RefusesToRunForAProcessThatHasEnded) {
    TemporaryFolder programData;
    EmulatorProcess parent({"--no-page"}, programData.path());
    ASSERT_GT(PortInLine(parent.FirstLine(20s)), 0);
    // The pid is kept while the process is killed and waited for, so the id names a process that
    // has ended.
    const auto gone = parent.pid();
    parent.Kill();
    ASSERT_TRUE(parent.Exit(20s).has_value());

    EmulatorProcess child({"--no-page", "--parent-pid", std::to_string(gone)}, programData.path());
    // The child must end on its own, with exit code 1.
    const auto status = child.Exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCodeOf(*status), 1);
    // An empty first line within one second means the child never printed a listening port.
    EXPECT_EQ(child.FirstLine(1s), "") << "it listened";
}

TEST(Program, RefusesABadCommandLine) {
    TemporaryFolder programData;
    // 99999 is above 65535, the largest TCP port, so parsing fails. The emulator exits with code 2
    // here, unlike code 1 for a parent that has ended.
    EmulatorProcess emulator({"--port", "99999"}, programData.path());
    const auto status = emulator.Exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCodeOf(*status), 2);
}

}  // namespace
}  // namespace emulator
