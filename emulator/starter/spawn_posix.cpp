// The launcher's platform layer on POSIX systems: posix_spawn for instances, SIGCHLD and waitpid
// for their ends.
#include "starter/spawn.h"

#include "common/text.h"
#include "starter/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

extern char** environ;

namespace starter {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> NonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string DescribeEnd(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        const char* name = ::strsignal(number);
        return "signal " + std::to_string(number) + (name ? std::string(" (") + name + ")" : "");
    }
    return "status " + std::to_string(status);
}

// Descriptors the child must not inherit: our listening socket and our connections above all.
// An instance holding them would keep our port taken, and our clients' connections open, after
// we ended.
int CloseInheritedDescriptors(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
    (void)actions;
    // Without closefrom in posix_spawn: mark what is open now close-on-exec. Sockets opened by
    // another thread between this and the spawn could still slip through.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        const auto fd = emulator::ParseNumber<int>(name, STDERR_FILENO + 1, 1 << 30);
        if (fd) {
            const int flags = ::fcntl(*fd, F_GETFD);
            if (flags >= 0) ::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    return 0;
#endif
}

// Runs `words` (the executable first) as a child with standard input on /dev/null and
// standard output and error appended to `output` (/dev/null when empty or when it cannot be
// opened), in a process group of its own: an instance belongs to the client that asked for it,
// so a Ctrl-C meant for the starter does not reach it.
std::optional<ProcessId> Spawn(const std::vector<std::string>& words, const std::string& output,
                               std::string* error) {
    std::vector<char*> argv;
    std::vector<std::string> copies = words;
    for (auto& word : copies) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    int appended = -1;
    if (!output.empty()) {
        appended = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    int result =
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (result == 0) {
        result = appended >= 0
                     ? ::posix_spawn_file_actions_adddup2(&actions, appended, STDOUT_FILENO)
                     : ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                                          O_WRONLY, 0);
    }
    if (result == 0) {
        result = ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (result == 0) result = CloseInheritedDescriptors(&actions);

    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, number);
    if (result == 0) {
        result = ::posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (result == 0) result = ::posix_spawnattr_setpgroup(&attributes, 0);
    if (result == 0) result = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (result == 0) result = ::posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t pid = -1;
    if (result == 0) {
        result = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (appended >= 0) ::close(appended);
    if (result != 0) {
        if (error) *error = emulator::ErrnoText(result);
        return std::nullopt;
    }
    return pid;
}

}  // namespace

std::optional<fs::path> DocumentsFolder() {
    // The same lookup as the extension's, so that both agree without reading
    // ~/.config/user-dirs.dirs.
    if (auto documents = NonEmptyEnvironment("XDG_DOCUMENTS_DIR")) return PathFromUtf8(*documents);
    if (auto home = NonEmptyEnvironment("HOME")) return PathFromUtf8(*home) / "Documents";
    return std::nullopt;
}

fs::path OwnExecutable() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

const char* const kEmulatorFileName = "orvalith-emulator";

std::optional<std::string> NotExecutable(const fs::path& path) {
    if (::access(path.c_str(), X_OK) != 0) return emulator::ErrnoText(errno);
    return std::nullopt;
}

// --- the service's children ----------------------------------------------------------------

void Starter::WatchChildren() {
    childEnded_.async_wait([this](const boost::system::error_code& error, int) {
        if (error || stopped_) return;
        ReapChildren();
        WatchChildren();
    });
}

void Starter::StopWatchingChildren() {
    boost::system::error_code ignored;
    childEnded_.cancel(ignored);
}

std::optional<ProcessId> Starter::SpawnChild(const std::vector<std::string>& words,
                                             const std::string& start, std::string* error) {
    const auto pid = Spawn(words, limits_.instanceOutput, error);
    if (pid) children_[*pid].start = start;
    return pid;
}

void Starter::WatchChild(ProcessId) {
    // SIGCHLD is handled on this thread too, so an early end is seen by the next reaping at
    // the latest; reaping now merely answers sooner.
    ReapChildren();
}

void Starter::ReapChildren() {
    // Signals merge: one SIGCHLD may stand for several ended children, so every child is asked.
    for (auto child = children_.begin(); child != children_.end();) {
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(child->first, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == 0) {
            ++child;
            continue;
        }
        const pid_t pid = child->first;
        const std::string start = child->second.start;
        child = children_.erase(child);
        ChildGone(pid, start, reaped == pid ? DescribeEnd(status) : "an unknown status");
    }
}

}  // namespace starter
