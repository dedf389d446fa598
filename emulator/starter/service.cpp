#include "starter/service.h"

#include "app/command_line.h"
#include "common/file_io.h"
#include "common/json.h"
#include "common/json_input.h"

#include <boost/asio/post.hpp>

#ifdef _WIN32
// json.h has brought in windows.h already; these need it before them.
#include <shellapi.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#ifndef _WIN32
extern char** environ;
#endif

namespace starter {

namespace fs = std::filesystem;
using emulator::EnvelopeText;
#ifdef _WIN32
using emulator::SystemMessage;
#endif
using emulator::JsonValue;
using emulator::JsonWriter;
using orvalith::MessageOrigin;
using orvalith::OrvalithNetworkConnector;

// --- the command line ----------------------------------------------------------------------

std::vector<AllowedOption> DefaultAllowedOptions() {
    return {{"-n", false}, {"--port", true}};
}

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error) {
    CommandLine line;
    auto fail = [error](std::string message) -> std::optional<CommandLine> {
        if (error) *error = std::move(message);
        return std::nullopt;
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Options that take a value, as "--option value" or "--option=value".
        std::string option = argument;
        std::optional<std::string> value;
        if (const auto equals = argument.find('=');
            argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            option = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        auto takeValue = [&]() -> bool {
            if (value) return true;
            if (i + 1 >= arguments.size()) return false;
            value = arguments[++i];
            return true;
        };
        if ((option == "--help" || option == "-h") && !value) {
            line.help = true;
        } else if (option == "--port") {
            if (!takeValue()) return fail("--port needs a number");
            const auto port = emulator::ParseNumber<unsigned>(*value, 0, 65535);
            if (!port) return fail("--port " + *value + " is not a port number (0 to 65535)");
            line.port = *port;
        } else if (option == "--emulator") {
            if (!takeValue() || value->empty()) return fail("--emulator needs a path");
            line.emulatorPath = *value;
        } else if (option == "--log") {
            if (!takeValue() || value->empty()) return fail("--log needs a file name");
            line.logPath = *value;
        } else if (option == "--start-timeout") {
            if (!takeValue()) return fail("--start-timeout needs a number of milliseconds");
            const auto timeout = emulator::ParseNumber<long long>(*value, 1, 24LL * 3600 * 1000);
            if (!timeout) {
                return fail("--start-timeout " + *value +
                            " is not a number of milliseconds (1 to 86400000)");
            }
            line.startTimeout = std::chrono::milliseconds(*timeout);
        } else if (option == "--max-instances") {
            if (!takeValue()) return fail("--max-instances needs a number");
            const auto most = emulator::ParseNumber<unsigned>(*value, 1, kMostMaxInstances);
            if (!most) {
                return fail("--max-instances " + *value + " is not a number from 1 to " +
                            std::to_string(kMostMaxInstances));
            }
            line.maxInstances = *most;
        } else if (option == "--max-connections" || option == "--max-unauthenticated") {
            if (!takeValue()) return fail(option + " needs a number");
            const auto most =
                emulator::ParseNumber<std::size_t>(*value, 1, emulator::kMostConnections);
            if (!most) {
                return fail(option + " " + *value + " is not a number from 1 to " +
                            std::to_string(emulator::kMostConnections));
            }
            (option == "--max-connections" ? line.maxConnections : line.maxUnauthenticated) =
                *most;
        } else if (option == "--instance-output") {
            if (!takeValue() || value->empty()) return fail("--instance-output needs a file name");
            line.instanceOutput = *value;
        } else if (option == "--parent-pid") {
            if (!takeValue()) return fail("--parent-pid needs a process id");
            line.parentPid = emulator::ParseParentPid(*value, error);
            if (!line.parentPid) return std::nullopt;
        } else if (option == "--allow-flag" || option == "--allow-option") {
            if (!takeValue()) return fail(option + " needs the name of an option");
            const std::string& name = *value;
            if (name.size() < 2 || name[0] != '-' ||
                name.find_first_of("= \t\n\r\"") != std::string::npos) {
                return fail(option + " " + name +
                            ": an option's name begins with '-' and holds no '=', blank or quote");
            }
            for (const char* reserved : kReservedOptions) {
                if (name == reserved) {
                    return fail(option + " " + name +
                                ": the starter gives every instance that option itself");
                }
            }
            const AllowedOption allowed{name, option == "--allow-option"};
            auto& list = line.allowedOptions;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const AllowedOption& o) { return o.name == name; }),
                       list.end());
            list.push_back(allowed);
        } else {
            return fail("unknown argument " + argument);
        }
    }
    return line;
}

