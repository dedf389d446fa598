/*
 * Turns a workspace into one JSON session text and back. SerializeSession writes the format tag,
 * version and mode, then either the full table (Embedded, through WriteColumn) or only its column
 * names and types (Linked), then the Focus, filter, conditions, selected columns, cockpit and role
 * flag; record marks go out as strings of '0' and '1'. ParseSession checks in the same order: JSON
 * syntax, tag, version, mode, table or shape, then every mark list against the row count. `out` is
 * assigned only after every step has passed. The file functions wrap both with file reading and
 * writing and put the path in front of any error.
 */
#include "model/session_file.h"

#include "common/file_io.h"
#include "common/json_input.h"
#include "common/utf8_path.h"

namespace emulator {
namespace {

namespace fs = std::filesystem;

// The length is passed explicitly, so a text holding a zero byte is written whole rather than cut
// at that byte.
void WriteText(JsonWriter& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Record marks as a text of '0' and '1': a tenth of the size of a list of booleans.
void WriteMarks(JsonWriter& writer, const RecordMarks& marks) {
    // Any nonzero mark becomes '1'; for example the marks {1, 0, 1} give "101".
    std::string text(marks.size(), '0');
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (marks[i]) text[i] = '1';
    }
    WriteText(writer, text);
}

// The key is required, unlike in ReadText. Its text must have exactly `rows` characters, each '0'
// or '1'. The marks are built in a local vector and moved into `out` only at the end, so a failure
// leaves the caller's marks as they were.
Status ReadMarks(const JsonValue& object, const char* key, std::size_t rows, RecordMarks& out) {
    auto found = object.FindMember(key);
    if (found == object.MemberEnd() || !found->value.IsString() ||
        found->value.GetStringLength() != rows) {
        return Status::Error(std::string("its ") + key + " does not hold one mark per record");
    }
    // The length was checked to equal `rows` above, so the indexes 0 to rows-1 stay inside the
    // string.
    const char* text = found->value.GetString();
    RecordMarks marks(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        if (text[i] != '0' && text[i] != '1') {
            return Status::Error(std::string("its ") + key + " holds something else than 0 and 1");
        }
        marks[i] = text[i] == '1' ? 1 : 0;
    }
    out = std::move(marks);
    return Status::Ok();
}

// A missing key is no error and leaves `out` as the caller set it; only a key that is present but
// not a string fails. Copying by length keeps zero bytes inside the text.
Status ReadText(const JsonValue& object, const char* key, std::string& out) {
    auto found = object.FindMember(key);
    if (found == object.MemberEnd()) return Status::Ok();
    if (!found->value.IsString()) return Status::Error(std::string("its ") + key + " is not text");
    out.assign(found->value.GetString(), found->value.GetStringLength());
    return Status::Ok();
}

// Rows must be a JSON unsigned integer that fits 64 bits; a negative, fractional or absent value
// fails.
Status ReadRows(const JsonValue& object, std::size_t& rows) {
    auto found = object.FindMember("Rows");
    if (found == object.MemberEnd() || !found->value.IsUint64()) {
        return Status::Error("its table has no row count");
    }
    rows = static_cast<std::size_t>(found->value.GetUint64());
    return Status::Ok();
}

// The row count is read first because it is passed to ReadColumnObject for every column. Column
// names must be unique. The first error ends the read and is returned as is.
Status ReadTable(const JsonValue& object, Table& table) {
    if (!object.IsObject()) return Status::Error("its Table is not an object");
    Status status = ReadRows(object, table.rows);
    if (status) status = ReadText(object, "Description", table.description);
    if (!status) return status;
    auto columns = object.FindMember("Columns");
    if (columns == object.MemberEnd() || !columns->value.IsArray()) {
        return Status::Error("its table has no column list");
    }
    for (const JsonValue& entry : columns->value.GetArray()) {
        Column column;
        if (Status s = ReadColumnObject(entry, table.rows, column); !s) return s;
        // Find only sees the columns pushed so far, so of two equal names the second one is
        // reported.
        if (table.Find(column.name)) {
            return Status::Error("its table has two columns named \"" + column.name + "\"");
        }
        table.columns.push_back(std::move(column));
    }
    return Status::Ok();
}

// Like ReadTable, but each column entry keeps only its name and type, and repeated names are not
// rejected. One type name that TypeFromName does not know fails the whole read.
Status ReadShape(const JsonValue& object, TableShape& shape) {
    if (!object.IsObject()) return Status::Error("its Link is not an object");
    Status status = ReadRows(object, shape.rows);
    if (status) status = ReadText(object, "Description", shape.description);
    if (!status) return status;
    auto columns = object.FindMember("Columns");
    if (columns == object.MemberEnd() || !columns->value.IsArray()) {
        return Status::Error("its link has no column list");
    }
    for (const JsonValue& entry : columns->value.GetArray()) {
        if (!entry.IsObject()) return Status::Error("a linked column is not an object");
        auto name = entry.FindMember("name");
        auto type = entry.FindMember("type");
        std::optional<ColumnType> parsedType;
        if (type != entry.MemberEnd() && type->value.IsString()) {
            // When TypeFromName knows no such type, parsedType stays empty and the combined check
            // below rejects the entry.
            parsedType = TypeFromName(type->value.GetString());
        }
        if (name == entry.MemberEnd() || !name->value.IsString() || !parsedType) {
            return Status::Error("a linked column has no name or no known type");
        }
        shape.columns.emplace_back(
            std::string(name->value.GetString(), name->value.GetStringLength()), *parsedType);
    }
    return Status::Ok();
}

// Needs workspace.table.rows to be set already, because Focus, Filter and each condition's Records
// must hold exactly one mark per row. Focus and Filter are required. Conditions, SelectedColumns,
// Cockpit and the role flag are optional, and an absent one keeps the Workspace default. The
// selected column names are not checked against the table here.
Status ReadWorkspaceMarks(const JsonValue& root, Workspace& workspace) {
    const std::size_t rows = workspace.table.rows;
    auto focus = root.FindMember("Focus");
    if (focus == root.MemberEnd() || !focus->value.IsObject()) {
        return Status::Error("it has no Focus");
    }
    Status status = ReadMarks(focus->value, "Records", rows, workspace.focus);
    if (status) status = ReadText(focus->value, "Description", workspace.focusDescription);
    if (status) status = ReadMarks(root, "Filter", rows, workspace.filter);
    if (!status) return status;

    if (auto conditions = root.FindMember("Conditions"); conditions != root.MemberEnd()) {
        if (!conditions->value.IsArray()) return Status::Error("its Conditions are not a list");
        for (const JsonValue& entry : conditions->value.GetArray()) {
            if (!entry.IsObject()) return Status::Error("a condition is not an object");
            Condition condition;
            Status s = ReadText(entry, "Name", condition.name);
            if (s) s = ReadText(entry, "Description", condition.description);
            if (s) s = ReadMarks(entry, "Records", rows, condition.records);
            if (!s) return s;
            // FindCondition only sees the conditions pushed so far. An empty name, or a name that
            // repeats an earlier one, rejects the whole file.
            if (condition.name.empty() || workspace.FindCondition(condition.name)) {
                return Status::Error("a condition has no name, or a name used twice");
            }
            workspace.conditions.push_back(std::move(condition));
        }
    }
    if (auto selected = root.FindMember("SelectedColumns"); selected != root.MemberEnd()) {
        if (!selected->value.IsArray()) return Status::Error("its SelectedColumns are not a list");
        for (const JsonValue& name : selected->value.GetArray()) {
            if (!name.IsString()) return Status::Error("a selected column name is not text");
            workspace.selectedColumns.emplace_back(name.GetString(), name.GetStringLength());
        }
    }
    if (auto cockpit = root.FindMember("Cockpit");
        cockpit != root.MemberEnd() && !cockpit->value.IsNull()) {
        if (!cockpit->value.IsString()) return Status::Error("its Cockpit is not text");
        workspace.cockpit.assign(cockpit->value.GetString(), cockpit->value.GetStringLength());
    }
    if (auto roles = root.FindMember("AttemptAutomaticRoleAssignment"); roles != root.MemberEnd()) {
        if (!roles->value.IsBool()) {
            return Status::Error("its AttemptAutomaticRoleAssignment is not true or false");
        }
        workspace.attemptAutomaticRoleAssignment = roles->value.GetBool();
    }
    return Status::Ok();
}

}  // namespace

// Any mode other than Linked is named Embedded.
const char* SessionModeName(SessionMode mode) {
    return mode == SessionMode::Linked ? "Linked" : "Embedded";
}

// The match is exact and case-sensitive: "linked" gives an empty result.
std::optional<SessionMode> SessionModeFromName(std::string_view name) {
    if (name == "Embedded") return SessionMode::Embedded;
    if (name == "Linked") return SessionMode::Linked;
    return std::nullopt;
}

// Keeps the description, the row count and each column's name and type in table order, and drops
// the values. This is what a Linked file stores and what Matches compares.
TableShape TableShape::Of(const Table& table) {
    TableShape shape;
    shape.description = table.description;
    shape.rows = table.rows;
    for (const Column& column : table.columns)
        shape.columns.emplace_back(column.name, column.type());
    return shape;
}

// Order counts: the same columns in a different order do not match. The description is not
// compared. For example, a shape of 3 rows with a (Float), b (String) matches only a 3-row table
// whose first column is a Float "a" and whose second is a String "b".
bool TableShape::Matches(const Table& table) const {
    if (table.rows != rows || table.columns.size() != columns.size()) return false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (table.columns[i].name != columns[i].first ||
            table.columns[i].type() != columns[i].second) {
            return false;
        }
    }
    return true;
}

