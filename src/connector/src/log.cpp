/*
 * Appends timestamped, escaped lines to a size-limited log file and keeps floods of repeated
 * events from filling it. Each public entry point takes mutex_ and first runs FlushLocked, which
 * writes summaries for kinds whose one-second window has passed. WriteLocked formats one line,
 * moves the file to path.1 when the line would push it past maxBytes_, and appends. Repeated
 * writes at most kBurst events of a kind per window and counts the rest, which FlushLocked reports
 * as one line per kind. The destructor closes every begun window, so counted events still get
 * reported.
 */
#include "log.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <vector>

namespace orvalith {

Log::Log(const std::string& path, std::uint64_t maxBytes) : maxBytes_(maxBytes) {
    if (path.empty()) return;
    path_ = std::filesystem::path(std::u8string(path.begin(), path.end()));
    Open();
    // A file that cannot be opened leaves the log disabled; Write, Repeated and Flush then return
    // at once.
    enabled_ = file_ != nullptr;
}

Log::~Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked(Clock::now(), true);
    if (file_ != nullptr) std::fclose(file_);
}

void Log::Open() {
    // Binary: lines end in "\n" on every platform, and the size counted is the size written.
#ifdef _WIN32
    // The path is UTF-8; narrow names would be read in the ANSI code page.
    file_ = _wfopen(path_.c_str(), L"ab");
#else
    file_ = std::fopen(path_.c_str(), "ab");
#endif
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    // size_ starts from what the file already holds, so lines from earlier runs count towards
    // rotation; an unknown size counts as 0.
    size_ = error ? 0 : size;
}

std::string Log::Printable(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = text.size();
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (std::size_t i = 0; i < length;) {
        const unsigned char c = bytes[i];
        // Printable ASCII passes through. Any other byte becomes \x and two lower-case hex digits
        // unless it starts a valid UTF-8 sequence, so a newline becomes \x0a.
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of a printable character above ASCII is kept.
        std::size_t size = c >= 0xC2 && c <= 0xDF   ? 2
                           : c >= 0xE0 && c <= 0xEF ? 3
                           : c >= 0xF0 && c <= 0xF4 ? 4
                                                    : 0;
        bool valid = size != 0 && i + size <= length;
        std::uint32_t code = size == 2 ? (c & 0x1F) : size == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; valid && k < size; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        const std::uint32_t lowest = size == 2 ? 0x80 : size == 3 ? 0x800 : 0x10000;
        // Overlong forms, surrogates, values above U+10FFFF and C1 controls are escaped byte by
        // byte. For example, C2 80 encodes U+0080 and is written as \xc2\x80.
        valid = valid && code >= lowest && code <= 0x10FFFF &&
                !(code >= 0xD800 && code <= 0xDFFF) &&
                !(code >= 0x80 && code <= 0x9F);  // C1 controls
        if (valid) {
            out.append(text, i, size);
            i += size;
        } else {
            escape(c);
            ++i;
        }
    }
    return out;
}

std::string Log::Grouped(std::uint64_t count) {
    // Appended digit by digit: GCC 12 at -O3 warns falsely about overlapping copies in what it
    // inlines for std::string::insert.
    const std::string digits = std::to_string(count);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it, so 1234567
        // gives 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

void Log::Write(Level level, const std::string& event) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked(Clock::now(), false);
    WriteLocked(level, event);
}

void Log::Repeated(Level level, const std::string& kind, const std::string& event,
                   const std::string& subject) {
    if (!enabled_) return;
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked(now, false);
    auto found = kinds_.find(kind);
    if (found == kinds_.end()) {
        // Past the cap, new kinds are counted as one.
        const std::string key = kinds_.size() < kMaxKinds ? kind : "# events of other kinds";
        found = kinds_.try_emplace(key).first;
    }
    Kind& entry = found->second;
    entry.level = level;
    entry.lastSeen = now;
    if (entry.written == 0 && entry.counted == 0) entry.windowStart = now;
    // A kind that is being counted stays counted while its events arrive less than kFloodQuiet
    // apart. This holds even after a new window has reset written, so a steady flood never regains
    // its burst.
    const bool flooding =
        entry.lastCounted != Clock::time_point{} && now - entry.lastCounted < kFloodQuiet;
    if (!flooding && entry.written < kBurst) {
        ++entry.written;
        WriteLocked(level, event);
    } else {
        if (entry.counted == 0) {
            // The first counted subject is kept for the summary; a different later one only sets a
            // flag.
            entry.subject = subject;
            entry.otherSubjects = false;
        } else if (!entry.otherSubjects && subject != entry.subject) {
            entry.otherSubjects = true;
        }
        ++entry.counted;
        entry.lastCounted = now;
    }
}

