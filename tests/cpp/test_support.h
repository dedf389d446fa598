// Helpers the C++ test programs share: a temporary folder, a scoped environment variable,
// waiting for a condition, one of our programs as a child process, and a client's reply handler.
// POSIX only, like the tests that use them.
#pragma once

#include "orvalith/OrvalithNetworkConnector.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

// A fresh folder of our own, removed with everything in it.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "raduviroda-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

    fs::path WriteFile(const std::string& name, const std::string& content,
                       fs::perms permissions = fs::perms::owner_read |
                                               fs::perms::owner_write) const {
        const fs::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        fs::permissions(file, permissions);
        return file;
    }

  private:
    fs::path path_;
};

// Sets (or, with null, unsets) an environment variable for the lifetime of the object and puts
// the old state back afterwards.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        Apply(value);
    }
    ~ScopedEnvironment() { Apply(previous_ ? previous_->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    void Apply(const char* value) {
        if (value == nullptr) {
            ::unsetenv(name_.c_str());
        } else {
            ::setenv(name_.c_str(), value, 1);
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

// Waits until `condition` holds, for at most `bound`. Only for what sends no notice we could
// wait on: files other processes write, and processes that are not our children.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A program of ours as a child process, standard output on a pipe, with some environment
// variables replaced (a null value removes one). Killed and reaped on every path.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, const char*>& environment) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
        output_ = pipeEnds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);

        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (environment.count(text.substr(0, text.find('='))) == 0) variables.push_back(text);
        }
        for (const auto& [name, value] : environment) {
            if (value != nullptr) variables.push_back(name + "=" + value);
        }
        std::vector<std::string> all = {program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        if (spawned != 0) throw std::runtime_error("posix_spawn failed");
        exit_ = std::async(std::launch::async, [pid = pid_] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        });
    }
    ~ChildProcess() {
        if (exit_.valid() && exit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ::kill(pid_, SIGKILL);
            exit_.wait();
        }
        ::close(output_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The first line of standard output, waited for at most `bound`.
    std::string FirstLine(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string line;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            const ssize_t got = ::read(output_, buffer, sizeof(buffer));
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        return line.substr(0, line.find('\n'));
    }

    // The exit status, or nothing when the process is still running after `bound`.
    std::optional<int> Exit(std::chrono::milliseconds bound) {
        if (!exit_.valid()) return status_;
        if (exit_.wait_for(bound) != std::future_status::ready) return std::nullopt;
        status_ = exit_.get();
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::future<int> exit_;
    std::optional<int> status_;
};

// The port in the line "`program` listening on 127.0.0.1:PORT" a program of ours prints
// first; -1 for any other line.
inline int ListeningPort(const std::string& line, const std::string& program) {
    const std::string prefix = program + " listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return -1;
    return std::atoi(line.c_str() + prefix.size());
}

// Takes one reply, as a client's reply handler does.
class ReplyCapture : public orvalith::OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    bool HandleCommand(orvalith::OrvalithNetworkConnector&, const orvalith::MessageOrigin&,
                       const char*, const char* payload) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = payload;
        return true;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

}  // namespace test_support
