// Everything the emulator keeps between commands, and the rules that change it.
//
// The committed workspace changes only when an operation succeeds: every operation checks
// first and changes afterwards, so a refused command leaves the workspace as it was.
#pragma once

#include "common/status.h"
#include "model/cockpits.h"
#include "model/session_file.h"
#include "model/table.h"
#include "model/workspace.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

// The one table this emulator has, as clients name it.
inline constexpr const char* kMainTable = "MainTable";
// The most rows a transaction may announce. A column created without values is filled with
// missing values at once, so the row count alone decides how much memory it takes; the limit
// keeps a mistyped count from exhausting the machine.
inline constexpr std::int64_t kMaxRows = 100'000'000;
// How much memory the table may take, and an open transaction beside it. A row count is a
// number in a request of a few bytes, and a column without values is filled at once: every
// command that sizes storage from a row count checks first that the result stays within the
// budget, and refuses (changing nothing) when it would not. The default holds 10,000,000 rows
// of 9 Float columns; one Float column of 100,000,000 rows (954 MiB with the records' marks)
// is beyond it.
inline constexpr std::uint64_t kDefaultMemoryBudget = std::uint64_t{768} << 20;
// Memory that a record takes besides its columns: its marks in the Focus and the filter.
inline constexpr std::uint64_t kMarkBytesPerRecord = 2;
// The name under which GetSelection reports the Focus; SetSelection refuses it as a condition
// name, so that it can never mean anything else.
inline constexpr const char* kFocusName = "<Focus>";

enum class ModifyMode { Auto, Replace, Merge, Append };
const char* ModeName(ModifyMode mode);
std::optional<ModifyMode> ModeFromName(std::string_view name);

enum class RestoreData { Auto, FromEmbedded, No };
// "auto", "askUser", "fromLink" and "fromLinkWithDialog" all mean Auto here.
std::optional<RestoreData> RestoreDataFromName(std::string_view name);

struct BeginModify {
    std::string tableName = kMainTable;
    std::int64_t rows = 0;
    ModifyMode mode = ModifyMode::Auto;
    bool showConfirmationDialog = false;
    std::string description;
};

// A table under construction between BeginModifyTable and EndModifyTable.
struct ModifyTransaction {
    std::size_t rows = 0;
    ModifyMode mode = ModifyMode::Auto;
    bool showConfirmationDialog = false;
    std::string description;
    std::vector<Column> columns;

    Column* Find(std::string_view name);
    const Column* Find(std::string_view name) const;
};

// The memory `rows` values of `type` take as the table keeps them (for a String column the
// strings themselves, for a curve its points, come on top: they arrive with the request).
std::uint64_t ColumnBytes(ColumnType type, std::uint64_t rows);
// A column with its meta-columns, at `rows` rows.
std::uint64_t ColumnBytes(const Column& column, std::uint64_t rows);
// "781.2 KiB", "762.9 MiB"
std::string DescribeBytes(std::uint64_t bytes);

struct ClientInfo {
    std::string name;
    std::optional<std::int64_t> major, minor, bugfix;
};

class EmulatorState {
  public:
    // --- memory -------------------------------------------------------------------------
    void SetMemoryBudget(std::uint64_t bytes) { memoryBudget_ = bytes; }
    std::uint64_t MemoryBudget() const { return memoryBudget_; }
    // Whether a column that takes `bytes` fits into the open transaction, in place of its
    // column of that name: checked before the column is built.
    Status RoomForColumn(std::string_view name, std::uint64_t bytes) const;

    // --- the modify transaction ---------------------------------------------------------
    // Opens a transaction. One that is still open is discarded, with a warning.
    Status Begin(const BeginModify& request, std::string* warning);
    const ModifyTransaction* Transaction() const { return transaction_ ? &*transaction_ : nullptr; }
    // The open transaction's row count, or why there is no open transaction.
    Status TransactionRows(std::size_t& rows) const;
    // The open transaction's column of that name, or why there is none.
    Status TransactionColumn(std::string_view name, const Column*& column) const;
    // Adds a column (or replaces the one of that name) to the open transaction. Its values and
    // those of its meta-columns must number exactly the transaction's rows.
    Status AddColumn(Column column);
    // Writes `slice` over rows start... of a column of the open transaction. `type`, when
    // given, must be the column's type, unless the column holds no value yet: then the column
    // takes that type.
    Status WriteValues(std::string_view column, std::size_t start, std::optional<ColumnType> type,
                       ColumnData slice);
    // Commits the transaction (or discards it with `abort`). A refused commit leaves both the
    // table and the transaction as they were.
    Status End(bool abort);

    // --- reading ------------------------------------------------------------------------
    const Workspace& workspace() const { return workspace_; }
    const Table& table() const { return workspace_.table; }

    // --- marks and columns --------------------------------------------------------------
    // Sets the Focus; with a non-empty name also stores the records as that named condition.
    Status SetSelection(RecordMarks records, std::string description, std::string name);
    // Scripts and tests set the filter; clients only read it.
    Status SetFilter(RecordMarks records);
    // Plain names or full names ("MainTable/<name>"); every one must exist.
    Status SetSelectedColumns(const std::vector<std::string>& names);
    std::vector<std::string> ColumnNames(bool selectedOnly, bool fullNames) const;

    // --- cockpits -----------------------------------------------------------------------
    Status StartCockpit(std::string_view name, bool attemptAutomaticRoleAssignment);
    const CockpitInfo* CurrentCockpit() const;

    // --- sessions -----------------------------------------------------------------------
    void SetDefaultSessionFolder(std::string folder) { defaultSessionFolder_ = std::move(folder); }
    const std::string& DefaultSessionFolder() const { return defaultSessionFolder_; }
    // A relative path is taken relative to the default session folder, when one is set.
    std::filesystem::path ResolveSessionPath(std::string_view path) const;
    Status SaveSession(std::string_view path, SessionMode mode) const;
    // Reads the file and applies it. Commands read it without holding their lock and then
    // apply what they read.
    Status LoadSession(std::string_view path, RestoreData restore, std::string* warning);
    Status ApplySession(SessionFile file, RestoreData restore, std::string* warning);

    // --- starting over ------------------------------------------------------------------
    // Back to what a new emulator holds: no table, no open transaction, no Focus, filter or
    // named conditions, no selected columns, no cockpit, no default session folder. The memory
    // budget and the clients stay.
    void Reset();

    // --- clients ------------------------------------------------------------------------
    void RegisterClient(ClientInfo client) { clients_.push_back(std::move(client)); }
    const std::vector<ClientInfo>& Clients() const { return clients_; }

  private:
    // The budget's say over a table of these columns and rows (and of the workspace's marks).
    Status WithinBudget(const std::vector<const Column*>& columns, std::uint64_t rows,
                        std::size_t conditions, const char* what) const;

    std::uint64_t memoryBudget_ = kDefaultMemoryBudget;
    Workspace workspace_;
    std::optional<ModifyTransaction> transaction_;
    std::string defaultSessionFolder_;
    std::vector<ClientInfo> clients_;
};

}  // namespace emulator
