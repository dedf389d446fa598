// Session files of the emulator's own format: one JSON document with a format tag and a
// version, holding the workspace. "Embedded" files carry the table's values; "Linked" files
// carry only its shape (description, row count, column names and types), and loading one
// needs a table of that shape to be loaded already.
#pragma once

#include "common/status.h"
#include "model/table.h"
#include "model/workspace.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator {

inline constexpr const char* kSessionFormat = "orvalith-emulator-session";
inline constexpr int kSessionVersion = 1;

enum class SessionMode { Embedded, Linked };
const char* SessionModeName(SessionMode mode);
std::optional<SessionMode> SessionModeFromName(std::string_view name);

struct TableShape {
    std::string description;
    std::size_t rows = 0;
    std::vector<std::pair<std::string, ColumnType>> columns;

    static TableShape Of(const Table& table);
    bool Matches(const Table& table) const;
    std::string Describe() const;  // "3 rows; columns a (Float), b (String)"
};

struct SessionFile {
    SessionMode mode = SessionMode::Embedded;
    // For a linked session the table has no columns, only the row count of the shape.
    Workspace workspace;
    TableShape shape;
};

std::string SerializeSession(const Workspace& workspace, SessionMode mode);
// Checks the whole file, including that every record list fits the table.
Status ParseSession(std::string text, SessionFile& out);

// Writes through a new file in the same folder (WriteWholeFile), so that a failed save leaves an
// existing file whole. The text comes from SerializeSession; the command serialises under its
// lock and writes outside it.
Status WriteSessionText(const std::filesystem::path& path, std::string_view text);
Status WriteSessionFile(const std::filesystem::path& path, const Workspace& workspace,
                        SessionMode mode);
// Reads a regular file of at most kMaxSessionFileBytes and parses it.
Status ReadSessionFile(const std::filesystem::path& path, SessionFile& out);

}  // namespace emulator
