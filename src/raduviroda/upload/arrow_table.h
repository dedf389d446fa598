// Tables handed over through the Arrow PyCapsule interface (an object with __arrow_c_stream__:
// pyarrow Tables and RecordBatchReaders, polars DataFrames, duckdb results and the like), read
// with nanoarrow batch by batch. Each column becomes a ColumnValues that the column encoder
// writes, so no Python object is made per value.
//
//   Arrow type                                    TypeOfColumn  values
//   integers, floats                              Float         as numbers (NaN, infinities null)
//   decimals                                      Float         nearest float64
//   boolean                                       Bool          true / false
//   string, large string, string view             String        the text (checked to be UTF-8)
//   dictionary of text or numbers                 String        the label
//   null                                          String        null
//   date32, date64, timestamp (any unit or zone)  Date          "YYYY-MM-DD HH:MM:SS", in UTC
//
// Every other type is refused before anything is sent, naming the column.
#pragma once

#include "module/bridge.h"
#include "module/python_api.h"
#include "upload/column_encoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ArrowArrayStream;

namespace raduviroda {

class ArrowBatch;

struct ArrowColumn {
    std::string name;
    std::string typeName;  // the TypeOfColumn it is sent with
};

class ArrowTableReader {
  public:
    ArrowTableReader();
    ~ArrowTableReader();
    ArrowTableReader(const ArrowTableReader&) = delete;
    ArrowTableReader& operator=(const ArrowTableReader&) = delete;

    // Calls source.__arrow_c_stream__(), takes the stream over and checks its columns. False
    // with an error set (ValueError naming the column for a type that cannot be sent, or
    // for names that repeat). Caller holds the interpreter lock.
    bool Open(PyObject* source);

    const std::vector<ArrowColumn>& Columns() const { return columns_; }

    // The next batch (rows may be 0), or null at the end of the stream; null with an error set
    // when the producer failed.
    std::shared_ptr<ArrowBatch> Next();

    // The values of column `column` over `batches` (one after the other), whose first row is
    // row `firstRow` of the table (for messages). Caller holds the interpreter lock.
    std::unique_ptr<ColumnValues> Values(const std::vector<std::shared_ptr<ArrowBatch>>& batches,
                                         std::size_t column, std::int64_t firstRow = 0) const;

    // Warns (RuntimeWarning, once per column over the reader's life) about what `batch` loses
    // on the way: infinities, fractions of a second, integers beyond 2**53, long decimals.
    // False when a warning was turned into an error.
    bool WarnAboutLosses(const ArrowBatch& batch);

    // The row count the producing object tells (num_rows, height or len()), or -1.
    static long long RowCountOf(PyObject* source);

    // True for an object to be read through its __arrow_c_stream__: not a list, tuple or dict,
    // nor a pandas object (those keep their own conversions).
    static bool IsArrowSource(PyObject* data);

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::vector<ArrowColumn> columns_;
};

std::int64_t BatchRows(const ArrowBatch& batch);

// The TypeOfColumn of an Arrow array's values ("Float", "String", "Bool" or "Date"), or empty
// for a type the application has not (no error set).
std::string ArrowColumnTypeName(PyObject* data);

// The values of one Arrow array handed over through __arrow_c_array__ (a pyarrow Array, say),
// as one column named `column`; null with ValueError set for a type the application has not.
std::unique_ptr<ColumnValues> ArrowArrayValues(PyObject* data, const std::string& column);

}  // namespace raduviroda
