// The writing of columns ahead of their sending: pieces split into blocks of rows on the
// worker pool and joined again, in order, with failures kept to their piece; and the setting
// that sizes the pool. Runs inside the embedded interpreter, as Take gives the lock up while it
// waits.
#include "module/bridge.h"
#include "module/worker_threads.h"
#include "upload/column_encoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace raduviroda {
namespace {

// Row i's value is i + offset every 1000 rows and 1 elsewhere (cheap to write, and a block out of
// place still shows); rows from `failAt` on cannot be written.
void PutValue(std::size_t row, std::size_t offset, std::string& out) {
    if (row % 1000 == 0) {
        out += std::to_string(row + offset);
    } else {
        out.push_back('1');
    }
}

class CountingValues final : public ColumnValues {
  public:
    CountingValues(std::size_t length, std::size_t offset, std::size_t failAt = SIZE_MAX)
        : ColumnValues(length), offset_(offset), failAt_(failAt) {}
    bool NeedsInterpreter() const override { return false; }
    bool Write(std::size_t begin, std::size_t end, std::string& out) const override {
        out.push_back('[');
        for (std::size_t i = begin; i < end; ++i) {
            if (i >= failAt_) return false;
            if (i != begin) out.push_back(',');
            PutValue(i, offset_, out);
        }
        out.push_back(']');
        return true;
    }

  private:
    std::size_t offset_;
    std::size_t failAt_;
};

std::string Expected(std::size_t begin, std::size_t end, std::size_t offset) {
    std::string text = "[";
    for (std::size_t i = begin; i < end; ++i) {
        if (i != begin) text.push_back(',');
        PutValue(i, offset, text);
    }
    return text + "]";
}

TEST(WorkerThreadsFrom, TakesWholeNumbersAndIgnoresTheRest) {
    const struct {
        const char* text;
        unsigned cores;
        std::size_t threads;
    } cases[] = {
        {nullptr, 4, 4}, {"1", 4, 1},          {"3", 2, 3},     {"256", 2, 256},
        {"257", 2, 2},   {"0", 2, 2},          {"-1", 2, 2},    {"+2", 2, 2},
        {" 2", 2, 2},    {"2 ", 2, 2},         {"", 2, 2},      {"two", 2, 2},
        {"1.5", 2, 2},   {"0x4", 2, 2},        {nullptr, 0, 1}, {"99999999999999999999999", 2, 2},
        {"3", 0, 3},     {nullptr, 1000, 256},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WorkerThreadsFrom(c.text, c.cores), c.threads)
            << "text " << (c.text ? c.text : "(unset)") << ", " << c.cores << " cores";
    }
    EXPECT_GE(WorkerThreads(), 1u);
}

// Large columns (several blocks each, when there are threads for them), small ones, slices, a
// column left to the JSON encoder and one that fails midway: every piece's text is whole, in
// order, and a failure stays with its own piece.
TEST(EncodedColumns, JoinsBlocksInOrderAndKeepsFailuresToTheirPiece) {
    InterpreterLockGuard lock;
    const std::size_t large = 300000;
    std::vector<std::unique_ptr<ColumnValues>> sources;
    sources.push_back(std::make_unique<CountingValues>(large, 0));
    sources.push_back(nullptr);
    sources.push_back(std::make_unique<CountingValues>(large, 7, 250000));
    sources.push_back(std::make_unique<CountingValues>(3, 100));
    // A whole column that fails in its second block.
    std::vector<EncodedColumns::Piece> pieces = {{2, 0, large}};
    for (std::size_t begin = 0; begin < large; begin += 200000) {
        const std::size_t end = std::min(large, begin + 200000);
        pieces.push_back({0, begin, end});
        pieces.push_back({1, begin, end});
        pieces.push_back({2, begin, end});
    }
    pieces.push_back({0, 0, large});
    pieces.push_back({3, 0, 3});
    pieces.push_back({0, 5, 5});
    EncodedColumns encoded(std::move(sources), pieces);
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        const auto& piece = pieces[index];
        std::string json;
        const bool written = encoded.Take(index, json);
        const bool fails = piece.column == 1 || (piece.column == 2 && piece.end > 250000);
        EXPECT_EQ(written, !fails) << "piece " << index;
        if (!written) continue;
        const std::size_t offset = piece.column == 0 ? 0 : piece.column == 2 ? 7 : 100;
        EXPECT_EQ(json, Expected(piece.begin, piece.end, offset)) << "piece " << index;
    }
    EXPECT_FALSE(PyErr_Occurred());
}

// Uploads on several threads at once share the pool; each gets its own text back, and one
// that stops early (its pieces never taken) ends without waiting for work nobody takes.
TEST(EncodedColumns, UploadsOnSeveralThreadsShareThePool) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (std::size_t t = 0; t < 3; ++t) {
        threads.emplace_back([t, &wrong] {
            InterpreterLockGuard lock;
            std::vector<std::unique_ptr<ColumnValues>> sources;
            for (std::size_t c = 0; c < 4; ++c)
                sources.push_back(std::make_unique<CountingValues>(140000, 1000 * t + c));
            EncodedColumns encoded(std::move(sources));
            const std::size_t taken = t == 2 ? 1 : 4;
            for (std::size_t c = 0; c < taken; ++c) {
                std::string json;
                if (!encoded.Take(c, json) || json != Expected(0, 140000, 1000 * t + c)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();  // this thread does not hold the lock
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace raduviroda
