// The JSON of a column's values, written straight from memory: numpy arrays of numbers,
// booleans and datetime64 values, and lists of numbers, booleans or text with None for missing
// values. These are what the package hands over for nearly every column, and writing them here
// (with std::to_chars, on worker threads) avoids a Python object per value and the encoder's
// copies. The values are those the package's JSON encoder writes for the same data:
//
//   numbers    shortest round-trip form (float32 widened to float64 first); integers exact;
//              a float that holds an integer keeps its ".0"; NaN and infinities are null
//   booleans   true / false; None is null
//   dates      "YYYY-MM-DD HH:MM:SS", floored to the second; NaT is null
//   text       UTF-8 with the JSON escapes; None is null
//
// Anything else (other dtypes, objects of other kinds, years outside 0..9999) is left to the
// JSON encoder, which stays the reference.
#pragma once

#include "module/bridge.h"
#include "module/python_api.h"
#include "upload/worker_pool.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace raduviroda {

class ColumnValues {
  public:
    virtual ~ColumnValues() = default;

    // The values of `data` as a source the encoder covers, or null when it does not (no error
    // set). Text that UTF-8 cannot carry (a lone surrogate) sets ValueError naming `column` and
    // the row, and returns null. An Arrow array (__arrow_c_array__) is read as arrow_table.h
    // describes; one of a type the application has not sets ValueError. Caller holds the
    // interpreter lock; the source keeps `data` alive and must be destroyed with the lock free to
    // take (it takes it itself).
    static std::unique_ptr<ColumnValues> From(PyObject* data, const std::string& column);

    std::size_t Length() const { return length_; }

    // True when Write reads Python objects, so that it must run with the interpreter lock held
    // (lists); false when it reads plain memory and may run on any thread without it (arrays).
    virtual bool NeedsInterpreter() const = 0;

    // Appends the JSON array of rows [begin, end) to `out`. False (with `out` unspecified)
    // when a value turns out not to be covered after all (a date beyond year 9999, a list item
    // of another type); then the JSON encoder writes the column. A list whose text cannot be
    // encoded sets ValueError as From does.
    virtual bool Write(std::size_t begin, std::size_t end, std::string& out) const = 0;

    // False for values no JSON encoder could take instead (they are no Python objects): a
    // Write that fails then fails the upload with Failure() as its message.
    virtual bool HasFallback() const { return true; }
    virtual std::string Failure() const { return {}; }

  protected:
    explicit ColumnValues(std::size_t length) : length_(length) {}

  private:
    std::size_t length_;
};

// The values of a table's columns, written ahead of their sending: array columns on the
// process's worker threads (worker_pool.h), at most a few pieces beyond the one being sent (so
// that the text of the whole table never exists at once), list columns on the calling thread
// when their turn comes. A piece is a column, or a range of its rows when a large table goes in
// slices; a large piece is written in blocks of rows by several threads at once, the calling
// thread among them when it waits for that piece, so that the sending never waits on one thread.
class EncodedColumns : private WorkerPool::Job {
  public:
    struct Piece {
        std::size_t column;
        std::size_t begin;
        std::size_t end;
    };

    // `sources` has one entry per column, null for a column left to the JSON encoder; the
    // pieces are written in the order given (by default, each column whole). Caller holds the
    // interpreter lock, here and in every call.
    explicit EncodedColumns(std::vector<std::unique_ptr<ColumnValues>> sources,
                            std::vector<Piece> pieces = {});
    ~EncodedColumns() override;
    EncodedColumns(const EncodedColumns&) = delete;
    EncodedColumns& operator=(const EncodedColumns&) = delete;

    // The JSON array of piece `index`'s values in `out`; false when the JSON encoder is to
    // write them (also when an error is pending: invalid text). Pieces are taken in order.
    bool Take(std::size_t index, std::string& out);

  private:
    // A block of a piece's rows, written by one thread; `part` is its place in the piece.
    struct Unit {
        std::size_t piece;
        std::size_t begin;
        std::size_t end;
        std::size_t part;
    };
    struct Slot {
        std::size_t pending = 0;  // blocks not written yet
        bool failed = false;
        std::vector<std::string> parts;
    };

    bool Claim(std::size_t& unit) override;
    void Run(std::size_t unit) override;
    bool OnWorker(std::size_t piece) const;
    std::mutex& Lock() { return pool_ != nullptr ? pool_->Mutex() : mutex_; }
    static void Join(std::vector<std::string>& parts, std::string& out);

    std::vector<std::unique_ptr<ColumnValues>> sources_;
    std::vector<Piece> pieces_;
    std::vector<Unit> units_;
    std::vector<Slot> slots_;
    WorkerPool* pool_ = nullptr;
    std::mutex mutex_;       // without a pool
    std::size_t next_ = 0;   // the next unit a thread may claim
    std::size_t taken_ = 0;  // the piece being sent
    std::size_t ahead_ = 1;  // how far beyond it the workers may go
};

}  // namespace raduviroda
