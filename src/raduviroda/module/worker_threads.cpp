#include "module/worker_threads.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace raduviroda {

std::size_t WorkerThreadsFrom(const char* text, unsigned cores) {
    const std::size_t fallback = std::clamp<std::size_t>(cores, 1, kMaxWorkerThreads);
    if (text == nullptr) return fallback;
    const char* const end = text + std::strlen(text);
    // from_chars takes neither a sign nor spaces, so "+2", " 2" and "2 " are refused whole.
    std::size_t value = 0;
    const auto result = std::from_chars(text, end, value);
    if (result.ec != std::errc() || result.ptr != end || value < 1 || value > kMaxWorkerThreads) {
        return fallback;
    }
    return value;
}

std::size_t WorkerThreads() {
    // Read once: a pool started with one count keeps it for the life of the process.
    static const std::size_t threads =
        WorkerThreadsFrom(std::getenv("RADUVIRODA_THREADS"), std::thread::hardware_concurrency());
    return threads;
}

}  // namespace raduviroda
