// OrvalithStarter, the launcher service. A client on this machine finds it through the port
// file OrvalithStarterPort.ini in the starter folder, asks it whether it can start the
// application (CheckOrvalithStartup), and has it start an instance (StartOrvalith): the starter
// runs the executable with the notify options, waits for the new instance's start notification
// and answers with the address and port the instance listens on.
//
// Everything but main() lives here, so that the tests can check the pieces in their own process.
#pragma once

#include "common/utf8_path.h"
#include "orvalith/OrvalithNetworkConnector.h"

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#else
#include <boost/asio/signal_set.hpp>

#include <sys/types.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace starter {

// --- the command line ----------------------------------------------------------------------

// An option that clients may have passed on to an instance in the Arguments of StartOrvalith.
struct AllowedOption {
    std::string name;         // "--port"
    bool takesValue = false;  // "--port N" or "--port=N"; else a flag alone
    bool operator==(const AllowedOption&) const = default;
};

// What every client may pass on: -n (which the starter adds anyway) and --port N (where the
// instance listens; it reports the port whichever it is). Everything else the emulator acts on
// reaches beyond what a client may do through commands: --log writes a file anywhere the user
// may write, and the notify options are the starter's own.
std::vector<AllowedOption> DefaultAllowedOptions();

// Options the starter puts on an instance's command line itself; no client may give them, and
// the command line cannot allow them.
inline constexpr const char* kReservedOptions[] = {"--TCP-Notify", "--TCP-Notify-MessageID"};

// How many instances started by the starter may run at once.
inline constexpr unsigned kDefaultMaxInstances = 8;
inline constexpr unsigned kMostMaxInstances = 1000;

struct CommandLine {
    unsigned port = 0;         // 0: the system chooses
    std::string emulatorPath;  // empty: orvalith-emulator beside our own executable
    std::string logPath;       // the connector's log; empty: none
    // How long a started instance may take to send its start notification.
    std::chrono::milliseconds startTimeout{60000};
    // The options clients may pass on: the defaults, and those of --allow-flag and
    // --allow-option.
    std::vector<AllowedOption> allowedOptions = DefaultAllowedOptions();
    unsigned maxInstances = kDefaultMaxInstances;
    // The bounds on the server's connections (ConnectorOptions); empty: the defaults.
    std::optional<std::size_t> maxConnections;
    std::optional<std::size_t> maxUnauthenticated;
    std::string instanceOutput;  // StarterLimits::instanceOutput
    // The process the starter runs for: it ends when that one has ended (parent_watch.h).
    std::optional<std::int64_t> parentPid;
    bool help = false;
};

inline constexpr const char* kUsage =
    "usage: OrvalithStarter [--port N] [--emulator PATH] [--log FILE] [--start-timeout MS]\n"
    "                       [--max-instances N] [--allow-flag NAME]... [--allow-option NAME]...\n"
    "                       [--max-connections N] [--max-unauthenticated N]\n"
    "                       [--instance-output FILE] [--parent-pid PID]\n";

// `arguments` includes the program name. Empty, with `error` set, for a command line that
// cannot be followed (unknown options among it: nobody starts the starter with words of
// their own).
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error);

// --- the platform ---------------------------------------------------------------------------

inline constexpr const char* kPortFileName = "OrvalithStarterPort.ini";

#ifdef _WIN32
using ProcessId = unsigned long;  // DWORD
#else
using ProcessId = pid_t;
#endif

// Path text is UTF-8 inside the program, as in the emulator; a path becomes UTF-16 only where
// Windows is called, never through the ANSI code page.
using emulator::PathFromUtf8;
using emulator::Utf8Arguments;
using emulator::Utf8FromPath;

// <Documents>/OrvalithStarter, where clients look for the port file. Documents is, on Windows,
// the shell's Documents folder (SHGetFolderPathW, CSIDL_PERSONAL); elsewhere
// XDG_DOCUMENTS_DIR when set and not empty, else $HOME/Documents. Nothing when it is unknown.
std::optional<std::filesystem::path> StarterFolder();

// Creates the folder when needed and writes the port in decimal as the first line of
// OrvalithStarterPort.ini. The file is replaced whole (written aside, then renamed), so a
// client never reads half a port. False, with `error` set, when that fails.
bool WritePortFile(const std::filesystem::path& folder, int port, std::string* error);

// The application's executable when none is given: orvalith-emulator (orvalith-emulator.exe on
// Windows) in the folder of our own executable (/proc/self/exe or the module's file name, else
// the folder of `argv0`).
std::filesystem::path DefaultEmulatorPath(const char* argv0);

// Why `path` cannot be run (missing, not a file, not executable; on Windows: not a Windows
// program), naming it; nothing when it can.
std::optional<std::string> ExecutableProblem(const std::filesystem::path& path);

