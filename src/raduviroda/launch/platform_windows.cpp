#include "launch/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// These need windows.h before them.
#include <objbase.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <vector>

namespace raduviroda::platform {

namespace {

// FOLDERID_ProgramData {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}. A copy of our own, because the
// SDK's definition sits in a library (uuid.lib) that not every toolchain links by default.
constexpr GUID kProgramDataFolderId = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

std::optional<std::string> Utf8FromWide(const wchar_t* text) {
    const int wideLength = static_cast<int>(std::wcslen(text));
    if (wideLength == 0) return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, wideLength, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    std::string result(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, wideLength, result.data(), size, nullptr, nullptr) !=
        size) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::wstring> WideFromUtf8(std::string_view text) {
    const int narrowLength = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), narrowLength, nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), narrowLength, result.data(), size) != size) {
        return std::nullopt;
    }
    return result;
}

}  // namespace

std::optional<std::string> DocumentsFolder() {
    wchar_t path[MAX_PATH] = {};
    // Not verified: a folder that does not exist yet is still the one to name (the port file
    // in it is then missing, and the caller says so).
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_DONT_VERIFY, nullptr,
                                SHGFP_TYPE_CURRENT, path))) {
        return std::nullopt;
    }
    return Utf8FromWide(path);
}

std::optional<std::string> ProgramDataFolder() {
    PWSTR path = nullptr;
    std::optional<std::string> folder;
    if (SUCCEEDED(
            SHGetKnownFolderPath(kProgramDataFolderId, KF_FLAG_DONT_VERIFY, nullptr, &path)) &&
        path != nullptr) {
        folder = Utf8FromWide(path);
    }
    // The shell may hand out a buffer even when it fails; freeing null is allowed.
    CoTaskMemFree(path);
    return folder;
}

char PathSeparator() {
    return '\\';
}

bool IsProcessRunning(std::string_view executableFileName) {
    if (executableFileName.empty()) return false;
    const std::optional<std::wstring> wanted = WideFromUtf8(executableFileName);
    if (!wanted) return false;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = static_cast<DWORD>(sizeof(entry));
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (lstrcmpW(entry.szExeFile, wanted->c_str()) == 0) {
            found = true;
            break;
        }
    }
    CloseHandle(snapshot);
    return found;
}

std::optional<std::string> GetEnvironment(const char* name) {
    const std::optional<std::wstring> wideName = WideFromUtf8(name);
    if (!wideName) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
        // An empty value gives 0 as well, without an error.
        SetLastError(ERROR_SUCCESS);
        const DWORD size = GetEnvironmentVariableW(wideName->c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
        if (size == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small a buffer gives the size needed, terminator included; then try again (the
        // variable may change in between).
        if (size < value.size()) {
            value.resize(size);
            return Utf8FromWide(value.c_str());
        }
        value.resize(size);
    }
}

const char* StarterExecutableName() {
    return "OrvalithStarter.exe";
}

}  // namespace raduviroda::platform

namespace raduviroda::platform {

namespace {

// A handle that the new process may inherit (it inherits only those named in its handle list).
struct InheritableHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    InheritableHandle(const wchar_t* path, DWORD access, DWORD disposition) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ~InheritableHandle() {
        if (Valid()) CloseHandle(handle);
    }
    InheritableHandle(const InheritableHandle&) = delete;
    InheritableHandle& operator=(const InheritableHandle&) = delete;
    bool Valid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
};

}  // namespace

std::optional<LaunchedProcess> Launch(const std::string& executablePath,
                                      const std::string& arguments, const std::string& outputPath) {
    const std::optional<std::wstring> application = WideFromUtf8(executablePath);
    const std::optional<std::wstring> wideArguments =
        arguments.empty() ? std::optional<std::wstring>(std::wstring()) : WideFromUtf8(arguments);
    if (!application || !wideArguments) return std::nullopt;
    // Windows paths hold no quotes, so quoting the path needs no escapes; the C runtime ends
    // argv[0] at the closing quote.
    std::wstring commandLine = L"\"" + *application + L"\"";
    if (!wideArguments->empty()) commandLine += L" " + *wideArguments;

    InheritableHandle input(L"NUL", GENERIC_READ, OPEN_EXISTING);
    std::optional<std::wstring> widePath;
    if (!outputPath.empty()) widePath = WideFromUtf8(outputPath);
    std::optional<InheritableHandle> file;
    if (widePath) file.emplace(widePath->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    InheritableHandle nul(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
    const HANDLE output = file && file->Valid() ? file->handle : nul.handle;

    // No inheritance but the standard streams: the new instance must not keep our sockets
    // (the session's listening socket and its connections) open after this process ended.
    HANDLE inherited[2] = {input.handle, output};
    const bool streams = input.Valid() && output != INVALID_HANDLE_VALUE;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    const bool listed = streams && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherited, sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // A console of its own without a window, in a process group of its own: a Ctrl-C in ours
    // does not end it, and it does not keep our console.
    DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
    if (listed) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input.handle;
        startup.StartupInfo.hStdOutput = output;
        startup.StartupInfo.hStdError = output;
        startup.lpAttributeList = attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION info{};
    const BOOL created =
        CreateProcessW(application->c_str(), commandLine.data(), nullptr, nullptr,
                       listed ? TRUE : FALSE, flags, nullptr, nullptr, &startup.StartupInfo, &info);
    if (listed) DeleteProcThreadAttributeList(attributes);
    if (!created) return std::nullopt;
    CloseHandle(info.hThread);
    LaunchedProcess process;
    process.id = static_cast<long long>(info.dwProcessId);
    process.handle = info.hProcess;
    return process;
}

bool HasExited(LaunchedProcess& process) {
    if (process.handle == nullptr) return true;
    return WaitForSingleObject(static_cast<HANDLE>(process.handle), 0) == WAIT_OBJECT_0;
}

void Detach(LaunchedProcess& process) {
    if (process.handle != nullptr) CloseHandle(static_cast<HANDLE>(process.handle));
    process.handle = nullptr;
    process.id = -1;
}

}  // namespace raduviroda::platform
