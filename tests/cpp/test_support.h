// Helpers the C++ test programs share: a temporary folder, a scoped environment variable,
// waiting for a condition, one of our programs as a child process, and a client's reply handler.
// The same interface on POSIX and on Windows; only the insides differ.
#pragma once

#include "orvalith/OrvalithNetworkConnector.h"

#ifdef _WIN32
// The connector's header has already brought in winsock2.h and windows.h, in that order.
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace test_support {

namespace fs = std::filesystem;

// Path text in UTF-8, as the code under test keeps it. fs::path::string() gives the ANSI code
// page on Windows, which cannot spell every folder name.
inline std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline fs::path PathFromUtf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32
inline std::wstring Wide(std::string_view utf8) {
    if (utf8.empty()) return std::wstring();
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), result.data(),
                        size);
    return result;
}

inline std::string Utf8FromWide(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), result.data(), size,
                        nullptr, nullptr);
    return result;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// blanks or quotes, backslashes doubled only where they precede a quote.
inline std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}
#endif

// A fresh folder of our own, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
#ifdef _WIN32
        // No mkdtemp: a random name that create_directory makes only when it was free.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / ("raduviroda-test-" + std::to_string(random()) + "-" +
                                             std::to_string(GetCurrentProcessId()));
            if (fs::create_directory(candidate)) path_ = candidate;
        }
        if (path_.empty()) throw std::runtime_error("no temporary folder could be made");
#else
        std::string pattern = (fs::temp_directory_path() / "raduviroda-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
#endif
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const {
        return path_;
    }

    fs::path WriteFile(const std::string& name, const std::string& content,
                       fs::perms permissions = fs::perms::owner_read |
                                               fs::perms::owner_write) const {
        const fs::path file = path_ / PathFromUtf8(name);
        std::ofstream(file, std::ios::binary) << content;
        fs::permissions(file, permissions);
        return file;
    }

  private:
    fs::path path_;
};

