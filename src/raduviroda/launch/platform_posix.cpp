#include "launch/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace raduviroda::platform {

namespace {

// An empty value counts as unset: `NAME= program` is the usual way to clear one for one run.
std::optional<std::string> NonEmptyEnvironment(const char* name) {
    std::optional<std::string> value = GetEnvironment(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> FirstLineOf(const std::string& path) {
    std::ifstream stream(path);
    std::string line;
    if (!stream.good() || !std::getline(stream, line)) return std::nullopt;
    return line;
}

bool IsProcessEntryName(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

// A zombie keeps its comm until its parent reaps it, but it runs nothing any more. Its
// executable link is gone, so only the comm fallback needs this check.
bool HasExited(const std::string& processFolder) {
    std::optional<std::string> stat = FirstLineOf(processFolder + "/stat");
    if (!stat) return true;
    // "PID (comm) S ...": comm may itself hold blanks and parentheses, the state follows the
    // last closing one.
    const std::size_t nameEnd = stat->rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat->size()) return true;
    const char state = (*stat)[nameEnd + 2];
    return state == 'Z' || state == 'X';
}

bool ProcessRuns(const std::string& processFolder, std::string_view executableFileName) {
    std::error_code error;
    const std::filesystem::path target =
        std::filesystem::read_symlink(processFolder + "/exe", error);
    if (!error) return posix::ExecutableNameFromLink(target.native()) == executableFileName;
    // Kernel threads have no executable, and another user's process hides its link from us
    // (unlike Windows, which lists every process's image name). comm is readable for both.
    std::optional<std::string> comm = FirstLineOf(processFolder + "/comm");
    return comm && posix::CommNameMatches(*comm, executableFileName) && !HasExited(processFolder);
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

}  // namespace

namespace posix {

std::string_view ExecutableNameFromLink(std::string_view linkTarget) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (linkTarget.size() > kDeleted.size() &&
        linkTarget.substr(linkTarget.size() - kDeleted.size()) == kDeleted) {
        linkTarget.remove_suffix(kDeleted.size());
    }
    const std::size_t slash = linkTarget.rfind('/');
    return slash == std::string_view::npos ? linkTarget : linkTarget.substr(slash + 1);
}

bool CommNameMatches(std::string_view comm, std::string_view executableFileName) {
    if (executableFileName.size() <= kCommNameLength) return comm == executableFileName;
    return executableFileName.substr(0, kCommNameLength) == comm;
}

}  // namespace posix

std::optional<std::string> DocumentsFolder() {
    // Only the environment, not ~/.config/user-dirs.dirs: whoever writes the launcher's port
    // file (the launcher, the emulator, a test) can agree with us without parsing that file.
    if (std::optional<std::string> documents = NonEmptyEnvironment("XDG_DOCUMENTS_DIR")) {
        return documents;
    }
    if (std::optional<std::string> home = NonEmptyEnvironment("HOME")) {
        return *home + "/Documents";
    }
    return std::nullopt;
}

std::optional<std::string> ProgramDataFolder() {
    // Same variable name as on Windows, so that a test or a packaged install can relocate it.
    if (std::optional<std::string> programData = NonEmptyEnvironment("PROGRAMDATA")) {
        return programData;
    }
    return std::string("/var/lib");
}

char PathSeparator() {
    return '/';
}

bool IsProcessRunning(std::string_view executableFileName) {
    if (executableFileName.empty()) return false;
    std::unique_ptr<DIR, DirectoryCloser> proc(opendir("/proc"));
    if (!proc) return false;
    // Processes come and go during the walk; one that vanished simply does not match.
    while (const dirent* entry = readdir(proc.get())) {
        if (!IsProcessEntryName(entry->d_name)) continue;
        if (ProcessRuns(std::string("/proc/") + entry->d_name, executableFileName)) return true;
    }
    return false;
}

std::optional<std::string> GetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

const char* StarterExecutableName() {
    return "OrvalithStarter";
}

}  // namespace raduviroda::platform

namespace raduviroda::platform {

std::optional<LaunchedProcess> Launch(const std::string& executablePath,
                                      const std::string& arguments, const std::string& outputPath) {
    if (executablePath.empty()) return std::nullopt;
    std::vector<std::string> words = {executablePath};
    for (std::string& word : SplitCommandLine(arguments)) words.push_back(std::move(word));
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int output = -1;
    if (!outputPath.empty()) {
        output = ::open(outputPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    if (output < 0) output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Duplicated onto 0, 1 and 2 before everything above 2 is closed.
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The new instance must not inherit our sockets (the session's listening socket and its
    // connections): it would keep them open after this process ended.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    // A process group of its own: a Ctrl-C meant for the Python program must not end the
    // instance it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    if (result != 0) return std::nullopt;
    return LaunchedProcess{pid};
}

bool HasExited(LaunchedProcess& process) {
    if (process.id <= 0) return true;
    int status = 0;
    const pid_t result = waitpid(static_cast<pid_t>(process.id), &status, WNOHANG);
    if (result == 0) return false;
    process.id = -1;  // reaped (or not ours to wait for)
    return true;
}

void Detach(LaunchedProcess& process) {
    if (process.id <= 0) return;
    const auto pid = static_cast<pid_t>(process.id);
    process.id = -1;
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace raduviroda::platform
