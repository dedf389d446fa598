// Ends a program when the process it runs for has gone.
//
// A script that starts an emulator (or a launcher) for itself alone names its own process
// with --parent-pid. When that process ends in any way, killed included, nobody is left to use
// the program or to close it: it then shuts down as it does on SIGTERM, instead of running on
// with its ports open until someone notices.
//
// Linux waits on a pidfd (no polling, and the process cannot be mistaken for a later one of
// the same id once it is open); other POSIX systems, and Linux kernels without pidfd_open,
// look a few times a second whether the process is still there (and whether this program was
// handed to another parent, which is how the end of a direct parent shows at once). Windows
// waits on a handle of the process, opened with SYNCHRONIZE.
#pragma once

#include "common/status.h"

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace emulator {

class ParentWatch {
  public:
    struct Options {
        // Look a few times a second even where the system could tell at once (POSIX; Windows
        // always waits on the handle): the way older kernels go, chosen by tests.
        bool polling = false;
        // Refuse a process that started after this program: the process meant was older, so
        // one that is younger has its id only because the one meant has ended. Tests that
        // watch their own children turn it off.
        bool olderOnly = true;
    };

    // Watches process `pid` on `io`: `gone` runs on a thread that runs `io`, once, when the
    // process has ended. An error, and no watch, when no process of that id runs (or, with
    // olderOnly, when the one that does started after this program).
    static Status Start(boost::asio::io_context& io, std::int64_t pid, std::function<void()> gone,
                        std::unique_ptr<ParentWatch>* watch, Options options);
    static Status Start(boost::asio::io_context& io, std::int64_t pid, std::function<void()> gone,
                        std::unique_ptr<ParentWatch>* watch) {
        return Start(io, pid, std::move(gone), watch, Options{});
    }

    // What both programs do with --parent-pid: stop `io` once process `pid` has gone, after
    // writing why with `log`. An error (written with `log` too) when it cannot be watched.
    static Status StopWhenGone(boost::asio::io_context& io, std::int64_t pid,
                               const std::function<void(const std::string&)>& log,
                               std::unique_ptr<ParentWatch>* watch);

    ~ParentWatch();
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

    struct Impl;

  private:
    explicit ParentWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace emulator