// --- the platform ---------------------------------------------------------------------------

namespace {

#ifdef _WIN32

std::wstring WideFromUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
    return result;
}


#else

std::optional<std::string> NonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

#endif

}  // namespace

std::optional<fs::path> StarterFolder() {
#ifdef _WIN32
    // The same lookup as the extension's: the folder the shell calls Documents, wherever the
    // user moved it. Without CSIDL_FLAG_CREATE, as clients look it up: Wine would make a missing
    // one a link to the Unix home folder.
    wchar_t documents[MAX_PATH] = {};
    if (FAILED(
            ::SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents)) ||
        documents[0] == L'\0') {
        return std::nullopt;
    }
    return fs::path(documents) / "OrvalithStarter";
#else
    // The same lookup as the extension's, so that both agree without reading
    // ~/.config/user-dirs.dirs.
    if (auto documents = NonEmptyEnvironment("XDG_DOCUMENTS_DIR")) {
        return PathFromUtf8(*documents) / "OrvalithStarter";
    }
    if (auto home = NonEmptyEnvironment("HOME")) {
        return PathFromUtf8(*home) / "Documents" / "OrvalithStarter";
    }
    return std::nullopt;
#endif
}

bool WritePortFile(const fs::path& folder, int port, std::string* error) {
    auto fail = [error](std::string message) {
        if (error) *error = std::move(message);
        return false;
    };
    std::error_code code;
    fs::create_directories(folder, code);
    if (code) return fail("cannot create " + Utf8FromPath(folder) + ": " + code.message());
    // Never through a link someone planted beside the file (WriteWholeFile).
    const fs::path path = folder / kPortFileName;
    if (auto status = emulator::WriteWholeFile(path, std::to_string(port) + "\n"); !status) {
        return fail("cannot replace " + Utf8FromPath(path) + ": " + status.message());
    }
    return true;
}

fs::path DefaultEmulatorPath(const char* argv0) {
    std::error_code error;
#ifdef _WIN32
    fs::path self;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) break;
        if (length < buffer.size()) {
            self = fs::path(buffer.substr(0, length));
            break;
        }
        buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
    }
    const char* name = "orvalith-emulator.exe";
#else
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    const char* name = "orvalith-emulator";
#endif
    if (error || self.empty()) {
        self = fs::absolute(PathFromUtf8(argv0 != nullptr ? argv0 : ""), error);
    }
    return self.parent_path() / name;
}

std::optional<std::string> ExecutableProblem(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    const std::string named = Utf8FromPath(path);
    if (!fs::exists(status)) {
        return named + " does not exist" +
               (error && error != std::errc::no_such_file_or_directory
                    ? " (" + error.message() + ")"
                    : "");
    }
    if (!fs::is_regular_file(status)) return named + " is not a file";
#ifdef _WIN32
    // CreateProcess runs programs only; given a batch file it would quietly run cmd.exe on it
    // instead, with quoting rules of its own.
    DWORD kind = 0;
    if (!::GetBinaryTypeW(path.c_str(), &kind) ||
        (kind != SCS_64BIT_BINARY && kind != SCS_32BIT_BINARY)) {
        return named + " is not executable (not a Windows program)";
    }
#else
    if (::access(path.c_str(), X_OK) != 0) {
        return named + " is not executable (" + std::strerror(errno) + ")";
    }
#endif
    return std::nullopt;
}

