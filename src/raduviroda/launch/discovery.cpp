#include "launch/discovery.h"

#include "launch/platform.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <utility>

namespace raduviroda {

namespace {

std::string SubfolderOf(const std::optional<std::string>& base, std::string_view name) {
    if (!base) return std::string();
    std::string folder = *base;
    folder += platform::PathSeparator();
    folder += name;
    return folder;
}

// The blanks strtol skips, in the "C" locale; spelled out so that the locale of the process
// cannot change what a port file means.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

InstallFolders ComputeInstallFolders() {
    return InstallFolders{SubfolderOf(platform::DocumentsFolder(), "OrvalithStarter"),
                          SubfolderOf(platform::ProgramDataFolder(), "orvalith")};
}

const InstallFolders& GetInstallFolders() {
    static const InstallFolders folders = ComputeInstallFolders();
    return folders;
}

PortParse ParsePortLine(std::string_view firstLine, int& port) {
    std::size_t position = 0;
    while (position < firstLine.size() && IsSpace(firstLine[position])) ++position;
    bool negative = false;
    if (position < firstLine.size() && (firstLine[position] == '+' || firstLine[position] == '-')) {
        negative = firstLine[position] == '-';
        ++position;
    }
    const std::size_t digitsBegin = position;
    // The magnitude stops growing once it is out of range, so any number of digits is safe.
    constexpr std::int64_t kBeyondRange =
        static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 2;
    std::int64_t magnitude = 0;
    while (position < firstLine.size() && IsDigit(firstLine[position])) {
        if (magnitude < kBeyondRange) magnitude = magnitude * 10 + (firstLine[position] - '0');
        ++position;
    }
    if (position == digitsBegin) return PortParse::ParseFailure;
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return PortParse::ParseFailure;
    }
    if (value < 1 || value > 65535) return PortParse::RangeFailure;
    port = static_cast<int>(value);
    return PortParse::Ok;
}

std::optional<std::string> ReadFirstLine(const std::string& path) {
    std::ifstream stream(platform::PathFromUtf8(path));
    if (!stream.good()) return std::nullopt;
    std::string line;
    std::getline(stream, line);
    // An empty file only ends the stream; a read error (a folder in the file's place, an I/O
    // error) marks it bad, and then we have not read the file at all.
    if (stream.bad()) return std::nullopt;
    return line;
}

std::string PortFilePath(std::string_view folder, std::string_view fileName) {
    std::string path(folder);
    path += platform::PathSeparator();
    path += fileName;
    return path;
}

PortFileResult CheckPortFile(std::string_view folder, std::string_view fileName,
                             const PortFileMessages& messages) {
    const std::optional<std::string> line = ReadFirstLine(PortFilePath(folder, fileName));
    if (!line) return PortFileResult{0, messages.openFailure};
    int port = 0;
    switch (ParsePortLine(*line, port)) {
        case PortParse::Ok:
            return PortFileResult{port, nullptr};
        case PortParse::ParseFailure:
            return PortFileResult{0, messages.parseFailure};
        case PortParse::RangeFailure:
            break;
    }
    return PortFileResult{0, messages.rangeFailure};
}

LocationVariable FindLocationVariable() {
    for (const char* name : kLocationVariables) {
        std::optional<std::string> value = platform::GetEnvironment(name);
        if (value && !value->empty()) return LocationVariable{true, std::move(*value), name};
    }
    return LocationVariable{};
}

bool IsStarterRunning() {
    return platform::IsProcessRunning(platform::StarterExecutableName());
}

}  // namespace raduviroda
