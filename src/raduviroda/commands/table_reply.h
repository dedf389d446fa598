// Reading the table replies (GetData, GetViewData, GetClassification) straight from their JSON
// text into typed column buffers, without a Python object per value. Knows nothing of Python:
// the module functions hand the results over (commands/tables.cpp).
//
// The text comes in pieces as the connector reads it (PieceSource) and is never held whole:
// each value goes into its column's buffer as soon as it is read (numbers as float64, flags,
// dates as seconds, text into one shared buffer), so that once the last piece is read the
// columns are ready. A loop of our own reads the plain values of a column's data list; RapidJSON
// reads everything else, and every value that a piece's end cuts in two.
//
// A reply is read here only when the result is certain to be what json.loads followed by the
// pandas conversion of raduviroda._frames gives. Everything else (other column types, values
// that do not fit their column, other date forms, a malformed or ambiguous reply) is declined,
// and the caller has it read the ordinary way, errors and all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace raduviroda::table_reply {

enum class ColumnKind { Float, String, Bool, Date };

// Memory from malloc, grown with realloc as values arrive, and given away whole once read.
// Growth is by half again, not doubling; glibc moves a large block by remapping its pages,
// so growing one does not hold the old and the new copy at once.
class Buffer {
  public:
    Buffer() = default;
    ~Buffer();
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Room for `bytes` in all, allocated exactly (a column whose length is known).
    bool Reserve(std::size_t bytes);
    bool Append(const void* bytes, std::size_t count) {
        if (count > capacity_ - size_ && !Grow(count)) return false;
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
        return true;
    }
    // `count` bytes at the end, within what is allocated already (null when there is no room):
    // another thread fills them in.
    char* Claim(std::size_t count) {
        if (count > capacity_ - size_) return nullptr;
        size_ += count;
        return data_ + size_ - count;
    }
    template <typename T>
    bool Push(const T& value) {
        return Append(&value, sizeof value);
    }
    // The memory, to be released with std::free; the buffer is empty afterwards.
    char* Release();

  private:
    bool Grow(std::size_t more);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A value of a text column: `length` bytes at `offset` of Table::strings, or null.
struct TextRef {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool null = true;
};

struct Column {
    std::string name;
    ColumnKind kind = ColumnKind::Float;
    std::size_t rows = 0;
    // Float: double (null: NaN); Bool: uint8 0 or 1; Date: int64 seconds since 1970-01-01
    // 00:00:00 (null: INT64_MIN); String: nothing (see texts).
    Buffer values;
    // One uint8 per row, 1 for a null; empty when no value is null.
    Buffer missing;
    std::vector<TextRef> texts;  // String
    // Date: the range of the dates seen (lowest > highest when there is none).
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    std::int64_t highest = std::numeric_limits<std::int64_t>::min();

    bool AnyNull() const { return missing.size() != 0; }

    // While reading (table_reply.cpp): what the values were stored as so far, and whether the
    // column's "type" was read yet (it may come after its "data").
    enum class Stored : std::uint8_t { kNothing, kNumber, kFlag, kDate, kText };
    Stored stored = Stored::kNothing;
    bool typed = false;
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
    std::string paramName;  // kClassification: the name the reply gave
    Buffer strings;         // the text of String columns, unescaped, back to back
};

// Where the reply's text comes from, piece by piece. Each piece is followed in memory by a NUL
// that is not part of it (the reader's guard) and holds none itself.
class PieceSource {
  public:
    // The next piece (never empty): false at the end of the text or when it was cut short.
    // Pieces stay readable until released.
    virtual bool Next(const char*& data, std::size_t& size) = 0;
    // The oldest piece not released yet is no longer read (called from the reading thread or
    // from the thread that converts its numbers).
    virtual void Release() = 0;

  protected:
    ~PieceSource() = default;
};

// Reads the reply from `source`. True when it has the shape `request` asks for and every value
// fits its column's type: `table` then holds the columns. False: decline (read it as usual);
// the source may then still hold pieces that were not asked for. With `threads` above 1 and a
// first column of many rows, the numbers of the later columns (whose buffers have their final
// size) are converted on a second thread while this one reads on.
bool ReadTableReply(PieceSource& source, const Request& request, Table& table,
                    unsigned threads = 1);

// The same over a text held whole, handed over in pieces of `pieceSize` bytes.
bool ScanTableReply(const std::string& text, const Request& request, Table& table,
                    std::size_t pieceSize = std::numeric_limits<std::size_t>::max(),
                    unsigned threads = 1);

// A number of the reply as json.loads and the float64 conversion read it; false when they would
// read it otherwise (out of range, a word json.loads does not know): decline then.
bool ParseFloat(const char* text, std::size_t length, double& value);

// "YYYY-MM-DD HH:MM:SS" of a real date in the years 1 to 9999 as seconds since the epoch; false
// for any other text.
bool ParseDate(const char* text, std::size_t length, std::int64_t& seconds);

// Whether dates between `lowest` and `highest` seconds all fit datetime64[ns] (pandas'
// Timestamp.min to Timestamp.max); otherwise a column is kept in microseconds.
bool DatesFitNanoseconds(std::int64_t lowest, std::int64_t highest);
// Seconds to the unit (1000000000 for ns, 1000000 for us), nulls left as they are.
void ScaleDates(std::int64_t* values, std::size_t count, std::int64_t factor);

}  // namespace raduviroda::table_reply