std::string QuoteCommandLine(const std::vector<std::string>& words) {
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (i > 0) line += ' ';
        if (i == 0) {
            // The program name ends at the next quote, backslashes and all (a path holds no
            // quotes), so it is quoted whole and never escaped.
            line += '"' + word + '"';
            continue;
        }
        if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += word;
            continue;
        }
        // Backslashes count only before a quote: there 2n+1 of them stand for n and a quote, and
        // before the closing quote 2n stand for n.
        line += '"';
        std::size_t backslashes = 0;
        for (const char c : word) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                line.append(2 * backslashes + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(2 * backslashes, '\\');
        line += '"';
    }
    return line;
}

std::vector<std::string> SplitArguments(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::optional<std::string> ArgumentsProblem(const std::vector<std::string>& words,
                                            const std::vector<AllowedOption>& allowed) {
    auto passedOn = [&] {
        std::string list;
        for (std::size_t i = 0; i < allowed.size(); ++i) {
            if (i > 0) list += i + 1 == allowed.size() ? " and " : ", ";
            list += allowed[i].name + (allowed[i].takesValue ? " VALUE" : "");
        }
        return list.empty() ? std::string("none") : list;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        std::string name = word;
        bool inlineValue = false;
        if (const auto equals = word.find('=');
            !word.empty() && word[0] == '-' && equals != std::string::npos) {
            name = word.substr(0, equals);
            inlineValue = true;
        }
        const auto found = std::find_if(allowed.begin(), allowed.end(),
                                        [&](const AllowedOption& o) { return o.name == name; });
        if (found == allowed.end()) {
            // Quoted as the client gave it: the client's own words, nothing of ours.
            const std::string what =
                !word.empty() && word[0] == '-'
                    ? "the option " + name + " is not one"
                    : "the word \"" + word + "\" is neither an option nor the value of one";
            return what + " that the starter passes on to an instance; it passes on " + passedOn();
        }
        if (!found->takesValue && inlineValue) return "the option " + name + " takes no value";
        if (found->takesValue && !inlineValue) {
            if (i + 1 >= words.size()) return "the option " + name + " needs a value after it";
            ++i;  // the value, whatever it is: the instance reads it as the option's value too
        }
    }
    return std::nullopt;
}

// --- the service ----------------------------------------------------------------------------

namespace {

constexpr const char* kReplyPrefix = "JsonNetworkResponse:";
constexpr const char* kCommandType = "JsonNetworkCommand";

void LogToStandardError(const std::string& line) {
    std::fprintf(stderr, "OrvalithStarter: %s\n", line.c_str());
}

const JsonValue* Member(const JsonValue& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto found = object.FindMember(key);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

std::string Text(const JsonValue& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

std::string Describe(const JsonValue& value) {
    if (value.IsBool()) return value.GetBool() ? "true" : "false";
    if (value.IsNumber()) return "a number";
    if (value.IsArray()) return "a list";
    if (value.IsObject()) return "an object";
    return "text";
}

// The parts of a command envelope, looked up by their keys rather than their places.
struct Envelope {
    std::string command;
    const JsonValue* param = nullptr;
};

Envelope ReadEnvelope(const JsonValue& document) {
    Envelope envelope;
    const JsonValue* list = Member(document, "JsonCommand");
    if (list == nullptr || !list->IsArray()) return envelope;
    for (const JsonValue& part : list->GetArray()) {
        if (const JsonValue* name = Member(part, "Name"); name && name->IsString()) {
            envelope.command = Text(*name);
        }
        if (const JsonValue* param = Member(part, "Param"); param && param->IsObject()) {
            if (envelope.param == nullptr) envelope.param = param;
        }
    }
    return envelope;
}

void WriteText(JsonWriter& writer, const char* key, const std::string& text) {
    // Messages name paths, which need not be UTF-8 on POSIX.
    const std::string valid = emulator::ValidUtf8(text);
    writer.Key(key);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

std::string Failure(const std::string& command, const char* key, const std::string& message) {
    return EnvelopeText(command, [&](JsonWriter& writer) {
        writer.Key("Success");
        writer.Bool(false);
        WriteText(writer, key, message);
    });
}

std::string StartFailure(const std::string& message) {
    return Failure("StartOrvalith", "ErrorMessage", "StartOrvalith: " + message);
}

std::string DescribeDuration(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

#ifdef _WIN32

std::string DescribeEnd(DWORD code) {
    // Codes of the NTSTATUS error range are how Windows ends a process that crashed (an access
    // violation, say); they read better in hexadecimal.
    if ((code & 0xC0000000u) == 0xC0000000u) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
        return std::string("exit status ") + text;
    }
    return "exit status " + std::to_string(code);
}

// A handle of ours, closed on every path.
struct OwnedHandle {
    HANDLE handle = nullptr;
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE h) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (handle != nullptr) ::CloseHandle(handle);
    }
};

OwnedHandle OpenNul(DWORD access) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return OwnedHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr));
}

