// The few operating-system services that discovery needs. Everything above this header is the
// same on every platform; platform_posix.cpp and platform_windows.cpp each provide all of these
// functions and the build compiles exactly one of them. No Python here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace raduviroda::platform {

// The user's Documents folder, without a trailing separator; nullopt when the platform cannot
// name one. Not checked for existence.
// Windows: SHGetFolderPathW(CSIDL_PERSONAL, current path, not verified), converted to UTF-8.
// POSIX: XDG_DOCUMENTS_DIR when set and not empty, else $HOME/Documents (nullopt without HOME).
std::optional<std::string> DocumentsFolder();

// The machine-wide folder where installed programs keep data shared by all users; nullopt when
// the platform cannot name one. Not checked for existence.
// Windows: SHGetKnownFolderPath(FOLDERID_ProgramData, not verified), released with
// CoTaskMemFree, converted to UTF-8.
// POSIX: PROGRAMDATA when set and not empty, else /var/lib.
std::optional<std::string> ProgramDataFolder();

// Windows: '\\'. POSIX: '/'.
char PathSeparator();

// True when some process of the machine runs an executable with exactly this file name (no
// folder part, case distinguished). A process list that cannot be read counts as "no".
// Windows: a Toolhelp snapshot (CreateToolhelp32Snapshot, Process32FirstW/NextW), image names
// compared with lstrcmpW.
// POSIX: the numeric entries of /proc, by the file name of /proc/PID/exe, or by /proc/PID/comm
// where that link is unreadable (see posix::CommNameMatches); zombies do not count.
bool IsProcessRunning(std::string_view executableFileName);

// The variable's value, or nullopt when it is not set. An empty value is returned as such;
// callers decide what empty means. Name and value are UTF-8.
// Windows: GetEnvironmentVariableW, the process's own environment. The C runtime's getenv reads
// a copy taken at start-up, which misses what Python's os.environ sets later.
// POSIX: getenv.
std::optional<std::string> GetEnvironment(const char* name);

// File name of the launcher service's executable: "OrvalithStarter.exe" on Windows,
// "OrvalithStarter" on POSIX.
const char* StarterExecutableName();

// A process started by Launch.
struct LaunchedProcess {
    long long id = -1;  // POSIX: the pid; Windows: the process id
#ifdef _WIN32
    void* handle = nullptr;
#endif
};

// The words of a command line, split as Boost.Process splits one: blanks separate words, a
// double-quoted part keeps its blanks (the quotes are dropped).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Path text in UTF-8, as everything above this layer keeps it, as a path that the file system
// library and the standard streams open. Windows: the UTF-16 path (a narrow path would be read
// in the ANSI code page, which cannot spell every folder name); POSIX: the bytes as they are.
std::filesystem::path PathFromUtf8(std::string_view utf8);

// Starts exactly the executable at `executablePath` (UTF-8, checked by the caller) as a new
// process, without a shell, with `arguments` after it. The new process inherits no handles or
// descriptors of ours, not even our standard streams: it reads from the null device and
// writes to the file `outputPath` (appended to; UTF-8), or to the null device when that is
// empty or cannot be opened. An instance outlives the program that started it, and one that
// held that program's output would keep whoever reads it (a pipe of a test runner, a CI step,
// subprocess.run) waiting until the instance ended.
// Windows: CreateProcessW with the path as the application name, so that a blank in a folder
// name cannot make Windows run another program (a planted "C:\Some.exe" for
// "C:\Some Folder\orvalith.exe"), and the command line `"<path>" <arguments>`, so that the
// child's argv[0] is its path.
// It gets a console of its own, without a window, so that it does not hold ours.
// POSIX: posix_spawn of the path, with `arguments` split into words (SplitCommandLine), in a
// process group of its own.
std::optional<LaunchedProcess> Launch(const std::string& executablePath,
                                      const std::string& arguments,
                                      const std::string& outputPath = {});

// The process has ended (POSIX: it is reaped then).
bool HasExited(LaunchedProcess& process);

// Lets the process run on its own: it is neither waited for nor ended. On POSIX a thread of
// ours reaps it when it ends, so that it does not linger as a zombie.
void Detach(LaunchedProcess& process);

#ifndef _WIN32
// Pieces of the /proc walk that depend only on text, apart so that the rules for deleted and
// truncated names are checked without having to stage such processes.
namespace posix {

// The kernel keeps at most this many bytes of a process name in /proc/PID/comm.
inline constexpr std::size_t kCommNameLength = 15;

// File name part of a /proc/PID/exe link target. The kernel appends " (deleted)" when the
// executable was removed or replaced while running, which happens when the program is updated
// under a live process; that process is still the program we look for.
std::string_view ExecutableNameFromLink(std::string_view linkTarget);

// Whether a process whose /proc/PID/comm holds `comm` (without its newline) may run
// `executableFileName`. Names that fit are compared whole. A longer name can only ever appear
// cut to its first kCommNameLength bytes, so a comm of exactly that length matching the name's
// beginning counts: this is used only for processes whose executable link we may not read, and
// missing such a process is worse than mistaking another program with the same first bytes
// for it.
bool CommNameMatches(std::string_view comm, std::string_view executableFileName);

}  // namespace posix
#endif

}  // namespace raduviroda::platform
