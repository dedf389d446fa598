// Reading the table replies (GetData, GetViewData, GetClassification) straight from their JSON
// text into typed column buffers, without a Python object per value. Knows nothing of Python:
// the module functions hand the results over (commands/tables.cpp).
//
// Two steps. ScanTableReply walks the whole reply once (RapidJSON, in place) and keeps, per
// column, one small token per value that points into the text. The Convert functions then turn
// the tokens of a range of rows into numbers, flags or dates; they touch nothing shared, so
// columns and row ranges can be converted on several threads at once.
//
// A reply is decoded here only when the result is certain to be what json.loads followed by
// the pandas conversion of raduviroda._frames gives. Everything else (other column types,
// values that do not fit their column, other date forms, a malformed or ambiguous reply) is
// declined, and the caller reads the reply the ordinary way, errors and all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace raduviroda::table_reply {

enum class ColumnKind { Float, String, Bool, Date };

// One value of the reply: what kind of JSON value it is, and where its text is: a number in the
// reply text, a string (unescaped) in Table::strings, as bytes from the start and a length.
struct Token {
    enum Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kText };
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    Kind kind = kNull;
};

struct Column {
    std::string name;
    ColumnKind kind = ColumnKind::Float;
    std::vector<Token> values;
    bool anyNull = false;
};

// Which part of the reply holds the table.
enum class Target {
    kDataColumns,     // Data[key] is a list of columns (GetData: "GetDataResponse")
    kViewColumns,     // Param Success is true and Data[key] a list of columns (GetViewData)
    kClassification,  // Data[Param Name] is a list of labels: one String column
};

struct Request {
    Target target = Target::kDataColumns;
    std::string key;  // the Data key of the two column targets
};

struct Table {
    std::vector<Column> columns;
    std::size_t rows = 0;
    std::string paramName;            // kClassification: the name the reply gave
    std::unique_ptr<char[]> strings;  // the reply's strings, unescaped, each followed by a NUL
};

// Scans the reply `text` (left as it is). True when the reply has the shape `request` asks for and
// every value fits its column's type; `table` then holds the columns. False: decline, read it as
// usual.
bool ScanTableReply(const std::string& text, const Request& request, Table& table);

// Rows [first, last) of a column. Each returns false when a value cannot be converted exactly as
// the ordinary path would (then decline the whole reply). `missing`, when not null, gets 1 for
// each null and 0 otherwise.
bool ConvertFloats(const char* text, const Token* tokens, std::size_t first, std::size_t last,
                   double* out, std::uint8_t* missing);
bool ConvertBools(const Token* tokens, std::size_t first, std::size_t last, std::uint8_t* out,
                  std::uint8_t* missing);
// Dates as seconds since 1970-01-01 00:00:00 (null: INT64_MIN); only the text form
// "YYYY-MM-DD HH:MM:SS" of a real date in the years 1 to 9999 is taken. `lowest` and `highest`
// are lowered and raised to the range of the dates seen.
bool ConvertDates(const char* strings, const Token* tokens, std::size_t first, std::size_t last,
                  std::int64_t* out, std::uint8_t* missing, std::int64_t& lowest,
                  std::int64_t& highest);

// Whether dates between `lowest` and `highest` seconds all fit datetime64[ns] (pandas'
// Timestamp.min to Timestamp.max); otherwise a column is kept in microseconds.
bool DatesFitNanoseconds(std::int64_t lowest, std::int64_t highest);
// Seconds to the unit (1000000000 for ns, 1000000 for us), nulls left as they are.
void ScaleDates(std::int64_t* values, std::size_t count, std::int64_t factor);

}  // namespace raduviroda::table_reply