// Sets (or, with null, unsets) an environment variable for the lifetime of the object and puts
// the old state back afterwards. Names and values are UTF-8.
// Windows keeps two environments in a process: the C runtime's copy (getenv, _wputenv_s) and
// the Win32 one (GetEnvironmentVariableW, and what CreateProcess hands on). Both are set, so
// code reading either sees the change; the old state is taken from the Win32 one.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        previous_ = Read(name);
        Apply(value);
    }
    ~ScopedEnvironment() { Apply(previous_ ? previous_->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
#ifdef _WIN32
    static std::optional<std::string> Read(const char* name) {
        const std::wstring wideName = Wide(name);
        std::wstring value(256, L'\0');
        for (;;) {
            SetLastError(ERROR_SUCCESS);
            const DWORD size = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
            if (size == 0) {
                if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
                return std::string();
            }
            if (size < value.size()) return Utf8FromWide(std::wstring_view(value.data(), size));
            value.resize(size);
        }
    }

    void Apply(const char* value) {
        const std::wstring wideName = Wide(name_);
        const std::wstring wideValue = value != nullptr ? Wide(value) : std::wstring();
        // The C runtime cannot hold an empty value (it removes the variable then); the Win32
        // environment can, and is set last so that it ends up exactly as asked.
        _wputenv_s(wideName.c_str(), wideValue.c_str());
        SetEnvironmentVariableW(wideName.c_str(), value != nullptr ? wideValue.c_str() : nullptr);
    }
#else
    static std::optional<std::string> Read(const char* name) {
        if (const char* old = std::getenv(name)) return std::string(old);
        return std::nullopt;
    }

    void Apply(const char* value) {
        if (value == nullptr) {
            ::unsetenv(name_.c_str());
        } else {
            ::setenv(name_.c_str(), value, 1);
        }
    }
#endif

    std::string name_;
    std::optional<std::string> previous_;
};

#ifdef _WIN32
// Points one of the shell's folders at `folder` for the lifetime of the object and puts the old
// registry value back afterwards. The shell reads these folders from the registry's "User Shell
// Folders" keys on every lookup (Wine does, and so does a fresh process on Windows), so this
// process and the children it starts see the change. Documents is per user; ProgramData is the
// machine's, whose key only an administrator may change (Wine's prefix grants that): without
// that right nothing changes and Changed() says so.
class ScopedShellFolder {
  public:
    enum class Which { Documents, ProgramData };

    ScopedShellFolder(Which which, const fs::path& folder)
        : root_(which == Which::Documents ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE),
          value_(which == Which::Documents ? L"Personal" : L"Common AppData") {
        if (RegOpenKeyExW(root_, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) !=
            ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        DWORD size = 0;
        if (RegQueryValueExW(key_, value_, nullptr, &oldType_, nullptr, &size) == ERROR_SUCCESS) {
            oldData_.resize(size);
            hadValue_ = RegQueryValueExW(key_, value_, nullptr, &oldType_, oldData_.data(),
                                         &size) == ERROR_SUCCESS;
            oldData_.resize(size);
        }
        const std::wstring text = folder.wstring();
        changed_ = RegSetValueExW(
                       key_, value_, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    ~ScopedShellFolder() {
        if (key_ == nullptr) return;
        if (changed_) {
            if (hadValue_) {
                RegSetValueExW(key_, value_, 0, oldType_, oldData_.data(),
                               static_cast<DWORD>(oldData_.size()));
            } else {
                RegDeleteValueW(key_, value_);
            }
        }
        RegCloseKey(key_);
    }
    ScopedShellFolder(const ScopedShellFolder&) = delete;
    ScopedShellFolder& operator=(const ScopedShellFolder&) = delete;

    bool Changed() const { return changed_; }

  private:
    static constexpr const wchar_t* kKey =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

    HKEY root_;
    const wchar_t* value_;
    HKEY key_ = nullptr;
    bool hadValue_ = false;
    bool changed_ = false;
    DWORD oldType_ = REG_NONE;
    std::vector<BYTE> oldData_;
};
#endif

// Waits until `condition` holds, for at most `bound`. Only for what sends no notice we could
// wait on: files other processes write, and processes that are not our children.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A program of ours as a child process, standard output on a pipe, with some environment
// variables replaced (a null value removes one). Ended and waited for on every path.
// Exit gives the raw waitpid status on POSIX and the exit code on Windows; ExitCodeOf reads
// either.
class ChildProcess {
  public:
#ifdef _WIN32
    using Id = DWORD;
#else
    using Id = pid_t;
#endif

    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, const char*>& environment) {
        Start(program, arguments, environment);
    }
    ~ChildProcess() {
        if (exit_.valid() && exit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            Kill();
            exit_.wait();
        }
#ifdef _WIN32
        if (reading_) {
            CancelIoEx(output_, &overlapped_);
            DWORD ignored = 0;
            GetOverlappedResult(output_, &overlapped_, &ignored, TRUE);
        }
        CloseHandle(overlapped_.hEvent);
        CloseHandle(output_);
        CloseHandle(process_);
#else
        ::close(output_);
#endif
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    Id pid() const {
        return pid_;
    }

    // Ends the process at once (SIGKILL; TerminateProcess with exit code 1).
    void Kill() {
#ifdef _WIN32
        TerminateProcess(process_, 1);
#else
        ::kill(pid_, SIGKILL);
#endif
    }

    // The first line of standard output (without its line end), waited for at most `bound`.
    std::string FirstLine(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (pending_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(left)) break;
        }
        std::string line = pending_.substr(0, pending_.find('\n'));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    // The exit status, or nothing when the process is still running after `bound`.
    std::optional<int> Exit(std::chrono::milliseconds bound) {
        if (!exit_.valid()) return status_;
        if (exit_.wait_for(bound) != std::future_status::ready) return std::nullopt;
        status_ = exit_.get();
        return status_;
    }

  private:
#ifdef _WIN32
    void Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, const char*>& environment) {
        // An overlapped named pipe, so that reading the first line can give up after a bound;
        // anonymous pipes only read blocking.
        static std::atomic<unsigned> sequence{0};
        const std::wstring pipeName = L"\\\\.\\pipe\\raduviroda-test-" +
                                      std::to_wstring(GetCurrentProcessId()) + L"-" +
                                      std::to_wstring(++sequence);
        output_ = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        if (output_ == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW failed");
        overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const HANDLE childOutput = CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inheritable,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const HANDLE childInput =
            CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                        OPEN_EXISTING, 0, nullptr);
        if (childOutput == INVALID_HANDLE_VALUE || childInput == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("cannot open the child's standard handles");
        }
        // Error output goes where ours goes, through a copy the child may inherit.
        HANDLE childError = nullptr;
        const HANDLE ownError = GetStdHandle(STD_ERROR_HANDLE);
        if (ownError == nullptr || ownError == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(GetCurrentProcess(), ownError, GetCurrentProcess(), &childError, 0,
                             TRUE, DUPLICATE_SAME_ACCESS)) {
            childError = nullptr;
        }

        // Only these handles go to the child: a handle of another child's pipe that it
        // inherited would keep that pipe open after that child ended.
        std::vector<HANDLE> inherited = {childInput, childOutput};
        if (childError != nullptr) inherited.push_back(childError);
        SIZE_T listSize = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
        std::vector<char> listBuffer(listSize);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
        const bool listReady =
            InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                      inherited.size() * sizeof(HANDLE), nullptr, nullptr);

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = childInput;
        startup.StartupInfo.hStdOutput = childOutput;
        startup.StartupInfo.hStdError = childError != nullptr ? childError : childOutput;
        startup.lpAttributeList = listReady ? list : nullptr;

        const std::wstring application = Wide(program);
        std::wstring commandLine = QuoteArgument(application);
        for (const std::string& argument : arguments)
            commandLine += L" " + QuoteArgument(Wide(argument));
        std::wstring block = EnvironmentBlock(environment);
        PROCESS_INFORMATION info{};
        const DWORD flags =
            CREATE_UNICODE_ENVIRONMENT | (listReady ? EXTENDED_STARTUPINFO_PRESENT : 0);
        const BOOL started =
            CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                           block.data(), nullptr, &startup.StartupInfo, &info);
        const DWORD error = GetLastError();
        if (listReady) DeleteProcThreadAttributeList(list);
        CloseHandle(childOutput);
        CloseHandle(childInput);
        if (childError != nullptr) CloseHandle(childError);
        if (!started) {
            throw std::runtime_error("CreateProcessW failed for " + program + ": error " +
                                     std::to_string(error));
        }
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        pid_ = info.dwProcessId;
        exit_ = std::async(std::launch::async, [process = process_] {
            WaitForSingleObject(process, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(process, &code);
            return static_cast<int>(code);
        });
    }

    // Our Win32 environment with `changes` applied. Names are compared without case, as
    // Windows does: PROGRAMDATA replaces ProgramData.
    static std::wstring EnvironmentBlock(const std::map<std::string, const char*>& changes) {
        const auto sameName = [](const std::wstring& a, const std::wstring& b) {
            return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
        };
        std::vector<std::wstring> names;
        for (const auto& change : changes) names.push_back(Wide(change.first));
        std::wstring block;
        wchar_t* const strings = GetEnvironmentStringsW();
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring text = entry;
            // Entries such as "=C:=C:\\work" begin with their '='; the name ends at the next one.
            const std::wstring name = text.substr(0, text.find(L'=', 1));
            bool replaced = false;
            for (const std::wstring& changed : names)
                replaced = replaced || sameName(name, changed);
            if (!replaced) block += text + L'\0';
        }
        FreeEnvironmentStringsW(strings);
        for (const auto& [name, value] : changes) {
            if (value != nullptr) block += Wide(name) + L"=" + Wide(value) + L'\0';
        }
        block += L'\0';
        return block;
    }

    // Appends what the child wrote next; false at the end of its output or after `bound`.
    bool ReadSome(std::chrono::milliseconds bound) {
        DWORD got = 0;
        if (!reading_) {
            ResetEvent(overlapped_.hEvent);
            if (ReadFile(output_, buffer_, sizeof buffer_, &got, &overlapped_)) {
                pending_.append(buffer_, got);
                return got > 0;
            }
            if (GetLastError() != ERROR_IO_PENDING) return false;
            reading_ = true;
        }
        if (WaitForSingleObject(overlapped_.hEvent, static_cast<DWORD>(bound.count())) !=
            WAIT_OBJECT_0) {
            return false;  // the read stays pending for the next call
        }
        reading_ = false;
        if (!GetOverlappedResult(output_, &overlapped_, &got, FALSE)) return false;
        pending_.append(buffer_, got);
        return got > 0;
    }

    HANDLE process_ = nullptr;
    HANDLE output_ = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped_{};
    bool reading_ = false;
    char buffer_[256];
#else
    void Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, const char*>& environment) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
        output_ = pipeEnds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);

        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (environment.count(text.substr(0, text.find('='))) == 0) variables.push_back(text);
        }
        for (const auto& [name, value] : environment) {
            if (value != nullptr) variables.push_back(name + "=" + value);
        }
        std::vector<std::string> all = {program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        if (spawned != 0) throw std::runtime_error("posix_spawn failed");
        exit_ = std::async(std::launch::async, [pid = pid_] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        });
    }

    // Appends what the child wrote next; false at the end of its output or after `bound`.
    bool ReadSome(std::chrono::milliseconds bound) {
        pollfd fd{output_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(bound.count())) <= 0) return false;
        char buffer[256];
        const ssize_t got = ::read(output_, buffer, sizeof(buffer));
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int output_ = -1;
#endif

    Id pid_{};
    std::string pending_;
    std::future<int> exit_;
    std::optional<int> status_;
};

// The exit code of a process that ended on its own, from what ChildProcess::Exit gave; nothing
// for one that a signal ended (POSIX).
inline std::optional<int> ExitCodeOf(int status) {
#ifdef _WIN32
    return status;
#else
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
#endif
}

// The port in the line "`program` listening on 127.0.0.1:PORT" a program of ours prints
// first; -1 for any other line.
inline int ListeningPort(const std::string& line, const std::string& program) {
    const std::string prefix = program + " listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return -1;
    return std::atoi(line.c_str() + prefix.size());
}

// Takes one reply, as a client's reply handler does.
class ReplyCapture : public orvalith::OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    bool HandleCommand(orvalith::OrvalithNetworkConnector&, const orvalith::MessageOrigin&,
                       const char*, const char* payload) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = payload;
        return true;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

}  // namespace test_support
