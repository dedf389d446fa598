// The table model: columns kept as typed arrays, their JSON form (the column objects of uploads,
// replies and session files), and the table they make up.
#pragma once

#include "common/json.h"
#include "common/json_input.h"
#include "common/status.h"
#include "model/dates.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

enum class ColumnType : std::uint8_t { Float, String, Bool, Date, Curve };

// "Float", "String", "Bool", "Date", "1DCurve".
const char* TypeName(ColumnType type);
std::optional<ColumnType> TypeFromName(std::string_view name);

// One curve of a 1DCurve column: axis values and curve values of the same length (NaN where a
// point is missing).
struct Curve {
    std::vector<double> axis;
    std::vector<double> values;
};

constexpr std::int8_t kMissingBool = -1;

// The values of one column. Only the vectors that belong to `type` hold anything:
//   Float   floats (NaN = missing)
//   String  strings + missing
//   Bool    bools (0, 1 or kMissingBool)
//   Date    dates (seconds since the epoch) + missing
//   1DCurve curves (nullopt = missing)
struct ColumnData {
    ColumnType type = ColumnType::Float;
    std::vector<double> floats;
    std::vector<std::string> strings;
    std::vector<std::int8_t> bools;
    std::vector<std::int64_t> dates;
    std::vector<std::uint8_t> missing;
    std::vector<std::optional<Curve>> curves;

    static ColumnData Missing(ColumnType type, std::size_t rows);

    std::size_t size() const;
    bool IsMissing(std::size_t row) const;
    std::size_t CountPresent() const;

    // Makes room for `rows` values, so that the appends below cannot fail for lack of memory.
    void Reserve(std::size_t rows);
    // Moves the values of `other`, which has the same type, to the end.
    void AppendFrom(ColumnData&& other);
    void AppendMissing(std::size_t count);
    // Moves the values of `slice`, which has the same type, over rows start, start + 1, ...;
    // the caller has checked that they fit.
    void Assign(std::size_t start, ColumnData&& slice);
};

struct MetaColumn {
    std::string name;
    ColumnData data;
};

struct Column {
    std::string name;
    ColumnData data;
    std::optional<std::string> unit;
    std::optional<std::string> axisName;
    std::optional<std::string> axisUnit;
    std::vector<std::string> tags;
    std::vector<MetaColumn> meta;

    ColumnType type() const { return data.type; }
    const MetaColumn* FindMeta(std::string_view name) const;
};

struct Table {
    std::string description;
    std::size_t rows = 0;
    std::vector<Column> columns;

    // A table without columns is no table at all: nothing was loaded yet.
    bool empty() const { return columns.empty(); }
    const Column* Find(std::string_view name) const;
    Column* Find(std::string_view name);
};

// Reads a JSON list as values of `type`. The message of a failure names the column and the row
// (counted from 0) and says what the value was.
Status ReadColumnValues(ColumnType type, const JsonValue& values, std::string_view column,
                        ColumnData& out);
// The same for a list that ReadJson kept out of its document.
Status ReadColumnValues(ColumnType type, const NumberList& values, std::string_view column,
                        ColumnData& out);
// The type of the first value that is not null: a number is Float, text String, true or false
// Bool, a list 1DCurve. Null or nothing when there is no such value.
std::optional<ColumnType> GuessType(const JsonValue& values);

// A short description of a JSON value for messages: "the text \"abc\"", "the number 3", ...
std::string DescribeValue(const JsonValue& value);

// Records to write, in this order; null means every record.
using RowList = std::vector<std::size_t>;

// Takes over the writing of long lists of numbers, to format them later (on several threads)
// and splice their text into the output where the writer stood.
class ListSplicer {
  public:
    virtual ~ListSplicer() = default;
    // True when it took the Float values of `data` (of `rows`, or all); the writer has then
    // written nothing.
    virtual bool Splice(JsonWriter& writer, const ColumnData& data, const RowList* rows) = 0;
};

// Writes the column object {"name", "type", "data", and where set "unitOfColumn",
// "nameOfAxis", "unitOfAxis", "tags", "meta-columns"}. Non-finite numbers are written as null,
// since JSON has no NaN or infinities.
void WriteColumn(JsonWriter& writer, const Column& column, const RowList* rows,
                 const DateFormat& dates, ListSplicer* splicer = nullptr);
void WriteValues(JsonWriter& writer, const ColumnData& data, const RowList* rows,
                 const DateFormat& dates, ListSplicer* splicer = nullptr);

// The most bytes that FormatNumber writes (its text is at most 24, but it may write zeros in
// a whole word past the end of a shorter text).
constexpr std::size_t kMaxNumberText = 32;
// Writes `value` as JSON at `out` and returns its end: the shortest text that reads back as the
// same double, laid out as std::to_chars lays it out (fixed or scientific, whichever is shorter;
// fixed on a tie), whole numbers with ".0" (so that a Float column reads as floats everywhere),
// non-finite values as null.
char* FormatNumber(char* out, double value);
// Writes the values of `floats` at positions [begin, end) of `rows` (or of all) at `out`,
// separated by commas, and returns the end. `out` has room for (end - begin) *
// (kMaxNumberText + 1) characters.
char* FormatNumbers(char* out, const std::vector<double>& floats, const RowList* rows,
                    std::size_t begin, std::size_t end);

// Reads a column object as WriteColumn writes it (dates in the default format); every value
// list must have `rows` entries.
Status ReadColumnObject(const JsonValue& object, std::size_t rows, Column& out);

}  // namespace emulator
