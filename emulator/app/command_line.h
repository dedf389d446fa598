// The emulator's command line:
//
//   orvalith-emulator [--port N] [--page-port N | --no-page] [--log FILE]
//                     [--memory-budget MIB] [--max-connections N] [--max-unauthenticated N]
//                     [--parent-pid PID] [-n]
//                     [--TCP-Notify ADDR:PORT --TCP-Notify-MessageID M] [other arguments]
//
// Other arguments are accepted and ignored (GetEmulatorInfo reports the whole command line),
// because the application is started with arguments of its own that mean nothing here.
#pragma once

#include "common/options.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct CommandLine {
    unsigned port = 0;  // 0: the system chooses
    // The page a person watches the emulator on (page/web_server.h); 0: the system chooses.
    unsigned pagePort = 0;
    bool page = true;
    std::string logPath;  // the connector's log; empty: none
    bool help = false;
    // The memory the table (and an open transaction beside it) may take, in bytes; empty: the
    // default (kDefaultMemoryBudget).
    std::optional<std::uint64_t> memoryBudget;
    // The bounds on the command server's connections (ConnectorOptions); empty: the defaults.
    std::optional<std::size_t> maxConnections;
    std::optional<std::size_t> maxUnauthenticated;
    // The process this emulator runs for: it closes when that one has ended
    // (common/parent_watch.h).
    std::optional<std::int64_t> parentPid;
    // Where to send the start notification, and under which id.
    std::string notifyAddress;
    unsigned notifyPort = 0;
    std::string notifyMessageId;

    bool notify() const { return notifyPort != 0; }
};

inline constexpr const char* kUsage =
    "usage: orvalith-emulator [--port N] [--page-port N | --no-page] [--log FILE]\n"
    "                         [--memory-budget MIB] [--max-connections N]\n"
    "                         [--max-unauthenticated N] [--parent-pid PID] [-n]\n"
    "                         [--TCP-Notify ADDR:PORT --TCP-Notify-MessageID ID]\n";

// The range of --memory-budget, in MiB.
inline constexpr std::uint64_t kLeastMemoryBudgetMiB = 16;
inline constexpr std::uint64_t kMostMemoryBudgetMiB = std::uint64_t{1} << 20;

// `arguments` includes the program name. Empty, with `error` set, for a command line that
// cannot be followed.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error);

}  // namespace emulator
