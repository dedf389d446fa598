// OrvalithStarter, the launcher service. A client on this machine finds it through the port
// file OrvalithStarterPort.ini in the starter folder, asks it whether it can start the
// application (CheckOrvalithStartup), and has it start an instance (StartOrvalith): the starter
// runs the executable with the notify options, waits for the new instance's start notification
// and answers with the address and port the instance listens on.
//
// The service itself; its command line is in command_line.h, what clients may pass on to an
// instance in arguments.h, and the platform's part in spawn.h.
#pragma once

#include "starter/arguments.h"
#include "starter/spawn.h"

#include "orvalith/OrvalithNetworkConnector.h"

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#else
#include <boost/asio/signal_set.hpp>

#include <csignal>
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
    // Per platform (spawn_posix.cpp, spawn_windows.cpp), on `io`'s thread too.
    // Start and stop learning of children that end (POSIX: SIGCHLD).
    void WatchChildren();
    void StopWatchingChildren();
    // Runs `words` (the executable first) as an instance, its output going where
    // limits_.instanceOutput says, and keeps it among the children with its start's
    // notification name `start`. Its process id; nothing, with `error` set, when it did not run.
    std::optional<ProcessId> SpawnChild(const std::vector<std::string>& words,
                                        const std::string& start, std::string* error);
    // Learns of the end of the child just started, should it end early.
    void WatchChild(ProcessId pid);
    // Takes note of children that ended and were not noted yet (ChildGone).
    void ReapChildren();
#ifdef _WIN32
    void ChildEnded(ProcessId pid);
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
    boost::asio::signal_set childEnded_{io_, SIGCHLD};
#endif
    bool stopped_ = false;
    // Starts waiting for their notification, by the notification's message name.
    std::map<std::string, PendingStart> starts_;
    // Every child that has not been reaped yet.
    std::map<ProcessId, Child> children_;
};

}  // namespace starter
