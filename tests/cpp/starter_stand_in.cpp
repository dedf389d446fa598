// A program that stands in for the application in the Windows tests of OrvalithStarter, where
// the POSIX tests use a shell script: Windows runs no scripts through CreateProcess. With
// --hang as its first argument it leaves its process id in <its own path>.pid and never
// reports; otherwise it runs the emulator with its own command line and ends as the emulator
// ends. The tests copy it into a folder of their own, so that each has its own pid file.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

std::wstring OwnPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) return path.substr(0, length);
        path.resize(path.size() * 2);
    }
}

// Our command line after the program name, as it came: the emulator gets the same words.
const wchar_t* Arguments() {
    const wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"') ++line;
        if (*line == L'"') ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

int Hang() {
    // Written aside and renamed, so that the test never reads half a number.
    const std::wstring file = OwnPath() + L".pid";
    const std::wstring aside = file + L".tmp";
    const std::string text = std::to_string(GetCurrentProcessId());
    const HANDLE handle =
        CreateFileW(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(handle);
    if (!MoveFileExW(aside.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) return 3;
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int main() {
    const wchar_t* arguments = Arguments();
    if (std::wcsncmp(arguments, L"--hang", 6) == 0 &&
        (arguments[6] == L'\0' || arguments[6] == L' ' || arguments[6] == L'\t')) {
        return Hang();
    }
    const std::string path = ORVALITH_EMULATOR_PATH;
    std::wstring emulator(path.size() + 1, L'\0');
    emulator.resize(
        static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, emulator.data(),
                                                     static_cast<int>(emulator.size()))) -
        1);
    std::wstring commandLine = L"\"" + emulator + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(emulator.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
        return 4;
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 4;
    GetExitCodeProcess(info.hProcess, &code);
    return static_cast<int>(code);
}