// `path` (UTF-8) opened for appending, created when missing; an empty handle when it cannot be.
OwnedHandle OpenForAppending(const std::string& path) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return OwnedHandle(::CreateFileW(PathFromUtf8(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

struct Spawned {
    ProcessId pid = 0;
    HANDLE process = nullptr;  // the caller's to close
};

// Runs `words` (the executable first) as a child with standard input on NUL and standard
// output and error appended to `output` (NUL when empty or when it cannot be opened), in a
// process group of its own: an instance belongs to the client that asked for it, so a Ctrl-C
// meant for the starter does not reach it. It inherits exactly those handles: our listening
// socket and our connections stay ours, or an instance would keep our port taken, and our
// clients' connections open, after we ended.
std::optional<Spawned> Spawn(const std::vector<std::string>& words, const std::string& output,
                             std::string* error) {
    auto fail = [error](std::string message) -> std::optional<Spawned> {
        if (error) *error = std::move(message);
        return std::nullopt;
    };
    const std::wstring application = PathFromUtf8(words.front()).wstring();
    std::wstring commandLine = WideFromUtf8(QuoteCommandLine(words));

    OwnedHandle input = OpenNul(GENERIC_READ);
    OwnedHandle appended = output.empty() ? OwnedHandle() : OpenForAppending(output);
    OwnedHandle nul = OpenNul(GENERIC_WRITE);
    const HANDLE written = appended.handle != nullptr ? appended.handle : nul.handle;
    if (input.handle == nullptr || written == nullptr) {
        return fail("cannot open NUL: " + SystemMessage(::GetLastError()));
    }
    HANDLE inherited[2] = {input.handle, written};
    const DWORD inheritedCount = 2;

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        return fail(SystemMessage(::GetLastError()));
    }
    std::optional<Spawned> spawned;
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
        fail(SystemMessage(::GetLastError()));
    } else {
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof(startup);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input.handle;
        startup.StartupInfo.hStdOutput = written;
        startup.StartupInfo.hStdError = written;
        startup.lpAttributeList = attributes;
        DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
        // An instance runs on after we ended. When we run in a job that ends its processes
        // with it, the instance leaves the job, where the job allows that.
        BOOL inJob = FALSE;
        if (::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) && inJob) {
            flags |= CREATE_BREAKAWAY_FROM_JOB;
        }
        PROCESS_INFORMATION info{};
        BOOL created = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                        TRUE, flags, nullptr, nullptr, &startup.StartupInfo, &info);
        if (!created && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0 &&
            ::GetLastError() == ERROR_ACCESS_DENIED) {
            flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
            created = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                       TRUE, flags, nullptr, nullptr, &startup.StartupInfo, &info);
        }
        if (!created) {
            fail(SystemMessage(::GetLastError()));
        } else {
            ::CloseHandle(info.hThread);
            spawned = Spawned{static_cast<ProcessId>(info.dwProcessId), info.hProcess};
        }
    }
    ::DeleteProcThreadAttributeList(attributes);
    return spawned;
}

#else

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
        result = appended >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, appended,
                                                                    STDOUT_FILENO)
                               : ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                                                    "/dev/null", O_WRONLY, 0);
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
        if (error) *error = std::strerror(result);
        return std::nullopt;
    }
    return pid;
}

#endif

}  // namespace

