// What the application's installation leaves for us to find: the folders of its port files, the
// port files themselves, the variables naming its executable, and whether its launcher service
// runs. No Python here; launch/port_file.h turns a failed port file check into a Python error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace raduviroda {

struct InstallFolders {
    // <Documents>/OrvalithStarter: where the launcher service writes its port file.
    std::string StarterFolder;
    // <program data>/orvalith: where the application writes the port of its last instance.
    std::string SharedDataFolder;
};

// The folders as found on the first call; later calls return the same object, even when the
// environment changed since. A member is empty when the platform could not name its base
// folder. Neither folder is created or checked.
const InstallFolders& GetInstallFolders();

// The same computation, done afresh on every call, without touching the cached value.
InstallFolders ComputeInstallFolders();

inline constexpr char kLastInstancePortFile[] = "LastOrvalithPort.ini";
inline constexpr char kStarterPortFile[] = "OrvalithStarterPort.ini";

// The texts raised (as SystemError) when a port file cannot be used. Each reader of a port file
// words them for its own case.
struct PortFileMessages {
    const char* openFailure;
    const char* parseFailure;
    const char* rangeFailure;
};

inline constexpr PortFileMessages kLastInstancePortFileMessages{
    "Unable to read port of Orvalith. \nPlease ensure that Orvalith is running.",
    "Encountered an error while parsing port of last Orvalith.\n",
    "Encountered an error while parsing port of Orvalith. Port is not within valid range\n",
};

inline constexpr PortFileMessages kStarterPortFileMessages{
    "Unable to read port of Orvalith. \nPlease ensure that Orvalith is installed.\n",
    "Encountered an error while parsing port of Orvalith.\n",
    "Encountered an error while parsing port of Orvalith. Port is not within valid range\n",
};

enum class PortParse { Ok, ParseFailure, RangeFailure };

// Reads a port the way strtol does in base 10: leading white space skipped, an optional sign,
// the digits up to the first non-digit, the rest of the line ignored. No digits, or a value
// outside the 32-bit signed range, is a ParseFailure; a value outside 1..65535 a RangeFailure.
// `port` is written only on Ok.
PortParse ParsePortLine(std::string_view firstLine, int& port);

// The file's first line without its newline ("" for an empty file), or nullopt when the file
// cannot be opened or read.
std::optional<std::string> ReadFirstLine(const std::string& path);

// folder + separator + file name. An empty folder (its base folder is unknown) still gets the
// separator: the path then points at the root, where the file is as a rule missing, and the
// caller reports that it cannot read the port rather than reading a stray file from the
// working folder.
std::string PortFilePath(std::string_view folder, std::string_view fileName);

// The outcome of reading a port file: the port, or the message of `messages` that explains why
// there is none (then `port` is 0).
struct PortFileResult {
    int port = 0;
    const char* errorMessage = nullptr;
};

PortFileResult CheckPortFile(std::string_view folder, std::string_view fileName,
                             const PortFileMessages& messages);

// Variables that may name the application's executable (full path), in lookup order.
inline constexpr const char* kLocationVariables[] = {
    "ORVALITH_LOCATION",
    "ORVALITH_DISCOVERY_LOCATION",
    "ORVALITH_FREE_LOCATION",
};

struct LocationVariable {
    bool found = false;
    std::string value;
    std::string variableName;
};

// The first location variable with a non-empty value; an empty one is passed over. Read afresh
// on every call.
LocationVariable FindLocationVariable();

// Whether a process of the launcher service's executable runs on this machine.
bool IsStarterRunning();

}  // namespace raduviroda
