// The emulator's command line:
//
//   orvalith-emulator [--port N] [--log FILE] [-n]
//                     [--TCP-Notify ADDR:PORT --TCP-Notify-MessageID M] [other arguments]
//
// Other arguments are accepted and ignored (GetEmulatorInfo reports the whole command line),
// because the application is started with arguments of its own that mean nothing here.
#pragma once

#include <charconv>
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

// `text` as a whole decimal number from `lowest` to `highest`; empty for anything else.
template <typename Number>
std::optional<Number> ParseNumber(const std::string& text, Number lowest, Number highest) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

inline constexpr const char* kUsage =
    "usage: orvalith-emulator [--port N] [--log FILE] [-n]\n"
    "                         [--TCP-Notify ADDR:PORT --TCP-Notify-MessageID ID]\n";

// `arguments` includes the program name. Empty, with `error` set, for a command line that
// cannot be followed.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error);

}  // namespace emulator
