// The launcher's platform layer: where it keeps its port file, which program it starts, and
// (in spawn_posix.cpp and spawn_windows.cpp, one of which is built) how it starts instances and
// learns that they ended. What both platforms share is in spawn.cpp.
#pragma once

#include "common/utf8_path.h"

#include <filesystem>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace starter {

inline constexpr const char* kPortFileName = "OrvalithStarterPort.ini";

#ifdef _WIN32
using ProcessId = unsigned long;  // DWORD
#else
using ProcessId = pid_t;
#endif

// Path text is UTF-8 inside the program, as in the emulator; a path becomes UTF-16 only where
// Windows is called, never through the ANSI code page.
using emulator::PathFromUtf8;
using emulator::Utf8Arguments;
using emulator::Utf8FromPath;

// <Documents>/OrvalithStarter, where clients look for the port file. Documents is, on Windows,
// the shell's Documents folder (SHGetFolderPathW, CSIDL_PERSONAL); elsewhere
// XDG_DOCUMENTS_DIR when set and not empty, else $HOME/Documents. Nothing when it is unknown.
std::optional<std::filesystem::path> StarterFolder();

// The application's executable when none is given: orvalith-emulator (orvalith-emulator.exe on
// Windows) in the folder of our own executable (/proc/self/exe or the module's file name, else
// the folder of `argv0`).
std::filesystem::path DefaultEmulatorPath(const char* argv0);

// Why `path` cannot be run (missing, not a file, not executable; on Windows: not a Windows
// program), naming it; nothing when it can.
std::optional<std::string> ExecutableProblem(const std::filesystem::path& path);

// --- per platform ------------------------------------------------------------------------------

// The user's Documents folder, as above; nothing when it is unknown.
std::optional<std::filesystem::path> DocumentsFolder();

// The file of our own executable as the system knows it; empty when it cannot say.
std::filesystem::path OwnExecutable();

// The emulator's file name.
extern const char* const kEmulatorFileName;

// Why the regular file `path` cannot be run, for "is not executable (...)"; nothing when it can.
std::optional<std::string> NotExecutable(const std::filesystem::path& path);

}  // namespace starter