void Log::Flush() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    FlushLocked(Clock::now(), false);
}

// `all`: every second begun, ended or not (the log closes).
void Log::FlushLocked(Clock::time_point now, bool all) {
    struct Summary {
        std::uint64_t count;
        Level level;
        std::string text;
    };
    std::vector<Summary> due;
    for (auto entry = kinds_.begin(); entry != kinds_.end();) {
        Kind& kind = entry->second;
        const bool begun = kind.written > 0 || kind.counted > 0;
        if (begun && (all || now - kind.windowStart >= std::chrono::seconds(1))) {
            if (kind.counted > 0) {
                std::string text = entry->first;
                // A key "# refused from @" counted 1234 times with subjects "a" and "b" becomes
                // "1,234 refused from a and other names". A key without '#' gets "1,234 times: "
                // put in front.
                const auto mark = text.find('#');
                const std::string count = Grouped(kind.counted);
                if (mark == std::string::npos) {
                    text = count + " times: " + text;
                } else {
                    text.replace(mark, 1, count);
                }
                if (const auto at = text.find('@');
                    at != std::string::npos && !kind.subject.empty()) {
                    text.replace(at, 1,
                                 kind.subject + (kind.otherSubjects ? " and other names" : ""));
                }
                // Subjects may be names of a peer's choosing, up to a kilobyte long.
                if (text.size() > kMaxSummaryLength)
                    text = text.substr(0, kMaxSummaryLength) + "...";
                due.push_back({kind.counted, kind.level, std::move(text)});
            }
            kind.written = 0;
            kind.counted = 0;
        }
        // A kind long quiet is forgotten, so that the cap counts kinds of the last minute.
        if (kind.written == 0 && kind.counted == 0 && now - kind.lastSeen >= kFloodQuiet) {
            entry = kinds_.erase(entry);
        } else {
            ++entry;
        }
    }
    if (due.empty()) return;
    // The largest counts are written first, and the stable sort keeps map order among equal
    // counts. Summaries past kMaxSummaries are merged into one line at the highest level among
    // them.
    std::stable_sort(due.begin(), due.end(),
                     [](const Summary& a, const Summary& b) { return a.count > b.count; });
    std::uint64_t more = 0;
    Level moreLevel = Level::Info;
    for (std::size_t i = 0; i < due.size(); ++i) {
        if (i < kMaxSummaries) {
            WriteLocked(due[i].level, due[i].text + " in the last 1 s");
        } else {
            more += due[i].count;
            moreLevel = std::max(moreLevel, due[i].level);
        }
    }
    if (due.size() > kMaxSummaries) {
        WriteLocked(moreLevel, Grouped(more) + " more events of " +
                                   std::to_string(due.size() - kMaxSummaries) +
                                   " other kinds in the last 1 s");
    }
}

void Log::WriteLocked(Level level, const std::string& event) {
    if (file_ == nullptr) return;
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    const char* name = level == Level::Info ? "INFO " : level == Level::Warn ? "WARN " : "ERROR";
    char head[64];
    std::snprintf(head, sizeof head, "%s.%03dZ %s ", stamp, static_cast<int>(millis), name);
    const std::string line = head + Printable(event) + "\n";

    // Rotation never happens into an empty file, so a line longer than maxBytes_ is still written.
    // With maxBytes_ 1000, size_ 990 and a 20-byte line, the file rotates first.
    if (size_ > 0 && size_ + line.size() > maxBytes_) {
        // The full file becomes the old one; a new file starts.
        std::fclose(file_);
        file_ = nullptr;
        std::filesystem::path old = path_;
        old += ".1";
        std::error_code error;
        std::filesystem::remove(old, error);  // Windows renames onto no existing file
        std::filesystem::rename(path_, old, error);
        Open();
        // If reopening fails, this line is dropped and every later WriteLocked returns at once,
        // while enabled_ stays true.
        if (file_ == nullptr) return;
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
    std::fflush(file_);
}

}  // namespace orvalith
