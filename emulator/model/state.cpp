/*
 * Holds the emulator's workspace and at most one open modify transaction, and carries out commands
 * on them. Changing the table takes three steps in order. Begin opens a transaction with a row
 * count and mode. AddColumn and WriteValues fill its columns. End either drops it (abort) or
 * applies it as Replace, Merge or Append. While no transaction is open, the transaction calls fail
 * with NoTransaction. Memory is estimated from per-value sizes with saturating arithmetic and
 * compared with memoryBudget_ before anything changes. Selection, filter, selected columns,
 * cockpit and session loading change the workspace directly.
 */
#include "model/state.h"

#include "common/utf8_path.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <utility>

namespace emulator {
namespace {

// No escaping is done: a name that contains a quote is shown as it is.
std::string Quoted(std::string_view text) {
    // Built piece by piece: GCC 12 warns wrongly about "\"" + std::string(...) at -O3.
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
}

Status NoTransaction() {
    return Status::Error("no modify transaction is open; BeginModifyTable opens one");
}

// Append: the uploaded columns must be the table's columns, by name and type.
Status CheckAppendable(const Table& table, const std::vector<Column>& uploaded) {
    // Collects every problem into one message instead of stopping at the first. Both directions
    // are checked: each table column must be uploaded with the same type, and no uploaded column
    // may be new. Meta-columns are not compared here.
    std::string problems;
    for (const Column& column : table.columns) {
        auto found = std::find_if(uploaded.begin(), uploaded.end(),
                                  [&](const Column& c) { return c.name == column.name; });
        if (found == uploaded.end()) {
            problems += "; column " + Quoted(column.name) + " is missing";
        } else if (found->type() != column.type()) {
            problems += "; column " + Quoted(column.name) + " is " + TypeName(found->type()) +
                        " but the table's is " + TypeName(column.type());
        }
    }
    for (const Column& column : uploaded) {
        if (!table.Find(column.name)) {
            problems += "; column " + Quoted(column.name) + " is not in the table";
        }
    }
    if (problems.empty()) return Status::Ok();
    return Status::Error("Append needs the table's columns with their types" + problems);
}

// For example, 90 marks for a 100-row table fail with "… has 90 entries, but the table has 100
// records".
Status CheckRecordCount(const RecordMarks& records, std::size_t rows, const char* what) {
    if (records.size() == rows) return Status::Ok();
    return Status::Error(std::string(what) + " has " + std::to_string(records.size()) +
                         " entries, but the table has " + std::to_string(rows) + " records");
}

// a * b, or the largest value when that does not fit: an estimate past any budget.
std::uint64_t Times(std::uint64_t a, std::uint64_t b) {
    // For a nonzero `a`, a*b exceeds the maximum exactly when b > max/a (integer division). For
    // example, a = 2 and b = 2^63 give max/a = 2^63-1, so the result saturates. When a = 0 the
    // product is 0.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

// Saturates in the same way: the sum is capped at the largest value instead of wrapping.
std::uint64_t Plus(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::string BudgetHint(std::uint64_t budget) {
    return "the emulator's memory budget of " + DescribeBytes(budget) +
           " (orvalith-emulator --memory-budget)";
}

}  // namespace

// Counts only the per-value slots of the column vectors. String contents on the heap and any
// storage a Curve owns are not included. For example, a Date column of 1000 rows gives (8 + 1) ×
// 1000 = 9000 bytes. The initial value covers a type the switch does not list.
std::uint64_t ColumnBytes(ColumnType type, std::uint64_t rows) {
    // The vectors of ColumnData, per value (see table.h).
    std::uint64_t perRow = sizeof(double);
    switch (type) {
        case ColumnType::Float:
            perRow = sizeof(double);
            break;
        case ColumnType::String:
            perRow = sizeof(std::string) + sizeof(std::uint8_t);
            break;
        case ColumnType::Bool:
            perRow = sizeof(std::int8_t);
            break;
        case ColumnType::Date:
            perRow = sizeof(std::int64_t) + sizeof(std::uint8_t);
            break;
        case ColumnType::Curve:
            perRow = sizeof(std::optional<Curve>);
            break;
    }
    return Times(perRow, rows);
}

// Each meta-column is estimated by its own type, over the same row count.
std::uint64_t ColumnBytes(const Column& column, std::uint64_t rows) {
    std::uint64_t bytes = ColumnBytes(column.type(), rows);
    for (const MetaColumn& meta : column.meta)
        bytes = Plus(bytes, ColumnBytes(meta.data.type, rows));
    return bytes;
}

// Below 1024 the count is exact. Above that, the amount is divided by 1024 until it is below 1024
// or the unit is EiB, and is printed with one decimal. For example, 1536 gives "1.5 KiB" and 3 ×
// 1024 × 1024 gives "3.0 MiB". The largest 64-bit value is about 16 EiB, so the text stays well
// within 48 characters.
std::string DescribeBytes(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    const char* unit = "KiB";
    double amount = static_cast<double>(bytes) / 1024;
    for (const char* larger : {"MiB", "GiB", "TiB", "PiB", "EiB"}) {
        if (amount < 1024) break;
        amount /= 1024;
        unit = larger;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", amount, unit);
    return text;
}

// Each record costs kMarkBytesPerRecord plus one byte per condition, and each column adds its own
// estimate including its meta-columns. A total equal to the budget still passes.
Status EmulatorState::WithinBudget(const std::vector<const Column*>& columns, std::uint64_t rows,
                                   std::size_t conditions, const char* what) const {
    std::uint64_t bytes = Times(rows, kMarkBytesPerRecord + conditions);
    for (const Column* column : columns) bytes = Plus(bytes, ColumnBytes(*column, rows));
    if (bytes <= memoryBudget_) return Status::Ok();
    return Status::Error(std::string(what) + " of " + std::to_string(rows) + " rows would take " +
                         DescribeBytes(bytes) + ", more than " + BudgetHint(memoryBudget_) +
                         "; nothing was changed");
}

// Counts the record marks and every transaction column except the one named, since that column is
// about to be added or replaced, and then adds `bytes`. Conditions are not counted here.
Status EmulatorState::RoomForColumn(std::string_view name, std::uint64_t bytes) const {
    if (!transaction_) return NoTransaction();
    const std::uint64_t rows = transaction_->rows;
    std::uint64_t others = Times(rows, kMarkBytesPerRecord);
    for (const Column& column : transaction_->columns) {
        if (column.name != name) others = Plus(others, ColumnBytes(column, rows));
    }
    if (Plus(others, bytes) <= memoryBudget_) return Status::Ok();
    return Status::Error("column " + Quoted(name) + " of " + std::to_string(rows) +
                         " rows would take " + DescribeBytes(bytes) + ", and the transaction " +
                         DescribeBytes(others) + " besides: more than " +
                         BudgetHint(memoryBudget_) + "; nothing was changed");
}

const char* ModeName(ModifyMode mode) {
    switch (mode) {
        case ModifyMode::Auto:
            return "Auto";
        case ModifyMode::Replace:
            return "Replace";
        case ModifyMode::Merge:
            return "Merge";
        case ModifyMode::Append:
            return "Append";
    }
    // Reached only for a value outside the four enumerators.
    return "Auto";
}

std::optional<ModifyMode> ModeFromName(std::string_view name) {
    if (name == "Auto") return ModifyMode::Auto;
    if (name == "Replace") return ModifyMode::Replace;
    if (name == "Merge") return ModifyMode::Merge;
    if (name == "Append") return ModifyMode::Append;
    return std::nullopt;
}

// Four names all map to Auto. The names are case-sensitive, and any other name gives an empty
// result.
std::optional<RestoreData> RestoreDataFromName(std::string_view name) {
    if (name == "auto" || name == "askUser" || name == "fromLink" || name == "fromLinkWithDialog") {
        return RestoreData::Auto;
    }
    if (name == "fromEmbedded") return RestoreData::FromEmbedded;
    if (name == "no") return RestoreData::No;
    return std::nullopt;
}

// Returns the first column with that name. AddColumn replaces a column of the same name instead of
// adding a second one, so names in a transaction are unique.
Column* ModifyTransaction::Find(std::string_view name) {
    for (Column& column : columns) {
        if (column.name == name) return &column;
    }
    return nullptr;
}

const Column* ModifyTransaction::Find(std::string_view name) const {
    for (const Column& column : columns) {
        if (column.name == name) return &column;
    }
    return nullptr;
}

Status EmulatorState::TransactionRows(std::size_t& rows) const {
    if (!transaction_) return NoTransaction();
    rows = transaction_->rows;
    return Status::Ok();
}

Status EmulatorState::TransactionColumn(std::string_view name, const Column*& column) const {
    if (!transaction_) return NoTransaction();
    // On success `column` points into transaction_->columns and is only valid while those columns
    // stay unchanged.
    column = transaction_->Find(name);
    if (!column) {
        return Status::Error("the open transaction has no column " + Quoted(name) +
                             "; AddColumn creates it");
    }
    return Status::Ok();
}

// The checks run in order: table name, row range, Merge row count, a minimal table within the
// budget, then the Append total. Only when all of them pass is an open transaction replaced, so a
// failed Begin leaves an earlier transaction open as it was.
Status EmulatorState::Begin(const BeginModify& request, std::string* warning) {
    if (request.tableName != kMainTable) {
        return Status::Error("unknown table " + Quoted(request.tableName) +
                             "; this emulator has one table, MainTable");
    }
    if (request.rows < 1 || request.rows > kMaxRows) {
        return Status::Error("NumOfEntries must be from 1 to " + std::to_string(kMaxRows) +
                             ", not " + std::to_string(request.rows));
    }
    const auto rows = static_cast<std::size_t>(request.rows);
    const Table& table = workspace_.table;
    // Against an empty table, Merge may have any row count, because End turns it into Replace.
    if (request.mode == ModifyMode::Merge && !table.empty() && rows != table.rows) {
        return Status::Error("Merge needs the table's row count " + std::to_string(table.rows) +
                             ", not " + std::to_string(rows));
    }
    // The least a table of that many rows takes: one Bool column and the record marks.
    Column smallest;
    smallest.data.type = ColumnType::Bool;
    // One Bool column and the record marks, with no conditions, is the lower bound for any table
    // of that many rows.
    if (Status s = WithinBudget({&smallest}, rows, 0, "a table"); !s) return s;
    if (request.mode == ModifyMode::Append && !table.empty()) {
        // An appended table keeps the table's columns: its size is known now.
        std::vector<const Column*> columns;
        for (const Column& column : table.columns) columns.push_back(&column);
        // The appended table keeps the current columns and conditions, counted over the combined
        // row count.
        if (Status s = WithinBudget(columns, table.rows + rows, workspace_.conditions.size(),
                                    "the table after Append");
            !s) {
            return s;
        }
    }
    ModifyTransaction transaction;
    transaction.rows = rows;
    transaction.mode = request.mode;
    transaction.showConfirmationDialog = request.showConfirmationDialog;
    transaction.description = request.description;
    // A discarded transaction is reported only through a non-null `warning`. Otherwise `warning`
    // is not written.
    if (transaction_ && warning) {
        *warning = "the modify transaction opened before (" + std::to_string(transaction_->rows) +
                   " rows, " + std::to_string(transaction_->columns.size()) +
                   " columns) was never ended and has been discarded";
    }
    transaction_ = std::move(transaction);
    return Status::Ok();
}

// The column must have a name, and it and each of its meta-columns must hold exactly one value per
// transaction row. A column with the same name replaces the earlier one in place, keeping its
// position.
Status EmulatorState::AddColumn(Column column) {
    if (!transaction_) return NoTransaction();
    if (column.name.empty()) return Status::Error("the column has no name");
    const std::size_t rows = transaction_->rows;
    if (column.data.size() != rows) {
        return Status::Error(
            "column " + Quoted(column.name) + " has " + std::to_string(column.data.size()) +
            " values, but the table being modified has " + std::to_string(rows) + " rows");
    }
    for (const MetaColumn& meta : column.meta) {
        if (meta.data.size() != rows) {
            return Status::Error("meta-column " + Quoted(meta.name) + " of column " +
                                 Quoted(column.name) + " has " + std::to_string(meta.data.size()) +
                                 " values, not " + std::to_string(rows));
        }
    }
    // The command checked before it built the column; this keeps the transaction within the
    // budget for any other caller too.
    if (Status s = RoomForColumn(column.name, ColumnBytes(column, rows)); !s) return s;
    // If this column is added again, the one added earlier was left out of the room check above,
    // so only the new size is counted for it.
    if (Column* existing = transaction_->Find(column.name)) {
        *existing = std::move(column);
    } else {
        transaction_->columns.push_back(std::move(column));
    }
    return Status::Ok();
}

// Writes a slice into a column of the open transaction, starting at row `start`. The type written
// is `type` when it is given, otherwise the column's own type.
Status EmulatorState::WriteValues(std::string_view name, std::size_t start,
                                  std::optional<ColumnType> type, ColumnData slice) {
    const Column* found = nullptr;
    if (Status s = TransactionColumn(name, found); !s) return s;
    // TransactionColumn gives a const pointer; the non-const Find gets a column that can be
    // written to.
    Column* column = transaction_->Find(name);
    const std::size_t rows = transaction_->rows;
    // Written as a subtraction so that start + size cannot overflow. For example, with rows = 10,
    // start = 8 and 3 values, 3 > 10 - 8, so the write is rejected.
    if (start > rows || slice.size() > rows - start) {
        return Status::Error(std::to_string(slice.size()) + " values from row " +
                             std::to_string(start) + " of column " + Quoted(name) +
                             " do not fit into its " + std::to_string(rows) + " rows");
    }
    const ColumnType target = type.value_or(column->type());
    if (slice.type != target) {
        return Status::Error("the values are " + std::string(TypeName(slice.type)) + ", not " +
                             TypeName(target));
    }
    // A column of another type can change type only while it holds no present value. Its
    // meta-columns keep their types, and the budget is checked again for the new type before the
    // data is replaced.
    if (target != column->type()) {
        if (column->data.CountPresent() != 0) {
            return Status::Error("column " + Quoted(name) + " is " + TypeName(column->type()) +
                                 ", the values written are " + TypeName(target));
        }
        std::uint64_t bytes = ColumnBytes(target, rows);
        for (const MetaColumn& meta : column->meta) {
            bytes = Plus(bytes, ColumnBytes(meta.data.type, rows));
        }
        if (Status s = RoomForColumn(name, bytes); !s) return s;
        // A column without any value yet was only a placeholder: it takes the type of the
        // first values written into it.
        column->data = ColumnData::Missing(target, rows);
    }
    column->data.Assign(start, std::move(slice));
    return Status::Ok();
}

// With `abort`, the transaction is dropped and nothing else changes. Otherwise every check runs
// before the first change, and a failed check leaves both the transaction and the workspace as
// they were, so the client can add columns or abort.
Status EmulatorState::End(bool abort) {
    if (!transaction_) return NoTransaction();
    if (abort) {
        transaction_.reset();
        return Status::Ok();
    }
    ModifyTransaction& transaction = *transaction_;
    if (transaction.columns.empty()) {
        return Status::Error("no column was added; add columns, or end with Abort");
    }
    Workspace& ws = workspace_;
    Table& table = ws.table;

    ModifyMode mode = transaction.mode;
    // An empty table always takes Replace. Auto takes Merge when the row counts are equal,
    // otherwise Replace: for a 100-row table, Auto with 100 rows merges and with 50 rows replaces.
    if (table.empty()) {
        mode = ModifyMode::Replace;
    } else if (mode == ModifyMode::Auto) {
        mode = transaction.rows == table.rows ? ModifyMode::Merge : ModifyMode::Replace;
    }
    // Checked again here because the table may no longer be the one Begin checked against.
    if (mode == ModifyMode::Merge && transaction.rows != table.rows) {
        return Status::Error("Merge needs the table's row count " + std::to_string(table.rows) +
                             ", the transaction has " + std::to_string(transaction.rows));
    }
    if (mode == ModifyMode::Append) {
        if (Status s = CheckAppendable(table, transaction.columns); !s) {
            return s;
        }
        std::vector<const Column*> columns;
        for (const Column& column : table.columns) columns.push_back(&column);
        if (Status s = WithinBudget(columns, table.rows + transaction.rows, ws.conditions.size(),
                                    "the table after Append");
            !s) {
            return s;
        }
    }
    if (mode == ModifyMode::Merge) {
        std::vector<const Column*> columns;
        // After a merge, each table column is either its uploaded replacement or itself, and
        // uploaded columns with new names are added. The row count stays the table's.
        for (const Column& column : table.columns) {
            const Column* uploaded = transaction.Find(column.name);
            columns.push_back(uploaded ? uploaded : &column);
        }
        for (const Column& column : transaction.columns) {
            if (!table.Find(column.name)) columns.push_back(&column);
        }
        if (Status s =
                WithinBudget(columns, table.rows, ws.conditions.size(), "the table after Merge");
            !s) {
            return s;
        }
    }

    // From here on only memory can run out. Everything that allocates happens before the first
    // change to the workspace; the changes themselves are moves that cannot fail.
    switch (mode) {
        // Auto has already been resolved above, so it is handled like Replace.
        case ModifyMode::Auto:
        case ModifyMode::Replace: {
            Table next;
            next.description = transaction.description;
            next.rows = transaction.rows;
            // A scratch workspace of the new row count produces fresh Focus and filter marks
            // through ResetMarks. Only those marks are taken from it.
            Workspace marks;
            marks.table.rows = next.rows;
            marks.ResetMarks();
            std::vector<std::string> selected;
            selected.reserve(ws.selectedColumns.size());
            // A selected column stays selected only if the uploaded columns include it. The Focus
            // description and every condition are cleared.
            for (const std::string& name : ws.selectedColumns) {
                const bool kept =
                    std::any_of(transaction.columns.begin(), transaction.columns.end(),
                                [&](const Column& c) { return c.name == name; });
                if (kept) selected.push_back(name);
            }
            next.columns = std::move(transaction.columns);
            table = std::move(next);
            ws.focus = std::move(marks.focus);
            ws.focusDescription.clear();
            ws.filter = std::move(marks.filter);
            ws.conditions.clear();
            ws.selectedColumns = std::move(selected);
            break;
        }
        case ModifyMode::Merge: {
            // Which uploaded column replaces which table column, worked out before anything
            // is moved.
            std::vector<std::size_t> source(table.columns.size(), transaction.columns.size());
            std::vector<std::uint8_t> used(transaction.columns.size(), 0);
            for (std::size_t i = 0; i < table.columns.size(); ++i) {
                for (std::size_t j = 0; j < transaction.columns.size(); ++j) {
                    if (transaction.columns[j].name == table.columns[i].name) {
                        source[i] = j;
                        used[j] = 1;
                    }
                }
            }
            std::vector<Column> merged;
            merged.reserve(table.columns.size() + transaction.columns.size());
            std::string description = transaction.description;
            // Table columns keep their positions and are replaced in place. Uploaded columns with
            // new names follow in upload order. Marks, conditions and selected columns stay,
            // because the row count is unchanged.
            for (std::size_t i = 0; i < table.columns.size(); ++i) {
                merged.push_back(std::move(source[i] < transaction.columns.size()
                                               ? transaction.columns[source[i]]
                                               : table.columns[i]));
            }
            for (std::size_t j = 0; j < transaction.columns.size(); ++j) {
                if (!used[j]) merged.push_back(std::move(transaction.columns[j]));
            }
            table.columns = std::move(merged);
            table.description = std::move(description);
            break;
        }
        case ModifyMode::Append: {
            const std::size_t added = transaction.rows;
            const std::size_t total = table.rows + added;
            // Everything that appends is reserved first, so that the appends below should not need
            // to allocate.
            for (Column& column : table.columns) {
                column.data.Reserve(total);
                for (MetaColumn& meta : column.meta) meta.data.Reserve(total);
            }
            ws.focus.reserve(total);
            ws.filter.reserve(total);
            for (Condition& condition : ws.conditions) condition.records.reserve(total);
            std::string description = transaction.description;

            for (Column& column : table.columns) {
                // Cannot be null: CheckAppendable required an uploaded column for every table
                // column.
                Column& uploaded = *transaction.Find(column.name);
                column.data.AppendFrom(std::move(uploaded.data));
                for (MetaColumn& meta : column.meta) {
                    // A meta-column is matched by both name and type. A table meta-column with no
                    // match gets missing values for the new rows. Uploaded meta-columns that the
                    // table lacks are dropped.
                    auto source = std::find_if(
                        uploaded.meta.begin(), uploaded.meta.end(), [&](const MetaColumn& m) {
                            return m.name == meta.name && m.data.type == meta.data.type;
                        });
                    if (source != uploaded.meta.end()) {
                        meta.data.AppendFrom(std::move(source->data));
                    } else {
                        meta.data.AppendMissing(added);
                    }
                }
            }
            // New records start unfocused, pass the filter and belong to no condition. For
            // example, 100 + 20 rows give 120, with rows 100 to 119 marked that way.
            ws.focus.insert(ws.focus.end(), added, 0);
            ws.filter.insert(ws.filter.end(), added, 1);
            for (Condition& condition : ws.conditions) {
                condition.records.insert(condition.records.end(), added, 0);
            }
            table.rows = total;
            table.description = std::move(description);
            break;
        }
    }
    // The transaction is closed only after a successful apply.
    transaction_.reset();
    return Status::Ok();
}

// Always sets the Focus. A non-empty name also stores the same records as a condition, replacing
// one of that name. The condition is built from copies before the records and description are
// moved into the Focus.
Status EmulatorState::SetSelection(RecordMarks records, std::string description, std::string name) {
    Workspace& ws = workspace_;
    if (Status s = CheckRecordCount(records, ws.table.rows, "SelectionData"); !s) return s;
    if (name == kFocusName) {
        return Status::Error(std::string("the condition name ") + kFocusName +
                             " is reserved for the Focus");
    }
    Condition* existing = nullptr;
    for (Condition& condition : ws.conditions) {
        if (condition.name == name) existing = &condition;
    }
    if (!name.empty()) {
        Condition condition{name, description, records};
        if (existing) {
            *existing = std::move(condition);
        } else {
            ws.conditions.push_back(std::move(condition));
        }
    }
    ws.focus = std::move(records);
    ws.focusDescription = std::move(description);
    return Status::Ok();
}

Status EmulatorState::SetFilter(RecordMarks records) {
    if (Status s = CheckRecordCount(records, workspace_.table.rows, "the filter"); !s) return s;
    workspace_.filter = std::move(records);
    return Status::Ok();
}

// Clears the workspace, any open transaction and the default session folder. The memory budget is
// kept.
void EmulatorState::Reset() {
    workspace_ = Workspace{};
    transaction_.reset();
    defaultSessionFolder_.clear();
}

// Each name may be a column name or kMainTable followed by "/" and a column name; the plain form
// is tried first. Repeats collapse, and the result follows table column order, not request order.
// Every unknown name is reported at once, and nothing changes on error.
Status EmulatorState::SetSelectedColumns(const std::vector<std::string>& names) {
    const Table& table = workspace_.table;
    const std::string prefix = std::string(kMainTable) + "/";
    std::set<std::string> wanted;
    std::string unknown;
    for (const std::string& name : names) {
        if (table.Find(name)) {
            wanted.insert(name);
        } else if (name.rfind(prefix, 0) == 0 && table.Find(name.substr(prefix.size()))) {
            wanted.insert(name.substr(prefix.size()));
        } else {
            unknown += (unknown.empty() ? "" : ", ") + Quoted(name);
        }
    }
    if (!unknown.empty()) {
        return Status::Error("the table has no column " + unknown);
    }
    std::vector<std::string> selected;
    for (const Column& column : table.columns) {
        if (wanted.count(column.name)) selected.push_back(column.name);
    }
    workspace_.selectedColumns = std::move(selected);
    return Status::Ok();
}

// With fullNames, each name gets the kMainTable and "/" prefix that SetSelectedColumns also
// accepts. Names come in table column order.
std::vector<std::string> EmulatorState::ColumnNames(bool selectedOnly, bool fullNames) const {
    const auto& ws = workspace_;
    std::vector<std::string> names;
    for (const Column& column : ws.table.columns) {
        if (selectedOnly && std::find(ws.selectedColumns.begin(), ws.selectedColumns.end(),
                                      column.name) == ws.selectedColumns.end()) {
            continue;
        }
        names.push_back(fullNames ? std::string(kMainTable) + "/" + column.name : column.name);
    }
    return names;
}

// Only a name that FindCockpit knows is accepted. On error, the message lists the known cockpits.
Status EmulatorState::StartCockpit(std::string_view name, bool attemptAutomaticRoleAssignment) {
    if (!FindCockpit(name)) {
        return Status::Error("unknown cockpit " + Quoted(name) + "; this emulator has " +
                             CockpitNames());
    }
    workspace_.cockpit = std::string(name);
    workspace_.attemptAutomaticRoleAssignment = attemptAutomaticRoleAssignment;
    return Status::Ok();
}

const CockpitInfo* EmulatorState::CurrentCockpit() const {
    return workspace_.cockpit.empty() ? nullptr : FindCockpit(workspace_.cockpit);
}

// A relative path is placed under defaultSessionFolder_ when one is set. Otherwise it stays
// relative, and the library resolves it against the process's working directory.
std::filesystem::path EmulatorState::ResolveSessionPath(std::string_view path) const {
    std::filesystem::path resolved = PathFromUtf8(path);
    if (resolved.is_relative() && !defaultSessionFolder_.empty()) {
        resolved = PathFromUtf8(defaultSessionFolder_) / resolved;
    }
    return resolved;
}

Status EmulatorState::SaveSession(std::string_view path, SessionMode mode) const {
    if (path.empty()) return Status::Error("the file path is empty");
    return WriteSessionFile(ResolveSessionPath(path), workspace_, mode);
}

Status EmulatorState::LoadSession(std::string_view path, RestoreData restore,
                                  std::string* warning) {
    // The file is fully read and parsed before ApplySession changes anything.
    if (path.empty()) return Status::Error("the file name is empty");
    SessionFile file;
    if (Status s = ReadSessionFile(ResolveSessionPath(path), file); !s) return s;
    return ApplySession(std::move(file), restore, warning);
}

// With restore No, the current table stays, and only the marks, conditions, selected columns and
// cockpit come from the file. A Linked file cannot give FromEmbedded, and otherwise keeps the
// current table only when it has the recorded shape. Every check comes before workspace_ is
// assigned, so a failure leaves it as it was. An open transaction is not touched.
Status EmulatorState::ApplySession(SessionFile file, RestoreData restore, std::string* warning) {
    Workspace next = std::move(file.workspace);
    std::vector<std::string> notes;
    bool keepTable = restore == RestoreData::No;
    if (!keepTable && file.mode == SessionMode::Linked) {
        if (restore == RestoreData::FromEmbedded) {
            return Status::Error(
                "the session was saved Linked and has no "
                "embedded data to restore");
        }
        // The emulator has no data source of its own to follow a link to; the table loaded
        // now stands in for the linked data when it has the recorded shape.
        if (!file.shape.Matches(workspace_.table)) {
            return Status::Error("the session's linked data (" + file.shape.Describe() +
                                 ") is not available; the table loaded now has " +
                                 TableShape::Of(workspace_.table).Describe());
        }
        keepTable = true;
    }
    // Refers either to the current table or to the file's table; the current one is only moved
    // away at the end.
    const Table& resultTable = keepTable ? workspace_.table : next.table;
    if (!keepTable) {
        std::vector<const Column*> columns;
        for (const Column& column : next.table.columns) columns.push_back(&column);
        if (Status s = WithinBudget(columns, next.table.rows, next.conditions.size(),
                                    "the session's table");
            !s) {
            return s;
        }
    }
    // For example, marks made for 100 records over an 80-row table are all reset, and the note
    // gives both counts.
    if (next.focus.size() != resultTable.rows) {
        // Marks saved for another table say nothing about this one's records.
        next.table.rows = resultTable.rows;
        next.ResetMarks();
        notes.push_back("the session's Focus, filter and conditions were made for " +
                        std::to_string(file.shape.rows) +
                        " records and have been reset for the table's " +
                        std::to_string(resultTable.rows));
    }
    std::vector<std::string> selected;
    for (const std::string& name : next.selectedColumns) {
        if (resultTable.Find(name)) {
            selected.push_back(name);
        } else {
            notes.push_back("the selected column \"" + name + "\" is not in the table");
        }
    }
    next.selectedColumns = std::move(selected);
    if (!next.cockpit.empty() && !FindCockpit(next.cockpit)) {
        notes.push_back("the session's cockpit \"" + next.cockpit + "\" is unknown here");
        next.cockpit.clear();
    }
    if (keepTable) next.table = std::move(workspace_.table);
    workspace_ = std::move(next);
    // The warning is cleared, then the notes are joined with "; ". It stays empty when there are
    // no notes.
    if (warning) {
        warning->clear();
        for (const std::string& note : notes) *warning += (warning->empty() ? "" : "; ") + note;
    }
    return Status::Ok();
}

}  // namespace emulator
