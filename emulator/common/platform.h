// Where the emulator leaves its port for clients on the same machine: the file
// "LastOrvalithPort.ini" in the shared data folder, as the application does (WritePortFile,
// port_file.h).
#pragma once

#include <cstdint>
#include <filesystem>

namespace emulator {

inline constexpr const char* kPortFileName = "LastOrvalithPort.ini";

// <program data folder>/orvalith. The program data folder is the Windows known folder
// ProgramData; on POSIX systems PROGRAMDATA when set and not empty, else /var/lib.
std::filesystem::path SharedDataFolder();

std::int64_t CurrentProcessId();

}  // namespace emulator
