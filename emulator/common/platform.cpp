/*
 * Finds the folder that the emulator's data shares with every user of the machine, and the id of
 * this process, each through the platform's own call.
 */
#include "common/platform.h"

#include <cstdlib>

#ifdef _WIN32
#include <process.h>
#include <shlobj.h>
#else
#include <unistd.h>
#endif

namespace emulator {

namespace fs = std::filesystem;

std::filesystem::path SharedDataFolder() {
#ifdef _WIN32
    PWSTR known = nullptr;
    fs::path base = "C:\\ProgramData";
    // When the lookup fails, the fixed C:\ProgramData stays; the returned string is freed either
    // way, as the call requires.
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known))) base = known;
    CoTaskMemFree(known);
#else
    // An empty PROGRAMDATA counts as unset, so /var/lib is used.
    const char* variable = std::getenv("PROGRAMDATA");
    const fs::path base =
        variable != nullptr && *variable != '\0' ? fs::path(variable) : fs::path("/var/lib");
#endif
    return base / "orvalith";
}

std::int64_t CurrentProcessId() {
#ifdef _WIN32
    return static_cast<std::int64_t>(::_getpid());
#else
    return static_cast<std::int64_t>(::getpid());
#endif
}

}  // namespace emulator
