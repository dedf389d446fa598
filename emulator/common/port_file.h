// Port files: how a program that serves clients on this machine tells them its port. The
// emulator writes LastOrvalithPort.ini into the shared data folder (platform.h), the launcher
// OrvalithStarterPort.ini into the starter folder.
#pragma once

#include "common/status.h"

#include <filesystem>
#include <string_view>

namespace emulator {

// Creates `folder` when needed and writes the port in decimal as the first line of the file
// `name` in it. The file is replaced whole (WriteWholeFile), so a client never reads half a port
// and a link planted in its place is never followed. On failure the status says what could not
// be created or written, naming it, and why.
Status WritePortFile(const std::filesystem::path& folder, std::string_view name, int port);

}  // namespace emulator
