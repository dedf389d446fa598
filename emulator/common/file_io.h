// Files that the emulator and the launcher read or write on behalf of their clients (sessions,
// pictures, style files) or for them (port files).
//
// Both programs serve every client on the machine, paths come from those clients, and the
// folders written to may be shared with other users. So a file is written only into a new file
// of its own, created exclusively under an unpredictable name beside the target and never
// through a link someone planted there, and then renamed over the target; and a file is read
// only when it is a regular file of a bounded size, checked on the opened file itself, never
// waiting for a FIFO's writer or a device, and a failure says what is wrong with the file
// without quoting what it holds.
#pragma once

#include "common/status.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace emulator {

// The most a session file may have: the session of a table of 10,000,000 rows of 8 Float
// columns, well within the default memory budget, takes about 1.5 GB.
inline constexpr std::uint64_t kMaxSessionFileBytes = std::uint64_t{2} << 30;
// A style file has a handful of lines.
inline constexpr std::uint64_t kMaxStyleFileBytes = std::uint64_t{64} << 10;

// Reads the whole of `path` into `out` when it is a regular file of at most `cap` bytes.
// Otherwise fails with the reason alone ("there is no such file", "it is a FIFO, not a regular
// file", ...): the caller names the file.
Status ReadRegularFile(const std::filesystem::path& path, std::uint64_t cap, std::string& out);

// Fills a new file through `write`, which returns false with `reason` set when it failed.
using FileWriter = std::function<bool(std::FILE* file, std::string& reason)>;

// Replaces `target` whole: `write` fills a new file in the target's folder (created
// exclusively, readable and writable by the user alone), which is flushed to the disk and then
// renamed over `target`. A link at `target` is replaced, never followed. On failure the new file
// is removed, `target` is as it was, and the status gives the reason alone.
Status WriteWholeFile(const std::filesystem::path& target, const FileWriter& write);
Status WriteWholeFile(const std::filesystem::path& target, std::string_view content);

// 128 random bits as 32 hexadecimal digits: a name or an id that nobody can guess ahead.
std::string UnpredictableText();

#ifdef _WIN32
// What Windows says about an error code, as UTF-8 on one line, with the code.
std::string SystemMessage(unsigned long code);
#endif

}  // namespace emulator
