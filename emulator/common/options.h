// What the command lines of both programs share: the bounds on the command server's
// connections and the process they run for (--parent-pid, parent_watch.h).
#pragma once

#include "common/text.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace emulator {

// The range of --max-connections and --max-unauthenticated.
inline constexpr std::size_t kMostConnections = 65536;

// The range of --parent-pid: a process id, on POSIX a positive pid_t, on Windows a DWORD.
inline constexpr std::int64_t kMostProcessId = 0xFFFFFFFFLL;

// "--parent-pid TEXT" as a process id; empty, with `error` set, for anything else.
inline std::optional<std::int64_t> ParseParentPid(const std::string& text, std::string* error) {
    const auto pid = ParseNumber<std::int64_t>(text, 1, kMostProcessId);
    if (!pid && error) {
        *error = "--parent-pid ";
        *error += text;
        *error += " is not a process id (a whole number from 1 to ";
        *error += std::to_string(kMostProcessId);
        *error += ")";
    }
    return pid;
}

}  // namespace emulator
