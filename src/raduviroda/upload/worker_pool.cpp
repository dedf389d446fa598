#include "upload/worker_pool.h"

#include "module/worker_threads.h"

#include <algorithm>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace raduviroda {

namespace {

// Which process made the pool: a forked child has none of its parent's threads. Windows has
// no fork.
long ProcessId() {
#ifdef _WIN32
    return 0;
#else
    return static_cast<long>(getpid());
#endif
}

}  // namespace

WorkerPool* WorkerPool::Shared() {
    static std::mutex creating;
    static WorkerPool* pool = nullptr;
    static long owner = 0;
    static bool none = false;
    std::lock_guard<std::mutex> lock(creating);
    const long process = ProcessId();
    if (pool != nullptr && owner == process) return pool;
    if (none && owner == process) return nullptr;
    // A parent's pool is left as it is (its lock may even be held by a thread that is not
    // here): never freed, never used.
    owner = process;
    pool = nullptr;
    none = false;
    auto* made = new WorkerPool(WorkerThreads());
    if (made->Threads() == 0) {
        delete made;
        none = true;
        return nullptr;
    }
    pool = made;
    return pool;
}

WorkerPool::WorkerPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads then; the calling thread does what they do not
        }
    }
}

void WorkerPool::Add(Job& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
        job.added_ = true;
    }
    wake_.notify_all();
}

void WorkerPool::Remove(Job& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (job.added_) {
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        job.added_ = false;
    }
    finished_.wait(lock, [&] { return job.running_ == 0; });
}

void WorkerPool::RunHere(Job& job, std::size_t unit, std::unique_lock<std::mutex>& lock) {
    ++job.running_;
    lock.unlock();
    job.Run(unit);
    lock.lock();
    --job.running_;
    finished_.notify_all();
}

void WorkerPool::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Job* claimed = nullptr;
        std::size_t unit = 0;
        // The oldest job first: its owner has waited longest.
        for (Job* job : jobs_) {
            if (job->Claim(unit)) {
                claimed = job;
                break;
            }
        }
        if (claimed == nullptr) {
            wake_.wait(lock);
            continue;
        }
        RunHere(*claimed, unit, lock);
    }
}

}  // namespace raduviroda