Starter::Starter(OrvalithNetworkConnector& connector, boost::asio::io_context& io,
                 fs::path emulator, std::chrono::milliseconds startTimeout, LogSink log,
                 StarterLimits limits)
    : connector_(connector),
      io_(io),
      emulator_(std::move(emulator)),
      startTimeout_(startTimeout),
      log_(log ? std::move(log) : LogSink(LogToStandardError)),
      limits_(std::move(limits))
#ifndef _WIN32
      ,
      childEnded_(io, SIGCHLD)
#endif
{
}

Starter::~Starter() {
    Stop();
}

void Starter::Start() {
    connector_.RegisterNetworkCommandHandler(kCommandType, this);
    WatchChildren();
}

void Starter::Stop() {
    if (stopped_) return;
    stopped_ = true;
    connector_.UnregisterNetworkCommandHandler(kCommandType);
    for (auto& [name, start] : starts_) {
        connector_.UnregisterNetworkCommandHandler(name.c_str());
        start.deadline->cancel();
    }
    starts_.clear();
    boost::system::error_code ignored;
#ifdef _WIN32
    for (auto& [pid, child] : children_) child.process->cancel(ignored);
#else
    childEnded_.cancel(ignored);
#endif
}

bool Starter::HandleCommand(OrvalithNetworkConnector&, const MessageOrigin& origin,
                            const char* name, const char* payload) {
    const std::string text = payload != nullptr ? payload : "";
    if (std::strcmp(name, kCommandType) == 0) {
        try {
            HandleJsonCommand(origin, text.c_str());
        } catch (const std::exception& e) {
            log_(std::string("a command could not be answered: ") + e.what());
            return false;
        }
        return true;
    }
    // Any other name we registered is the start notification of an instance we started.
    boost::asio::post(
        io_, [this, notification = std::string(name), text] { Notified(notification, text); });
    return true;
}

void Starter::HandleJsonCommand(const MessageOrigin& origin, const char* payload) {
    rapidjson::Document document;
    emulator::JsonProblem problem;
    const bool read = emulator::ReadJson(payload ? payload : "", document, problem);
    if (!read && !problem.parsed) {
        log_("a command that is not valid JSON was dropped: " + problem.message);
        return;
    }
    const Envelope envelope = ReadEnvelope(document);
    std::optional<std::string> messageId;
    if (envelope.param != nullptr) {
        if (const JsonValue* id = Member(*envelope.param, "MessageID")) {
            if (id->IsString()) {
                messageId = Text(*id);
            } else if (id->IsInt64()) {
                messageId = std::to_string(id->GetInt64());
            }
        }
    }
    if (!messageId || messageId->empty()) {
        // Nobody could receive a reply, and an instance started for nobody would be lost.
        log_("command \"" + envelope.command + "\" carried no MessageID; dropped");
        return;
    }
    const std::string& command = envelope.command;

    if (!read) {
        // A text that is not valid UTF-8 (a lone surrogate escape, say) would go back out in
        // the reply or into an instance's command line.
        Reply(origin, *messageId,
              Failure(command, "ErrorMessage",
                      "the command is refused: " + problem.message + " (at " +
                          emulator::DescribePath(problem.path) + ")"));
    } else if (command == "CheckOrvalithStartup") {
        const auto problem = ExecutableProblem(emulator_);
        Reply(origin, *messageId, EnvelopeText(command, [&](JsonWriter& writer) {
                  writer.Key("Success");
                  writer.Bool(!problem);
                  if (problem)
                      WriteText(writer, "Error", "OrvalithStarter cannot start " + *problem);
              }));
    } else if (command == "StartOrvalith") {
        // ResponseAddress and ResponsePort name the client's own server; the answer goes back
        // on the connection that carried the command, so they are not needed.
        std::vector<std::string> words;
        if (const JsonValue* arguments = Member(*envelope.param, "Arguments");
            arguments != nullptr && !arguments->IsNull()) {
            if (!arguments->IsString()) {
                Reply(origin, *messageId,
                      StartFailure("Arguments must be text, not " + Describe(*arguments)));
                return;
            }
            words = SplitArguments(Text(*arguments));
        }
        if (auto problem = ArgumentsProblem(words, limits_.allowedOptions)) {
            Reply(origin, *messageId,
                  StartFailure("Arguments: " + *problem + "; nothing was started"));
            return;
        }
        boost::asio::post(io_, [this, origin, id = *messageId, words = std::move(words)]() mutable {
            BeginStart(std::move(origin), std::move(id), std::move(words));
        });
    } else if (command.empty()) {
        Reply(origin, *messageId,
              Failure(command, "ErrorMessage",
                      "the command is not a JsonCommand envelope with a Name and a Param"));
    } else {
        Reply(origin, *messageId, Failure(command, "ErrorMessage", "Unknown command " + command));
    }
}

