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

// Narrow paths handed to the C runtime's and the standard library's file functions are read in
// the ANSI code page, so that is the encoding in which the port file path opens. The buffer is
// a classic MAX_PATH one, terminator included.
std::optional<std::string> AnsiFromWide(const wchar_t* text) {
    char buffer[MAX_PATH];
    const UINT codePage = GetACP();
    BOOL usedDefaultChar = FALSE;
    // The UTF-8 code page (a process manifest can make it the ANSI one) rejects this argument;
    // it has no unrepresentable characters anyway.
    BOOL* usedDefaultCharOut = codePage == CP_UTF8 ? nullptr : &usedDefaultChar;
    const int written =
        WideCharToMultiByte(codePage, 0, text, -1, buffer, MAX_PATH, nullptr, usedDefaultCharOut);
    // A path that does not fit, or that the code page can only spell with '?' in it, could not
    // be opened; treat the folder as unknown.
    if (written <= 0 || usedDefaultChar) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(written - 1));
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
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, path))) {
        return std::nullopt;
    }
    return Utf8FromWide(path);
}

std::optional<std::string> ProgramDataFolder() {
    PWSTR path = nullptr;
    std::optional<std::string> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(kProgramDataFolderId, 0, nullptr, &path)) &&
        path != nullptr) {
        folder = AnsiFromWide(path);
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
#ifdef _MSC_VER
#pragma warning(push)
// MSVC flags getenv because its pointer dies with the next change of the environment; we copy
// the value at once.
#pragma warning(disable : 4996)
#endif
    const char* value = std::getenv(name);
#ifdef _MSC_VER
#pragma warning(pop)
#endif
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

const char* StarterExecutableName() {
    return "OrvalithStarter.exe";
}

}  // namespace raduviroda::platform

namespace raduviroda::platform {

std::optional<LaunchedProcess> Launch(const std::string& commandLine) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::string mutableLine = commandLine;  // CreateProcessA may write into it
    if (!CreateProcessA(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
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
