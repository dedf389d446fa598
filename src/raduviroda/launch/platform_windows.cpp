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

std::optional<LaunchedProcess> Launch(const std::string& executablePath,
                                      const std::string& arguments) {
    const std::optional<std::wstring> application = WideFromUtf8(executablePath);
    const std::optional<std::wstring> wideArguments =
        arguments.empty() ? std::optional<std::wstring>(std::wstring()) : WideFromUtf8(arguments);
    if (!application || !wideArguments) return std::nullopt;
    // Windows paths hold no quotes, so quoting the path needs no escapes; the C runtime ends
    // argv[0] at the closing quote.
    std::wstring commandLine = L"\"" + *application + L"\"";
    if (!wideArguments->empty()) commandLine += L" " + *wideArguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No inheritance: the new instance must not keep our sockets (the session's listening
    // socket and its connections) open after this process ended.
    if (!CreateProcessW(application->c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
        return std::nullopt;
    }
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
