// A stand-in program for the Windows platform layer's tests, copied under the names and into the
// folders a test needs: the launcher service's image name, a folder with blanks, a planted
// program that must not run.
//
//   discovery_child REPORT exit|wait [ARGUMENTS...]
//
// Writes REPORT (unless it is "-"), in UTF-8, one item a line: the file it was started from,
// then its arguments as the C runtime's rules split them, argv[0] first. Then "exit" ends it at
// once with exit code 3; "wait" keeps it running until the test ends it, or until the process
// that started it has ended (five minutes at most). Under Wine every process holds the output
// pipe of the test run it came from, so one left behind would keep ctest waiting for it.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string result(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    return result;
}

bool WriteReport(const wchar_t* path, const std::string& text) {
    const HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == text.size();
}

// The process that started this one, opened to wait on; null when it has ended already (or its
// id is taken by a process that started after us, which cannot be our parent).
HANDLE OpenParent() {
    const DWORD self = GetCurrentProcessId();
    DWORD parentId = 0;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parentId = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    if (parentId == 0) return nullptr;
    const HANDLE parent =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentId);
    if (parent == nullptr) return nullptr;
    FILETIME parentStart{}, ourStart{}, unused{};
    if (!GetProcessTimes(parent, &parentStart, &unused, &unused, &unused) ||
        !GetProcessTimes(GetCurrentProcess(), &ourStart, &unused, &unused, &unused) ||
        CompareFileTime(&parentStart, &ourStart) > 0) {
        CloseHandle(parent);
        return nullptr;
    }
    return parent;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count < 3) return 2;

    std::wstring module(32768, L'\0');
    module.resize(GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
    std::string report = Utf8(module.c_str()) + "\n";
    for (int i = 0; i < count; ++i) report += Utf8(arguments[i]) + "\n";

    const std::wstring reportPath = arguments[1];
    const std::wstring mode = arguments[2];
    LocalFree(arguments);
    if (reportPath != L"-" && !WriteReport(reportPath.c_str(), report)) return 4;
    if (mode == L"exit") return 3;
    const DWORD bound = 5 * 60 * 1000;
    const HANDLE parent = OpenParent();
    if (parent == nullptr) {
        Sleep(bound);
        return 0;
    }
    WaitForSingleObject(parent, bound);
    CloseHandle(parent);
    return 0;
}
