#include "common/platform.h"

#include "common/file_io.h"

#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#include <shlobj.h>
#else
#include <unistd.h>
#endif

namespace emulator {

namespace fs = std::filesystem;

namespace {

// For messages: path::string() would convert to the ANSI code page on Windows, which fails on
// folder names it cannot spell.
std::string PathText(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::filesystem::path SharedDataFolder() {
#ifdef _WIN32
    PWSTR known = nullptr;
    fs::path base = "C:\\ProgramData";
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known))) base = known;
    CoTaskMemFree(known);
#else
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

Status WritePortFile(const fs::path& folder, int port) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return Status::Error("cannot create " + PathText(folder) + ": " + error.message());
    }
    // The shared data folder may be writable by every user of the machine: an open of the port
    // file by its name would follow a link planted there and overwrite whatever it names.
    const fs::path path = folder / kPortFileName;
    if (Status s = WriteWholeFile(path, std::to_string(port) + "\n"); !s) {
        return Status::Error("cannot write " + PathText(path) + ": " + s.message());
    }
    return Status::Ok();
}

}  // namespace emulator
