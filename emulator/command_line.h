// The emulator's command line:
//
//   orvalith-emulator [--port N] [--log FILE] [-n]
//                     [--TCP-Notify ADDR:PORT --TCP-Notify-MessageID M] [other arguments]
//
// Other arguments are accepted and ignored (GetEmulatorInfo reports the whole command line),
// because the application is started with arguments of its own that mean nothing here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace emulator {

struct CommandLine {
    unsigned port = 0;    // 0: the system chooses
    std::string logPath;  // the connector's log; empty: none
    bool help = false;
    // Where to send the start notification, and under which id.
    std::string notifyAddress;
    unsigned notifyPort = 0;
    std::string notifyMessageId;

    bool notify() const { return notifyPort != 0; }
};

inline constexpr const char* kUsage =
    "usage: orvalith-emulator [--port N] [--log FILE] [-n]\n"
    "                         [--TCP-Notify ADDR:PORT --TCP-Notify-MessageID ID]\n";

// `arguments` includes the program name. Empty, with `error` set, for a command line that
// cannot be followed.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error);

}  // namespace emulator
