// Worker threads for work that needs no interpreter (writing the JSON of array columns): one
// pool for the process, of WorkerThreads() threads, started on first use and kept, asleep on a
// condition variable when there is nothing to do. Starting threads per upload would cost a
// small table more than its values do. A thread that waits for a job's work may run units of
// it itself (RunHere), so it never waits idle for what it could do.
//
// The pool is never destroyed: its threads are neither joined nor detached, they sleep until
// the process ends. They never touch Python or the connector, so the interpreter's
// finalisation and the connector's stop at exit do not concern them; a job ends (and waits for
// its running work) before its owner frees what the work reads. After a fork the child's
// first use starts a pool of its own, as the parent's threads do not exist there.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace raduviroda {

class WorkerPool {
  public:
    // Work split into units. Claim is called with the pool's lock held; Run without it, on a
    // worker thread or on the thread that called Help. Run must not throw.
    class Job {
      public:
        virtual ~Job() = default;
        // The next unit that may start now; false when there is none (for the time being).
        virtual bool Claim(std::size_t& unit) = 0;
        virtual void Run(std::size_t unit) = 0;

      private:
        friend class WorkerPool;
        std::size_t running_ = 0;
        bool added_ = false;
    };

    // The pool of this process (started now on first use). Null when no thread could be
    // started.
    static WorkerPool* Shared();

    std::size_t Threads() const { return threads_.size(); }

    // The lock that guards the pool and the state of its jobs.
    std::mutex& Mutex() { return mutex_; }
    // Notified (with the lock held or not) when a unit has finished.
    std::condition_variable& Finished() { return finished_; }

    // Offers the job's units to the workers. Lock not held.
    void Add(Job& job);
    // Takes the job away and waits until none of its units runs any more. Lock not held.
    void Remove(Job& job);
    // Tells the workers that a job may have units to claim again. Lock not held.
    void Wake() { wake_.notify_all(); }
    // Runs `unit` of `job` (claimed by the caller, with the lock held) on the calling thread,
    // counted as running like a worker's. `lock` holds Mutex() before and after.
    void RunHere(Job& job, std::size_t unit, std::unique_lock<std::mutex>& lock);

  private:
    explicit WorkerPool(std::size_t threads);
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::vector<Job*> jobs_;
    std::vector<std::thread> threads_;
};

}  // namespace raduviroda
