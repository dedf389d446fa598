#include "log.h"

#include <chrono>
#include <ctime>
#include <system_error>

namespace orvalith {

Log::Log(const std::string& path, std::uint64_t maxBytes) : maxBytes_(maxBytes) {
    if (path.empty()) return;
    path_ = std::filesystem::path(std::u8string(path.begin(), path.end()));
    Open();
}

Log::~Log() {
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
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of a printable character above ASCII is kept.
        std::size_t size = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool valid = size != 0 && i + size <= length;
        std::uint32_t code = size == 2 ? (c & 0x1F) : size == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; valid && k < size; ++k) {
            valid = (bytes[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        const std::uint32_t lowest = size == 2 ? 0x80 : size == 3 ? 0x800 : 0x10000;
        valid = valid && code >= lowest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)
                && !(code >= 0x80 && code <= 0x9F);  // C1 controls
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

void Log::Write(const char* level, const std::string& event) {
    // file_ is looked at under the lock only: another thread may be rotating the file.
    if (path_.empty()) return;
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
    char head[64];
    std::snprintf(head, sizeof head, "%s.%03dZ %s ", stamp, static_cast<int>(millis), level);
    const std::string line = head + Printable(event) + "\n";

    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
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
        if (file_ == nullptr) return;
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
    std::fflush(file_);
}

}  // namespace orvalith
