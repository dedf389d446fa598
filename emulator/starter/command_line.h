// The launcher's command line:
//
//   OrvalithStarter [--port N] [--emulator PATH] [--log FILE] [--start-timeout MS]
//                   [--max-instances N] [--allow-flag NAME]... [--allow-option NAME]...
//                   [--max-connections N] [--max-unauthenticated N]
//                   [--instance-output FILE] [--parent-pid PID]
#pragma once

#include "common/options.h"
#include "starter/arguments.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace starter {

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
    // The process the starter runs for: it ends when that one has ended (common/parent_watch.h).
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

}  // namespace starter
