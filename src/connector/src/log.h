// The connector's log: one line per event (UTC time, level, event), appended to a file.
// Payloads are never logged. A log that cannot be opened is silently off. The path is UTF-8.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace orvalith {

class Log {
public:
    explicit Log(const std::string& path);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void Info(const std::string& event) { Write("INFO ", event); }
    void Warn(const std::string& event) { Write("WARN ", event); }
    void Error(const std::string& event) { Write("ERROR", event); }

private:
    void Write(const char* level, const std::string& event);

    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

}  // namespace orvalith