// A shape without columns gives "<rows> rows; columns none".
std::string TableShape::Describe() const {
    std::string text = std::to_string(rows) + " rows; columns ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) text += ", ";
        text += columns[i].first + " (" + TypeName(columns[i].second) + ")";
    }
    if (columns.empty()) text += "none";
    return text;
}

// The keys are written in a fixed order. The table object is keyed "Table" or "Link" by mode, the
// same key ParseSession looks up for that mode.
std::string SerializeSession(const Workspace& workspace, SessionMode mode) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    const Table& table = workspace.table;
    // One format, the default one, serves every column written below.
    const DateFormat dates = DateFormat::Default();
    writer.StartObject();
    writer.Key("Format");
    writer.String(kSessionFormat);
    writer.Key("Version");
    writer.Int(kSessionVersion);
    writer.Key("Mode");
    writer.String(SessionModeName(mode));
    writer.Key(mode == SessionMode::Embedded ? "Table" : "Link");
    writer.StartObject();
    writer.Key("Description");
    WriteText(writer, table.description);
    writer.Key("Rows");
    writer.Uint64(table.rows);
    writer.Key("Columns");
    writer.StartArray();
    for (const Column& column : table.columns) {
        if (mode == SessionMode::Embedded) {
            WriteColumn(writer, column, nullptr, dates);
        } else {
            // A linked column entry holds only the two members that ReadShape requires.
            writer.StartObject();
            writer.Key("name");
            WriteText(writer, column.name);
            writer.Key("type");
            writer.String(TypeName(column.type()));
            writer.EndObject();
        }
    }
    writer.EndArray();
    writer.EndObject();
    writer.Key("Focus");
    writer.StartObject();
    writer.Key("Description");
    WriteText(writer, workspace.focusDescription);
    writer.Key("Records");
    WriteMarks(writer, workspace.focus);
    writer.EndObject();
    writer.Key("Filter");
    WriteMarks(writer, workspace.filter);
    writer.Key("Conditions");
    writer.StartArray();
    for (const Condition& condition : workspace.conditions) {
        writer.StartObject();
        writer.Key("Name");
        WriteText(writer, condition.name);
        writer.Key("Description");
        WriteText(writer, condition.description);
        writer.Key("Records");
        WriteMarks(writer, condition.records);
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("SelectedColumns");
    writer.StartArray();
    for (const std::string& name : workspace.selectedColumns) WriteText(writer, name);
    writer.EndArray();
    writer.Key("Cockpit");
    // An empty cockpit is written as null, which the reader treats like an absent key, so it reads
    // back as empty.
    if (workspace.cockpit.empty()) {
        writer.Null();
    } else {
        WriteText(writer, workspace.cockpit);
    }
    writer.Key("AttemptAutomaticRoleAssignment");
    writer.Bool(workspace.attemptAutomaticRoleAssignment);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Until the format tag says this is a session file, errors report only byte offsets. After that
// they name members. Every part is checked before `out` is touched.
Status ParseSession(std::string text, SessionFile& out) {
    rapidjson::Document document;
    JsonProblem problem;
    // Until the format tag says that this is a session file, the file may be anybody's, so
    // what is wrong is said by its place in bytes alone: no member name, no byte of it.
    if (!ReadJson(text, document, problem)) {
        // A problem found once the text had parsed is reported as invalid UTF-8.
        if (problem.parsed) {
            return Status::Error("it holds a text that is not valid Unicode (UTF-8), at byte " +
                                 std::to_string(problem.offset));
        }
        if (problem.tooDeep) {
            return Status::Error("it is nested more than " + std::to_string(kMaxJsonDepth) +
                                 " levels deep (at byte " + std::to_string(problem.offset) + ")");
        }
        return Status::Error("it is not JSON (" + problem.message + " at byte " +
                             std::to_string(problem.offset) + ")");
    }
    if (!document.IsObject()) return Status::Error("it is not a session file of this emulator");
    auto format = document.FindMember("Format");
    if (format == document.MemberEnd() || !format->value.IsString() ||
        std::string_view(format->value.GetString()) != kSessionFormat) {
        return Status::Error("it is not a session file of this emulator");
    }
    auto version = document.FindMember("Version");
    // The version must be an integer from 1 to kSessionVersion; the message names 1, the only
    // value accepted while kSessionVersion is 1.
    if (version == document.MemberEnd() || !version->value.IsInt() || version->value.GetInt() < 1 ||
        version->value.GetInt() > kSessionVersion) {
        return Status::Error("its format version is not one this emulator reads (1)");
    }
    SessionFile file;
    auto mode = document.FindMember("Mode");
    std::optional<SessionMode> parsedMode;
    if (mode != document.MemberEnd() && mode->value.IsString()) {
        parsedMode = SessionModeFromName(mode->value.GetString());
    }
    if (!parsedMode) return Status::Error("its Mode is neither Embedded nor Linked");
    file.mode = *parsedMode;

    if (file.mode == SessionMode::Embedded) {
        auto table = document.FindMember("Table");
        if (table == document.MemberEnd()) return Status::Error("it has no Table");
        if (Status s = ReadTable(table->value, file.workspace.table); !s) return s;
        // The shape is derived from the table just read, so file.shape describes an Embedded file
        // as well.
        file.shape = TableShape::Of(file.workspace.table);
    } else {
        auto link = document.FindMember("Link");
        if (link == document.MemberEnd()) return Status::Error("it has no Link");
        if (Status s = ReadShape(link->value, file.shape); !s) return s;
        // A linked table gets only its row count and description, with no columns.
        // ReadWorkspaceMarks can then check the mark lengths against the shape's row count.
        file.workspace.table.rows = file.shape.rows;
        file.workspace.table.description = file.shape.description;
    }
    // This must come after the table or shape has been read, because it uses the row count set by
    // those steps.
    if (Status s = ReadWorkspaceMarks(document, file.workspace); !s) return s;
    out = std::move(file);
    return Status::Ok();
}

Status WriteSessionText(const fs::path& path, std::string_view text) {
    if (Status s = WriteWholeFile(path, text); !s) {
        return Status::Error("cannot write the session file " + Utf8FromPath(path) + ": " +
                             s.message());
    }
    return Status::Ok();
}

Status WriteSessionFile(const fs::path& path, const Workspace& workspace, SessionMode mode) {
    return WriteSessionText(path, SerializeSession(workspace, mode));
}

Status ReadSessionFile(const fs::path& path, SessionFile& out) {
    std::string text;
    // The read is limited to kMaxSessionFileBytes before any parsing.
    if (Status s = ReadRegularFile(path, kMaxSessionFileBytes, text); !s) {
        return Status::Error("cannot read the session file " + Utf8FromPath(path) + ": " +
                             s.message());
    }
    if (Status s = ParseSession(std::move(text), out); !s) {
        return Status::Error(Utf8FromPath(path) + " is not a usable session file: " + s.message());
    }
    return Status::Ok();
}

}  // namespace emulator
