// The launcher's platform layer on Windows: CreateProcessW for instances, each one's process
// handle for its end.
#include "starter/spawn.h"

#include "common/file_io.h"
#include "starter/arguments.h"
#include "starter/service.h"

// spawn.h has brought in windows.h already; these need it before them.
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace starter {

namespace fs = std::filesystem;
using emulator::SystemMessage;

namespace {

std::wstring WideFromUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
    return result;
}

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
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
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

}  // namespace

std::optional<fs::path> DocumentsFolder() {
    // The same lookup as the extension's: the folder the shell calls Documents, wherever the
    // user moved it. Without CSIDL_FLAG_CREATE, as clients look it up: Wine would make a missing
    // one a link to the Unix home folder.
    wchar_t documents[MAX_PATH] = {};
    if (FAILED(
            ::SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents)) ||
        documents[0] == L'\0') {
        return std::nullopt;
    }
    return fs::path(documents);
}

fs::path OwnExecutable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return fs::path(buffer.substr(0, length));
        buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
    }
}

const char* const kEmulatorFileName = "orvalith-emulator.exe";

std::optional<std::string> NotExecutable(const fs::path& path) {
    // CreateProcess runs programs only; given a batch file it would quietly run cmd.exe on it
    // instead, with quoting rules of its own.
    DWORD kind = 0;
    if (!::GetBinaryTypeW(path.c_str(), &kind) ||
        (kind != SCS_64BIT_BINARY && kind != SCS_32BIT_BINARY)) {
        return std::string("not a Windows program");
    }
    return std::nullopt;
}

// --- the service's children ----------------------------------------------------------------

void Starter::WatchChildren() {
    // Each child's process handle is waited for from its start on (WatchChild).
}

void Starter::StopWatchingChildren() {
    boost::system::error_code ignored;
    for (auto& [pid, child] : children_) child.process->cancel(ignored);
}

std::optional<ProcessId> Starter::SpawnChild(const std::vector<std::string>& words,
                                             const std::string& start, std::string* error) {
    const auto spawned = Spawn(words, limits_.instanceOutput, error);
    if (!spawned) return std::nullopt;
    Child& child = children_[spawned->pid];
    child.start = start;
    child.process = std::make_unique<boost::asio::windows::object_handle>(io_, spawned->process);
    return spawned->pid;
}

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

void Starter::ReapChildren() {
    // Nothing to ask: each child's process handle tells of its end (WatchChild).
}

}  // namespace starter
