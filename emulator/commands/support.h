// What every command of the emulator uses: the reply under construction, the error that sends
// a message back to the client, and readers of Param and Data entries that say exactly what is
// wrong with an entry.
#pragma once

#include "commands/handler.h"
#include "common/json.h"
#include "common/json_input.h"
#include "common/status.h"
#include "model/cockpits.h"
#include "model/table.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emulator {

// Bad input in a command: the message goes back to the client.
class CommandError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The reply of one command: its outcome, Param and Data. A failed reply drops its Data, so a
// command writes completely or not at all.
//
// Long lists of numbers in Data are not formatted as they are written: the reply keeps the
// place (Splice), and FormatLists formats them on several threads, each into its own piece.
// Finish copies the pieces into the reply text once.
class Reply : public ListSplicer {
  public:
    explicit Reply(std::string command) : command_(std::move(command)), data_(dataBuffer_) {
        param_.SetObject();
    }

    void Fail(std::string message) {
        success_ = false;
        error_ = std::move(message);
        dataBuffer_.Clear();
        data_.Reset(dataBuffer_);
        pieces_.clear();
        lists_.clear();
    }
    void Warn(std::string message) {
        if (!warning_.empty()) warning_ += "; ";
        warning_ += message;
    }
    bool ok() const { return success_; }
    const std::string& error() const { return error_; }

    void Param(const char* key, JsonValue value) {
        param_.AddMember(rapidjson::StringRef(key), value, param_.GetAllocator());
    }
    void Param(const char* key, const std::string& text) {
        Param(key, JsonValue(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                             param_.GetAllocator()));
    }
    rapidjson::Document::AllocatorType& Allocator() { return param_.GetAllocator(); }
    JsonWriter& Data() { return data_; }

    bool Splice(JsonWriter& writer, const ColumnData& data, const RowList* rows) override;
    // Formats the spliced lists. The values and row lists they come from must still be there:
    // a command that writes through Splice calls it before its row lists go and before it
    // lets go of the state.
    void FormatLists();

    // The whole reply envelope, as text.
    std::string Finish();

  private:
    // Rows [begin, end) of a spliced list, formatted into pieces_[piece].
    struct ListPart {
        const std::vector<double>* floats;
        const RowList* rows;
        std::size_t begin;
        std::size_t end;
        std::size_t piece;
        bool first;
        bool last;
    };

    std::string command_;
    bool success_ = true;
    std::string error_;
    std::string warning_;
    rapidjson::Document param_;
    rapidjson::StringBuffer dataBuffer_;
    JsonWriter data_;
    // The Data text so far, before what dataBuffer_ holds: text from the writer, or a list's
    // part (in memory that nothing fills before the numbers do).
    struct Piece {
        std::string text;
        std::unique_ptr<char[]> part;
        std::size_t partSize = 0;
        std::string_view View() const {
            return part ? std::string_view(part.get(), partSize) : std::string_view(text);
        }
    };
    std::vector<Piece> pieces_;
    std::vector<ListPart> lists_;
};

struct CommandHandler::Context {
    const JsonValue& param;
    const JsonValue& data;
    Reply& reply;
    int port;
    // The connection the command came on; null when the command was run without a connector.
    const orvalith::MessageOrigin* origin = nullptr;
    bool close = false;
    // Messages to send once the reply has gone out.
    std::vector<Result::Message> messages;
    // The lock that serialises commands, held while the command runs (see Unlocked).
    std::unique_lock<std::mutex>* lock = nullptr;
    // Long lists of numbers in Data that were kept out of the document: a list member of
    // `data` may stand for one of them (an upload's values; see ListOf).
    const KeptLists* kept = nullptr;

    // The values of `list`, a member of `data`, when it stands for a kept list; else null.
    const NumberList* ListOf(const JsonValue& list) const {
        return kept != nullptr ? kept->Find(list) : nullptr;
    }

    // Runs `work` with the command lock released, and takes it again afterwards (also when
    // `work` throws). File work goes here: a slow file, or one that never answers, must not
    // hold up the other clients' commands. `work` must not touch the state: what it needs of
    // it is copied first, and the state may have changed when the lock is taken again.
    template <typename Work>
    decltype(auto) Unlocked(Work&& work) {
        struct Relock {
            std::unique_lock<std::mutex>* lock;
            ~Relock() {
                if (lock != nullptr) lock->lock();
            }
        };
        std::unique_lock<std::mutex>* held = lock != nullptr && lock->owns_lock() ? lock : nullptr;
        if (held != nullptr) held->unlock();
        Relock relock{held};
        return std::forward<Work>(work)();
    }
};

const JsonValue* Member(const JsonValue& object, const char* key);

// Absent and null both mean "not given".
const JsonValue* Given(const JsonValue& object, const char* key);

std::optional<std::string> OptionalText(const JsonValue& object, const char* key);

std::string RequiredText(const JsonValue& object, const char* key);

bool OptionalBool(const JsonValue& object, const char* key, bool otherwise);

std::optional<std::int64_t> OptionalInt(const JsonValue& object, const char* key);

std::int64_t RequiredInt(const JsonValue& object, const char* key);

std::vector<std::string> TextList(const JsonValue& value, const char* what);

void Check(const Status& status);

void WriteString(JsonWriter& writer, const std::string& text);

// The view of that identifier in the open cockpit; fails with the cockpit's views listed.
const ViewInfo& OpenView(const EmulatorState& state, const std::string& name);

}  // namespace emulator
