// What went over the wire, for the page: the commands the emulator received, the replies it
// sent, the clicks it passed on and what a person did on the page, newest last.
//
// Entries arrive on connector threads and are read by the page's thread, so the feed locks.
// It keeps the last kFeedEntries entries, and of each message the first kFeedTextBytes bytes:
// a 1 GB upload must not be kept twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emulator {

inline constexpr std::size_t kFeedEntries = 500;
inline constexpr std::size_t kFeedTextBytes = 16 * 1024;

struct FeedEntry {
    enum class Kind { Command, Click, Page };

    std::uint64_t id = 0;     // set by the feed: 1, 2, ...
    std::int64_t timeMs = 0;  // milliseconds since the epoch, when it was handled
    Kind kind = Kind::Command;
    std::string name;            // the command, "ToolbarButtonClicked", or the page's action
    std::string client;          // "address:port" of the peer, where there is one
    std::uint64_t inBytes = 0;   // the command as received (none for page actions)
    std::uint64_t outBytes = 0;  // the reply (or click) as sent
    bool ok = true;
    std::string error;        // why it failed, cut to a line
    std::int64_t micros = 0;  // how long it took to run
    std::string inText;       // the first kFeedTextBytes of each
    std::string outText;
    bool inCut = false;
    bool outCut = false;
};

const char* KindName(FeedEntry::Kind kind);

class CommandFeed {
  public:
    // Keeps the entry (the texts cut as above) and returns its id.
    std::uint64_t Add(FeedEntry entry);
    // The entries after `id`, oldest first, at most `most` of the newest of them.
    std::vector<FeedEntry> After(std::uint64_t id, std::size_t most = kFeedEntries) const;
    std::optional<FeedEntry> Find(std::uint64_t id) const;
    // Marks an entry that is still kept as failed, for what turned out only after it was added.
    void SetFailed(std::uint64_t id, std::string error);
    std::uint64_t LastId() const;

  private:
    mutable std::mutex mutex_;
    std::deque<FeedEntry> entries_;
    std::uint64_t lastId_ = 0;
};

}  // namespace emulator
