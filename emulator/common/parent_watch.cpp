#include "common/parent_watch.h"

#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>

#include <windows.h>
#else
#include <boost/asio/posix/stream_descriptor.hpp>

#include <climits>
#include <fstream>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace emulator {

namespace {

std::string Named(std::int64_t pid) {
    std::string text = "--parent-pid ";
    text += std::to_string(pid);
    return text;
}

Status NotRunning(std::int64_t pid) {
    std::string message = Named(pid);
    message += ": no process of that id runs";
    return Status::Error(std::move(message));
}

Status StartedLater(std::int64_t pid) {
    std::string message = Named(pid);
    message +=
        ": the process of that id started after this program, so it is not the one this "
        "program was started for (that one has ended)";
    return Status::Error(std::move(message));
}

#ifndef _WIN32
// A process's start, in clock ticks since the machine booted (field 22 of /proc/PID/stat);
// nothing where /proc does not tell.
std::optional<unsigned long long> StartTicks(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/stat");
    std::string text;
    if (!file || !std::getline(file, text)) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold blanks and parentheses itself.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t at = close + 1;
    for (int field = 3; field < 22; ++field) {
        at = text.find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    try {
        return std::stoull(text.substr(at + 1));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
#endif

}  // namespace

#ifdef _WIN32

struct ParentWatch::Impl {
    Impl(boost::asio::io_context& io, HANDLE process) : handle(io, process) {}
    boost::asio::windows::object_handle handle;
};

Status ParentWatch::Start(boost::asio::io_context& io, std::int64_t pid, std::function<void()> gone,
                          std::unique_ptr<ParentWatch>* watch, Options options) {
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return NotRunning(pid);
    HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                   static_cast<DWORD>(pid));
    if (process == nullptr) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return NotRunning(pid);
        std::string message = Named(pid);
        message += ": the process cannot be watched: ";
        message += std::system_category().message(static_cast<int>(error));
        return Status::Error(std::move(message));
    }
    // A process that has ended lives on as long as someone holds a handle of it.
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        ::CloseHandle(process);
        return NotRunning(pid);
    }
    // An id is free again once its process has ended and every handle of it is closed; the
    // process that has it now is not the one meant if it is younger than this program.
    FILETIME theirs{}, ours{}, unused1{}, unused2{}, unused3{};
    if (options.olderOnly && ::GetProcessTimes(process, &theirs, &unused1, &unused2, &unused3) &&
        ::GetProcessTimes(::GetCurrentProcess(), &ours, &unused1, &unused2, &unused3) &&
        ::CompareFileTime(&theirs, &ours) > 0) {
        ::CloseHandle(process);
        return StartedLater(pid);
    }
    auto impl = std::make_unique<Impl>(io, process);  // the object handle closes it from now on
    impl->handle.async_wait([gone = std::move(gone)](const boost::system::error_code& error) {
        if (!error) gone();
    });
    watch->reset(new ParentWatch(std::move(impl)));
    return Status::Ok();
}

#else

struct ParentWatch::Impl {
    explicit Impl(boost::asio::io_context& io) : descriptor(io), timer(io) {}

    void Poll() {
        timer.expires_after(std::chrono::milliseconds(200));
        timer.async_wait([this](const boost::system::error_code& error) {
            if (error) return;  // the watch is being destroyed
            const bool orphaned = ownParent && ::getppid() != pid;
            if (orphaned || (::kill(pid, 0) != 0 && errno == ESRCH)) {
                gone();
            } else {
                Poll();
            }
        });
    }

    boost::asio::posix::stream_descriptor descriptor;
    boost::asio::steady_timer timer;
    pid_t pid = 0;
    // Whether the process watched is this program's parent: then its end also shows as this
    // program being handed to another parent, which a reused id cannot hide.
    bool ownParent = false;
    std::function<void()> gone;
};

Status ParentWatch::Start(boost::asio::io_context& io, std::int64_t pid, std::function<void()> gone,
                          std::unique_ptr<ParentWatch>* watch, Options options) {
    if (pid <= 0 || pid > INT_MAX) return NotRunning(pid);
    auto impl = std::make_unique<Impl>(io);
    impl->pid = static_cast<pid_t>(pid);
    impl->ownParent = ::getppid() == impl->pid;
    impl->gone = std::move(gone);

    int descriptor = -1;
#ifdef SYS_pidfd_open
    if (!options.polling) {
        descriptor = static_cast<int>(::syscall(SYS_pidfd_open, impl->pid, 0));
        if (descriptor < 0 && errno == ESRCH) return NotRunning(pid);
    }
#endif
    if (descriptor < 0 && ::kill(impl->pid, 0) != 0 && errno == ESRCH) return NotRunning(pid);
    // A pidfd is readable at once for a process that has ended but was not reaped yet.
    pollfd ended{descriptor, POLLIN, 0};
    if (descriptor >= 0 && ::poll(&ended, 1, 0) > 0) {
        ::close(descriptor);
        return NotRunning(pid);
    }
    // Once the pidfd is open it names that process for good; before, the id may have passed to
    // another one.
    const auto theirs = options.olderOnly ? StartTicks(std::to_string(pid)) : std::nullopt;
    const auto ours = StartTicks("self");
    if (theirs && ours && *theirs > *ours) {
        if (descriptor >= 0) ::close(descriptor);
        return StartedLater(pid);
    }
    if (descriptor >= 0) {
        impl->descriptor.assign(descriptor);
        // A pidfd turns readable when its process has ended.
        impl->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                    [raw = impl.get()](const boost::system::error_code& error) {
                                        if (!error) raw->gone();
                                    });
    } else {
        impl->Poll();
    }
    watch->reset(new ParentWatch(std::move(impl)));
    return Status::Ok();
}

#endif

ParentWatch::ParentWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ParentWatch::~ParentWatch() = default;

Status ParentWatch::StopWhenGone(boost::asio::io_context& io, std::int64_t pid,
                                 const std::function<void(const std::string&)>& log,
                                 std::unique_ptr<ParentWatch>* watch) {
    auto status = Start(
        io, pid,
        [&io, pid, log] {
            std::string line = "the process ";
            line += std::to_string(pid);
            line += " it ran for has ended: closing";
            log(line);
            io.stop();
        },
        watch);
    if (!status) log(status.message());
    return status;
}

}  // namespace emulator
