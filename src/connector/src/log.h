// The connector's log: one line per event (UTC time, level, event), appended to a file.
// Payloads are never logged. A log that cannot be opened is silently off. The path is UTF-8.
// The file is capped: once it would grow beyond its limit it becomes "<path>.1" (replacing the
// one before) and a new file starts. Lines hold printable text only: control characters and
// bytes that are no UTF-8 are written as \xNN, so that nothing received can forge a line.
//
// Events that anyone who reaches a port can cause again and again (a connection accepted or
// refused, a failed handshake, a dropped message) are logged as a kind: the first few lines of
// a kind in a second are written in full, the rest are counted, and the count is written once
// a second as one summary line. A kind that had to be counted stays counted until it has been
// quiet for a minute. So a flood costs the log a line or two a second, and the file keeps the
// history that explains it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvalith {

class Log {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Level { Info, Warn, Error };

    // Full lines of one kind written in a second before the rest are counted.
    static constexpr std::uint64_t kBurst = 10;
    // A kind that was counted writes only summaries until it has been quiet this long.
    static constexpr std::chrono::seconds kFloodQuiet{60};
    // Kinds followed one by one; events of further kinds are counted together.
    static constexpr std::size_t kMaxKinds = 64;
    // Summary lines written in a second; the kinds beyond share one more line.
    static constexpr std::size_t kMaxSummaries = 4;
    // Characters of a kind's text in its summary.
    static constexpr std::size_t kMaxSummaryLength = 300;

    Log(const std::string& path, std::uint64_t maxBytes);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void Info(const std::string& event) { Write(Level::Info, event); }
    void Warn(const std::string& event) { Write(Level::Warn, event); }
    void Error(const std::string& event) { Write(Level::Error, event); }
    void Write(Level level, const std::string& event);

    // An event of a kind that may come in floods. `kind` is what its summary says, with the
    // first '#' standing for the count and the first '@' for `subject` ("dropped # messages
    // named @: no handler"); events with the same `kind` are counted together, whatever their
    // subject (a name a peer chose, say), so that the kinds stay few.
    void Repeated(Level level, const std::string& kind, const std::string& event,
                  const std::string& subject = {});
    // Writes the summaries of the seconds that have passed. The connector calls it a few times
    // a second; a later event of any kind does too.
    void Flush();

    // `text` with every control character, DEL and byte outside valid UTF-8 as \xNN.
    static std::string Printable(const std::string& text);
    // `count` in decimal with a comma between groups of three digits ("31,402").
    static std::string Grouped(std::uint64_t count);

  private:
    struct Kind {
        Level level = Level::Info;
        Clock::time_point windowStart{};
        std::uint64_t written = 0;   // full lines in the current second
        std::uint64_t counted = 0;   // events counted, not written, in the current second
        std::string subject;         // of the first event counted in the current second
        bool otherSubjects = false;  // events counted in it had other subjects too
        Clock::time_point lastCounted{};
        Clock::time_point lastSeen{};
    };

    void WriteLocked(Level level, const std::string& event);
    void FlushLocked(Clock::time_point now, bool all);
    void Open();

    std::mutex mutex_;
    std::filesystem::path path_;
    std::uint64_t maxBytes_;
    std::uint64_t size_ = 0;
    std::FILE* file_ = nullptr;
    bool enabled_ = false;  // opened at first: set once, read without the lock
    std::map<std::string, Kind> kinds_;
};

}  // namespace orvalith