void Starter::Reply(const MessageOrigin& origin, const std::string& messageId, std::string text) {
    const std::string name = kReplyPrefix + messageId;
    if (!connector_.SendReply(origin, name, std::move(text))) {
        log_("the reply " + name + " could not be sent: the client has gone");
    }
}

std::string Starter::NewMessageId() {
    // The id of a start stands on the instance's command line, which every user can read, and
    // names the notification the starter waits for. Its form is ours to choose: 128 random
    // bits, so that it cannot be guessed ahead of the start either.
    return emulator::UnpredictableText();
}

void Starter::BeginStart(MessageOrigin client, std::string messageId,
                         std::vector<std::string> words) {
    if (stopped_) return;
    if (const auto problem = ExecutableProblem(emulator_)) {
        Reply(client, messageId, StartFailure("cannot start " + *problem));
        return;
    }
#ifndef _WIN32
    // A child that ended a moment ago is not counted for want of a SIGCHLD handled yet.
    ReapChildren();
#endif
    // Every child not yet reaped still runs (or still starts): the starter reaps them as they
    // end. Without a bound, one client could fill the machine with instances in a moment.
    if (children_.size() >= limits_.maxInstances) {
        Reply(client, messageId,
              StartFailure(std::to_string(children_.size()) +
                           " instances started by this starter are running, as many as it runs "
                           "at once (OrvalithStarter --max-instances); close one first"));
        return;
    }
    const std::string id = NewMessageId();
    const std::string name = kReplyPrefix + id;
    std::vector<std::string> commandLine = {Utf8FromPath(emulator_)};
    commandLine.insert(commandLine.end(), std::make_move_iterator(words.begin()),
                       std::make_move_iterator(words.end()));
    const std::string self = std::string(connector_.GetServerAddress()) + ":" +
                             std::to_string(connector_.GetServerPort());
    for (const char* word : {"-n", "--TCP-Notify"}) commandLine.emplace_back(word);
    commandLine.push_back(self);
    commandLine.emplace_back("--TCP-Notify-MessageID");
    commandLine.push_back(id);

    // Listening before the child exists, so that no notification can come too early.
    connector_.RegisterNetworkCommandHandler(name.c_str(), this);
    std::string error;
    const auto spawned = Spawn(commandLine, limits_.instanceOutput, &error);
    if (!spawned) {
        connector_.UnregisterNetworkCommandHandler(name.c_str());
        Reply(client, messageId,
              StartFailure("cannot run " + Utf8FromPath(emulator_) + ": " + error));
        return;
    }
#ifdef _WIN32
    const ProcessId pid = spawned->pid;
    Child& child = children_[pid];
    child.start = name;
    child.process = std::make_unique<boost::asio::windows::object_handle>(io_, spawned->process);
#else
    const ProcessId pid = *spawned;
    children_[pid].start = name;
#endif
    log_("started " + Utf8FromPath(emulator_) + " as process " + std::to_string(pid) +
         " for MessageID " + messageId);

    PendingStart start;
    start.client = std::move(client);
    start.messageId = std::move(messageId);
    start.pid = pid;
    start.deadline = std::make_unique<boost::asio::steady_timer>(io_, startTimeout_);
    start.deadline->async_wait([this, name](const boost::system::error_code& cancelled) {
        if (!cancelled) TimedOut(name);
    });
    starts_.emplace(name, std::move(start));
#ifdef _WIN32
    WatchChild(pid);
#else
    // SIGCHLD is handled on this thread too, so an early end is seen by the next reaping at
    // the latest; reaping now merely answers sooner.
    ReapChildren();
#endif
}

