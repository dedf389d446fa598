// The steps of a modify transaction on the application's main table, shared by send_data and
// the staged upload functions: BeginModifyTable, one AddColumn per column, EndModifyTable.
#pragma once

#include "channel/exchange.h"
#include "upload/arrow_table.h"
#include "module/python_api.h"

#include <cstdint>
#include <string>

namespace raduviroda {

// "Auto", "Replace", "Merge" or "Append": the first letter upper-cased, anything else "Auto".
std::string NormaliseMode(const char* mode);

// The table description: the text given, or "Python" when none or empty.
std::string TableDescription(const char* description);

// 10 seconds per 500,000 rows, never less than the default reply time-out.
std::uint32_t AddColumnTimeout(std::uint32_t rows);

// The checks before any column is sent; false with SystemError set (the user's message).
bool CheckUploadData(PyObject* data, std::uint32_t& rows);

// Sends a prepared exchange and applies the standard success check to its reply.
bool SendChecked(Exchange& exchange, std::uint32_t timeoutMs, bool& transmitted);

// Ends the transaction send_data began: EndModifyTable when nothing failed, else (when the
// application accepted the transaction) an aborting EndModifyTable, keeping the first error.
void FinishTransaction(const Target& target, bool begun, bool& transmitted);

// Sends BeginModifyTable and checks its reply. `transmitted` tells whether the exchange
// completed (false after a lost connection or a time-out).
bool BeginModifyTable(const Target& target, long rows, const std::string& mode,
                      PyObject* showConfirmationDialog, const std::string& description,
                      bool& transmitted);

// Sends one AddColumn per column of `columns`, each checked; stops at the first failure.
// `transmitted` turns false when a send failed. `progress` writes the percentage lines.
bool AddColumns(const Target& target, PyObject* columns, std::uint32_t rows, bool includeValues,
                bool progress, bool& transmitted);

// Tables with more rows than this go in slices (see WriteColumnSlices) unless the package's
// _UPLOAD_SLICE_ROWS says otherwise.
inline constexpr std::uint32_t kDefaultSliceRows = 1000000;
std::uint32_t UploadSliceRows();

// True when send_data can take `columns` in slices: plain column dicts, no meta-columns.
bool CanSendInSlices(PyObject* columns);

// The values of every column, in slices of `sliceRows` rows: one WriteValuesToColumn per column
// and slice, into columns added empty before (AddColumns without values), each checked. The
// JSON of the whole table never exists at once.
bool WriteColumnSlices(const Target& target, PyObject* columns, std::uint32_t rows,
                       std::uint32_t sliceRows, bool progress, bool& transmitted);

// One AddColumn of an Arrow table's column: with `json` as its values, or empty without.
bool AddArrowColumn(const Target& target, const ArrowColumn& column, std::uint32_t rows,
                    std::string* json, bool& transmitted);

// Every column of the Arrow table `reader` reads (all its batches), one AddColumn each, with or
// without the values.
bool AddArrowColumns(const Target& target, ArrowTableReader& reader, bool includeValues,
                     bool& transmitted);

// Sends EndModifyTable (with Abort when `abort`) and checks its reply.
bool EndModifyTable(const Target& target, bool abort, bool& transmitted);

}  // namespace raduviroda
