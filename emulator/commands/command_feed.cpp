/*
 * Keeps a bounded, locked history of entries with consecutive ids. Because the ids are
 * consecutive, an entry is found by subtracting the oldest kept id rather than by searching. Add
 * cleans and cuts the texts before taking the lock, then numbers the entry and drops the oldest
 * beyond kFeedEntries.
 */
#include "commands/command_feed.h"

#include "common/json_input.h"

#include <algorithm>
#include <utility>

namespace emulator {

const char* KindName(FeedEntry::Kind kind) {
    switch (kind) {
        case FeedEntry::Kind::Command:
            return "command";
        case FeedEntry::Kind::Click:
            return "click";
        case FeedEntry::Kind::Page:
            return "page";
    }
    // Reached only for a value outside the enum.
    return "command";
}

std::uint64_t CommandFeed::Add(FeedEntry entry) {
    // The page receives these as JSON text, which must be valid UTF-8 whatever a client sent.
    for (auto [text, cut] :
         {std::pair{&entry.inText, &entry.inCut}, std::pair{&entry.outText, &entry.outCut}}) {
        // Three bytes past the limit complete any UTF-8 character that starts before it, so the
        // cleanup does not break a character straddling the cut; Utf8Prefix then trims to a
        // character boundary.
        const std::string valid = ValidUtf8(std::string_view(*text).substr(0, kFeedTextBytes + 3));
        *cut = text->size() > kFeedTextBytes;
        *text = std::string(Utf8Prefix(valid, kFeedTextBytes));
    }
    constexpr std::size_t kLine = 1000;
    for (std::string* line : {&entry.name, &entry.client, &entry.error}) {
        const std::string valid = ValidUtf8(std::string_view(*line).substr(0, kLine + 3));
        *line = std::string(Utf8Prefix(valid, kLine)) + (line->size() > kLine ? "..." : "");
    }
    // Ids are given under the lock, so they stay consecutive even when connector threads add at
    // once.
    std::lock_guard<std::mutex> lock(mutex_);
    entry.id = ++lastId_;
    entries_.push_back(std::move(entry));
    while (entries_.size() > kFeedEntries) entries_.pop_front();
    return lastId_;
}

std::vector<FeedEntry> CommandFeed::After(std::uint64_t id, std::size_t most) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids are consecutive, so the first entry after `id` is found by arithmetic.
    std::size_t first = 0;
    if (!entries_.empty() && id >= entries_.front().id) {
        first = static_cast<std::size_t>(
            std::min<std::uint64_t>(id - entries_.front().id + 1, entries_.size()));
    }
    // Then at most `most` of the newest: with ids 11 to 510 kept, After(300, 50) first gets index
    // 290, raised to 500 - 50 = 450, returning ids 461 to 510.
    first = std::max(first, entries_.size() - std::min(most, entries_.size()));
    return std::vector<FeedEntry>(entries_.begin() + static_cast<std::ptrdiff_t>(first),
                                  entries_.end());
}

std::optional<FeedEntry> CommandFeed::Find(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries already dropped or not yet added give nothing.
    if (entries_.empty() || id < entries_.front().id || id > entries_.back().id) {
        return std::nullopt;
    }
    return entries_[static_cast<std::size_t>(id - entries_.front().id)];
}

void CommandFeed::SetFailed(std::uint64_t id, std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.empty() || id < entries_.front().id || id > entries_.back().id) return;
    FeedEntry& entry = entries_[static_cast<std::size_t>(id - entries_.front().id)];
    entry.ok = false;
    entry.error = std::move(error);
}

// Counts every entry ever added, including those already dropped.
std::uint64_t CommandFeed::LastId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastId_;
}

}  // namespace emulator
