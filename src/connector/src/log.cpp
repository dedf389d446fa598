#include "log.h"

#include <chrono>
#include <ctime>
#include <filesystem>

namespace orvalith {

Log::Log(const std::string& path) {
    if (path.empty()) return;
#ifdef _WIN32
    // The path is UTF-8; narrow names would be read in the ANSI code page.
    file_ = _wfopen(std::filesystem::path(std::u8string(path.begin(), path.end())).c_str(), L"a");
#else
    file_ = std::fopen(path.c_str(), "a");
#endif
}

Log::~Log() {
    if (file_ != nullptr) std::fclose(file_);
}

void Log::Write(const char* level, const std::string& event) {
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
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(file_, "%s.%03dZ %s %s\n", stamp, static_cast<int>(millis), level, event.c_str());
    std::fflush(file_);
}

}  // namespace orvalith
