// The connector's log: one line per event (UTC time, level, event), appended to a file.
// Payloads are never logged. A log that cannot be opened is silently off. The path is UTF-8.
// The file is capped: once it would grow beyond its limit it becomes "<path>.1" (replacing the
// one before) and a new file starts. Lines hold printable text only: control characters and
// bytes that are no UTF-8 are written as \xNN, so that nothing received can forge a line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace orvalith {

class Log {
public:
    Log(const std::string& path, std::uint64_t maxBytes);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void Info(const std::string& event) { Write("INFO ", event); }
    void Warn(const std::string& event) { Write("WARN ", event); }
    void Error(const std::string& event) { Write("ERROR", event); }

    // `text` with every control character, DEL and byte outside valid UTF-8 as \xNN.
    static std::string Printable(const std::string& text);

private:
    void Write(const char* level, const std::string& event);
    void Open();

    std::mutex mutex_;
    std::filesystem::path path_;
    std::uint64_t maxBytes_;
    std::uint64_t size_ = 0;
    std::FILE* file_ = nullptr;
};

}  // namespace orvalith
