// Where the emulator leaves its port for clients on the same machine: the file
// "LastOrvalithPort.ini" in the shared data folder, as the application does.
#pragma once

#include "common/status.h"

#include <cstdint>
#include <filesystem>

namespace emulator {

inline constexpr const char* kPortFileName = "LastOrvalithPort.ini";

// <program data folder>/orvalith. The program data folder is the Windows known folder
// ProgramData; on POSIX systems PROGRAMDATA when set and not empty, else /var/lib.
std::filesystem::path SharedDataFolder();

std::int64_t CurrentProcessId();

// Creates the folder when needed and writes the port in decimal as the file's first line; the
// file is replaced whole (WriteWholeFile).
Status WritePortFile(const std::filesystem::path& folder, int port);

}  // namespace emulator
