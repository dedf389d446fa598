// Paths and arguments as the emulator's text holds them: UTF-8, whatever the platform. Commands
// carry UTF-8 JSON, and on Windows narrow paths and argv are in the ANSI code page, which cannot
// spell most names outside ASCII; text and paths meet only through these conversions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
// (winsock2.h must come before windows.h)
#include <windows.h>
#include <shellapi.h>
#endif

namespace emulator {

inline std::filesystem::path PathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The program's arguments as UTF-8. On Windows `argv` is in the ANSI code page, so the
// arguments are taken from the wide command line instead.
inline std::vector<std::string> Utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        std::vector<std::string> arguments;
        for (int i = 0; i < count; ++i) arguments.push_back(Utf8FromPath(wide[i]));
        LocalFree(wide);
        return arguments;
    }
#endif
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace emulator
