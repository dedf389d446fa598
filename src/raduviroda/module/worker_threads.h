// How many worker threads encode a table's values for an upload, or decode a reply's values:
// a per-process setting, read from the environment variable RADUVIRODA_THREADS on first use;
// by default the number of cores. The calling thread works beside them on what it waits for,
// so 1 still overlaps the writing of one column with the sending of another.
#pragma once

#include <cstddef>

namespace raduviroda {

std::size_t WorkerThreads();

// The setting that `text` (the variable's value, null when it is unset) gives on a machine of
// `cores` cores: a whole decimal number from 1 to kMaxWorkerThreads; anything else (empty, 0,
// negative, signs, spaces, other characters, too large) is ignored for the default.
std::size_t WorkerThreadsFrom(const char* text, unsigned cores);

inline constexpr std::size_t kMaxWorkerThreads = 256;

}  // namespace raduviroda
