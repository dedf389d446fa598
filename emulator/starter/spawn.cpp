/*
 * Holds what the starter's platform layer shares on every platform: the port-file folder, the
 * default emulator path and the check that an executable can run, each built on per-platform
 * helpers.
 */
#include "starter/spawn.h"

#include <system_error>

namespace starter {

namespace fs = std::filesystem;

std::optional<fs::path> StarterFolder() {
    if (auto documents = DocumentsFolder()) return *documents / "OrvalithStarter";
    return std::nullopt;
}

fs::path DefaultEmulatorPath(const char* argv0) {
    fs::path self = OwnExecutable();
    // Falls back to `argv0` when the system cannot name our executable.
    if (self.empty()) {
        std::error_code error;
        self = fs::absolute(PathFromUtf8(argv0 != nullptr ? argv0 : ""), error);
    }
    // For example, /x/bin/OrvalithStarter gives /x/bin/orvalith-emulator on POSIX.
    return self.parent_path() / kEmulatorFileName;
}

std::optional<std::string> ExecutableProblem(const fs::path& path) {
    std::error_code error;
    // The error_code overload does not throw.
    const fs::file_status status = fs::status(path, error);
    const std::string named = Utf8FromPath(path);
    if (!fs::exists(status)) {
        // A plain missing file is reported without error text; other failures, such as permission
        // denied, add their message.
        return named + " does not exist" +
               (error && error != std::errc::no_such_file_or_directory
                    ? " (" + error.message() + ")"
                    : "");
    }
    if (!fs::is_regular_file(status)) return named + " is not a file";
    if (auto why = NotExecutable(path)) return named + " is not executable (" + *why + ")";
    return std::nullopt;
}

}  // namespace starter