// One command line for CreateProcess that the child's C runtime (CommandLineToArgvW rules)
// splits back into exactly `words`, the program first.
std::string QuoteCommandLine(const std::vector<std::string>& words);

// The words of the Arguments of StartOrvalith: blanks (space, tab, newline) separate words,
// except within double quotes; the quotes themselves are dropped, so "" alone is an empty word.
// The same rule the extension applies to the command line of a direct start.
std::vector<std::string> SplitArguments(std::string_view text);

// Why the words of Arguments may not be passed on, naming the first word that may not; nothing
// when every word is an allowed option or the value right after an allowed option that takes
// one. A careful launcher refuses rather than drops: a start with fewer words than asked for
// would be an instance other than the one the client wanted, without its knowing.
std::optional<std::string> ArgumentsProblem(const std::vector<std::string>& words,
                                            const std::vector<AllowedOption>& allowed);

// --- the service ----------------------------------------------------------------------------

// What the starter lets its clients do.
struct StarterLimits {
    std::vector<AllowedOption> allowedOptions = DefaultAllowedOptions();
    // Instances started and still running (or still starting); beyond it a start fails.
    unsigned maxInstances = kDefaultMaxInstances;
    // The file that instances append their standard output and error to; empty: the null
    // device. Instances outlive the starter: one that kept the starter's output would keep
    // whoever reads it waiting until the instance ended.
    std::string instanceOutput;
};

// Answers the commands that arrive under "JsonNetworkCommand" and takes the start
// notifications of the instances it started.
//
// Starts run side by side: a StartOrvalith neither blocks the connector's threads nor waits
// for another start. The bookkeeping of starts and child processes runs on `io`, which the
// owner runs on one thread of its own (the main thread): the connector's handlers only post
// to it. Children are reaped when they end, whether or not a start still waits for them, so
// none is left a zombie: on POSIX on SIGCHLD, which must not be blocked on the thread that runs
// `io`; on Windows each child's process handle is waited for and closed when it is signalled.
class Starter : public orvalith::OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    using LogSink = std::function<void(const std::string&)>;

    // `emulator`: the executable to start (an absolute path).
    Starter(orvalith::OrvalithNetworkConnector& connector, boost::asio::io_context& io,
            std::filesystem::path emulator, std::chrono::milliseconds startTimeout,
            LogSink log = nullptr, StarterLimits limits = StarterLimits{});
    ~Starter() override;

    Starter(const Starter&) = delete;
    Starter& operator=(const Starter&) = delete;

    // Registers for "JsonNetworkCommand" with the connector and starts watching for children
    // that end.
    void Start();
    // Unregisters every name and stops watching. Starts still waiting get no reply: their
    // clients see the connection end when the connector shuts down. Call it on `io`'s thread or
    // once `io` no longer runs, and shut the connector down before destroying the starter.
    void Stop();

    bool HandleCommand(orvalith::OrvalithNetworkConnector& connector,
                       const orvalith::MessageOrigin& origin, const char* name,
                       const char* payload) override;

  private:
    struct PendingStart {
        orvalith::MessageOrigin client;
        std::string messageId;
        ProcessId pid = 0;
        std::unique_ptr<boost::asio::steady_timer> deadline;
    };

    struct Child {
        // The notification name of its start while that start waits; empty once answered.
        std::string start;
#ifdef _WIN32
        // Open until the child has ended: Windows keeps its exit code (and its id) for us.
        std::unique_ptr<boost::asio::windows::object_handle> process;
#endif
    };

    void HandleJsonCommand(const orvalith::MessageOrigin& origin, const char* payload);
    void Reply(const orvalith::MessageOrigin& origin, const std::string& messageId,
               std::string text);

    // On `io`'s thread.
    void BeginStart(orvalith::MessageOrigin client, std::string messageId,
                    std::vector<std::string> words);
    void Notified(const std::string& name, const std::string& payload);
    void TimedOut(const std::string& name);
    void WatchChildren();
#ifdef _WIN32
    void WatchChild(ProcessId pid);
    void ChildEnded(ProcessId pid);
#else
    void ReapChildren();
#endif
    void ChildGone(ProcessId pid, const std::string& start, const std::string& end);
    void Finish(const std::string& name, std::string reply);
    // The id of a start's notification: 128 random bits as hexadecimal text.
    static std::string NewMessageId();

    orvalith::OrvalithNetworkConnector& connector_;
    boost::asio::io_context& io_;
    const std::filesystem::path emulator_;
    const std::chrono::milliseconds startTimeout_;
    LogSink log_;
    const StarterLimits limits_;
#ifndef _WIN32
    boost::asio::signal_set childEnded_;
#endif
    bool stopped_ = false;
    // Starts waiting for their notification, by the notification's message name.
    std::map<std::string, PendingStart> starts_;
    // Every child that has not been reaped yet.
    std::map<ProcessId, Child> children_;
};

}  // namespace starter