void Starter::Notified(const std::string& name, const std::string& payload) {
    auto found = starts_.find(name);
    if (found == starts_.end()) {
        log_("a start notification " + name + " came after its start was answered; dropped");
        return;
    }
    rapidjson::Document document;
    emulator::JsonProblem problem;
    std::optional<int> port;
    std::string address;
    if (emulator::ReadJson(payload, document, problem)) {
        const Envelope envelope = ReadEnvelope(document);
        if (envelope.param != nullptr) {
            const JsonValue* portValue = Member(*envelope.param, "Port");
            const JsonValue* addressValue = Member(*envelope.param, "Address");
            if (portValue && portValue->IsInt() && portValue->GetInt() >= 1 &&
                portValue->GetInt() <= 65535) {
                port = portValue->GetInt();
            }
            if (addressValue && addressValue->IsString()) address = Text(*addressValue);
        }
    }
    if (!port || address.empty()) {
        Finish(name, StartFailure(Utf8FromPath(emulator_) +
                                  " reported its start without a usable Port and Address: " +
                                  payload.substr(0, 200)));
        return;
    }
    log_("process " + std::to_string(found->second.pid) + " listens on " + address + ":" +
         std::to_string(*port));
    Finish(name, EnvelopeText("StartOrvalith", [&](JsonWriter& writer) {
               writer.Key("Success");
               writer.Bool(true);
               writer.Key("Port");
               writer.Int(*port);
               WriteText(writer, "Address", address);
           }));
}

void Starter::TimedOut(const std::string& name) {
    auto found = starts_.find(name);
    if (found == starts_.end()) return;
    // The instance is left running: it may yet come up (a slow machine), and it is the
    // client's to end, as after a successful start. It is reaped when it ends.
    Finish(name,
           StartFailure(Utf8FromPath(emulator_) + " (process " + std::to_string(found->second.pid) +
                        ") did not report that it is ready within " +
                        DescribeDuration(startTimeout_)));
}

void Starter::WatchChildren() {
#ifndef _WIN32
    childEnded_.async_wait([this](const boost::system::error_code& error, int) {
        if (error || stopped_) return;
        ReapChildren();
        WatchChildren();
    });
#endif
}

#ifdef _WIN32

void Starter::WatchChild(ProcessId pid) {
    children_.at(pid).process->async_wait([this, pid](const boost::system::error_code& error) {
        if (error || stopped_) return;
        ChildEnded(pid);
    });
}

void Starter::ChildEnded(ProcessId pid) {
    auto child = children_.find(pid);
    if (child == children_.end()) return;
    DWORD code = 0;
    const std::string end =
        ::GetExitCodeProcess(child->second.process->native_handle(), &code) && code != STILL_ACTIVE
            ? DescribeEnd(code)
            : "an unknown status";
    const std::string start = child->second.start;
    // Closing the last handle lets Windows forget the process, as reaping does elsewhere.
    children_.erase(child);
    ChildGone(pid, start, end);
}

#else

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

#endif

void Starter::ChildGone(ProcessId pid, const std::string& start, const std::string& end) {
    log_("process " + std::to_string(pid) + " ended with " + end);
    if (!start.empty() && starts_.count(start) > 0) {
        Finish(start, StartFailure(Utf8FromPath(emulator_) + " (process " + std::to_string(pid) +
                                   ") ended with " + end + " before it reported that it is ready"));
    }
}

void Starter::Finish(const std::string& name, std::string reply) {
    auto found = starts_.find(name);
    if (found == starts_.end()) return;
    PendingStart start = std::move(found->second);
    starts_.erase(found);
    connector_.UnregisterNetworkCommandHandler(name.c_str());
    start.deadline->cancel();
    if (auto child = children_.find(start.pid); child != children_.end()) {
        child->second.start.clear();
    }
    Reply(start.client, start.messageId, std::move(reply));
}

}  // namespace starter
