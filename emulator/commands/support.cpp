/*
 * Builds a command's reply envelope and reads command inputs, turning any bad entry into a
 * CommandError whose message goes back to the client. While Data is written, Splice keeps long
 * number lists out of the writer and marks slots for them in pieces_. FormatLists then fills those
 * slots on several threads. Finish joins the head, the pieces and the rest of the buffer. The
 * calls must come in the order Splice, FormatLists, Finish: Finish throws while any list is still
 * unformatted, and FormatLists reads the source values, so they must still exist when it runs.
 */
#include "commands/support.h"

#include "common/json_input.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace emulator {

namespace {

// Lists up to this long are written in place; longer ones are formatted in parts of this many
// values, which the threads share out.
constexpr std::size_t kRowsPerPart = 1 << 16;

}  // namespace

bool Reply::Splice(JsonWriter& writer, const ColumnData& data, const RowList* rows) {
    // With a row list, only the listed rows are written; otherwise every float is. A false return
    // tells the caller to write the list itself, which happens for another writer or a list of at
    // most kRowsPerPart values.
    const std::size_t count = rows ? rows->size() : data.floats.size();
    if (&writer != &data_ || count <= kRowsPerPart) return false;
    // The writer puts its separator (the colon after a key, a comma) and counts the list as
    // written; the list's text goes into pieces of its own.
    data_.RawValue("", 0, rapidjson::kArrayType);
    // The text so far, including the separator the writer just emitted, becomes a piece. The
    // buffer is then cleared so that later Data text follows the list pieces.
    pieces_.push_back(Piece{std::string(dataBuffer_.GetString(), dataBuffer_.GetSize()), {}, 0});
    dataBuffer_.Clear();
    // Example: 150000 values give parts [0,65536), [65536,131072) and [131072,150000). The first
    // part opens the array and the last one closes it.
    for (std::size_t begin = 0; begin < count; begin += kRowsPerPart) {
        const std::size_t end = std::min(count, begin + kRowsPerPart);
        lists_.push_back(
            ListPart{&data.floats, rows, begin, end, pieces_.size(), begin == 0, end == count});
        // This empty slot is filled in FormatLists through part.piece.
        pieces_.emplace_back();
    }
    return true;
}

void Reply::FormatLists() {
    if (lists_.empty()) return;
    // Each thread claims a part by atomic increment, so every part is formatted exactly once.
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&] {
        try {
            for (std::size_t i = next++; i < lists_.size(); i = next++) {
                const ListPart& part = lists_[i];
                Piece& piece = pieces_[part.piece];
                // The buffer holds each value at its longest plus a separator, and two bytes for
                // the leading '[' or ',' and the closing ']'.
                piece.part.reset(new char[(part.end - part.begin) * (kMaxNumberText + 1) + 2]);
                char* at = piece.part.get();
                *at++ = part.first ? '[' : ',';
                at = FormatNumbers(at, *part.floats, part.rows, part.begin, part.end);
                if (part.last) *at++ = ']';
                piece.partSize = static_cast<std::size_t>(at - piece.part.get());
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
            next = lists_.size();
        }
    };
    // The calling thread is one worker, hence the minus one. Example: 16 cores and 3 parts give
    // min(7, 2) = 2 helpers. A hardware_concurrency of 0 is clamped to 1, giving no helpers.
    const std::size_t helpers = std::min<std::size_t>(
        std::clamp(std::thread::hardware_concurrency(), 1u, 8u) - 1, lists_.size() - 1);
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: the ones there are share the work.
    }
    // The caller always works too, so every part is done even when no helper thread started.
    work();
    for (std::thread& thread : threads) thread.join();
    // Cleared even on failure, so that Finish does not throw logic_error afterwards.
    lists_.clear();
    if (failure) std::rethrow_exception(failure);
}

std::string Reply::Finish() {
    if (!lists_.empty()) throw std::logic_error("a reply's spliced lists were never formatted");
    rapidjson::StringBuffer head;
    JsonWriter writer(head);
    writer.StartObject();
    writer.Key("JsonCommand");
    writer.StartArray();
    writer.StartObject();
    writer.Key("Name");
    const std::string command = ValidUtf8(command_);
    writer.String(command.data(), static_cast<rapidjson::SizeType>(command.size()));
    writer.EndObject();
    writer.StartObject();
    writer.Key("Param");
    writer.StartObject();
    writer.Key("Success");
    writer.Bool(success_);
    // Messages can quote file system and C library texts, which need not be UTF-8.
    if (!success_) {
        const std::string error = ValidUtf8(error_);
        writer.Key("ErrorMessage");
        writer.String(error.data(), static_cast<rapidjson::SizeType>(error.size()));
    }
    if (!warning_.empty()) {
        const std::string warning = ValidUtf8(warning_);
        writer.Key("WarningMessage");
        writer.String(warning.data(), static_cast<rapidjson::SizeType>(warning.size()));
    }
    // Command Param members follow Success and the messages, in insertion order.
    for (auto& member : param_.GetObject()) {
        writer.Key(member.name.GetString(), member.name.GetStringLength());
        member.value.Accept(writer);
    }
    writer.EndObject();
    writer.EndObject();
    writer.StartObject();
    writer.Key("Data");
    // The Data object is spliced in as text: "...{"Data"" + ":" + data + "}]}". (The
    // writer puts the colon before a value, and no value of its own follows the key.)
    std::size_t dataSize = dataBuffer_.GetSize();
    // The total stays zero only when no Data text was written at all, for example after Fail.
    for (const Piece& piece : pieces_) dataSize += piece.View().size();
    std::string text;
    // The four extra bytes are the ':' and "}]}". The two are for "{}" when Data is empty.
    text.reserve(head.GetSize() + (dataSize ? dataSize : 2) + 4);
    text.append(head.GetString(), head.GetSize());
    text += ':';
    if (dataSize) {
        for (Piece& piece : pieces_) {
            text += piece.View();
            piece = Piece{};  // the memory goes back as the reply grows
        }
        // What was written after the last spliced list comes last.
        text.append(dataBuffer_.GetString(), dataBuffer_.GetSize());
    } else {
        text += "{}";
    }
    text += "}]}";
    return text;
}

// Returns null both for a non-object and for a missing key.
const JsonValue* Member(const JsonValue& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto found = object.FindMember(key);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// Absent and null both mean "not given".
const JsonValue* Given(const JsonValue& object, const char* key) {
    const JsonValue* value = Member(object, key);
    return value && !value->IsNull() ? value : nullptr;
}

// A missing or null entry yields nullopt; any other non-string entry throws and names what it
// holds.
std::optional<std::string> OptionalText(const JsonValue& object, const char* key) {
    const JsonValue* value = Given(object, key);
    if (!value) return std::nullopt;
    if (!value->IsString()) {
        throw CommandError(std::string(key) + " must be text, not " + DescribeValue(*value));
    }
    return Text(*value);
}

std::string RequiredText(const JsonValue& object, const char* key) {
    auto text = OptionalText(object, key);
    if (!text) throw CommandError(std::string(key) + " is missing");
    return *text;
}

bool OptionalBool(const JsonValue& object, const char* key, bool otherwise) {
    const JsonValue* value = Given(object, key);
    if (!value) return otherwise;
    if (!value->IsBool()) {
        throw CommandError(std::string(key) + " must be true or false, not " +
                           DescribeValue(*value));
    }
    return value->GetBool();
}

std::optional<std::int64_t> OptionalInt(const JsonValue& object, const char* key) {
    const JsonValue* value = Given(object, key);
    if (!value) return std::nullopt;
    // IsInt64 is false for a number parsed as a double, such as 2.0, and for an unsigned value
    // above the int64 range. Both are refused.
    if (!value->IsInt64()) {
        throw CommandError(std::string(key) + " must be a whole number, not " +
                           DescribeValue(*value));
    }
    return value->GetInt64();
}

std::int64_t RequiredInt(const JsonValue& object, const char* key) {
    auto number = OptionalInt(object, key);
    if (!number) throw CommandError(std::string(key) + " is missing");
    return *number;
}

// Throws at the first entry that is not a string. An empty array yields an empty vector.
std::vector<std::string> TextList(const JsonValue& value, const char* what) {
    if (!value.IsArray()) throw CommandError(std::string(what) + " must be a list of texts");
    std::vector<std::string> texts;
    for (const JsonValue& entry : value.GetArray()) {
        if (!entry.IsString()) {
            throw CommandError(std::string(what) + " must be a list of texts; it holds " +
                               DescribeValue(entry));
        }
        texts.push_back(Text(entry));
    }
    return texts;
}

void Check(const Status& status) {
    if (!status) throw CommandError(status.message());
}

void WriteString(JsonWriter& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// Each failure explains itself: with no cockpit it points to StartDashboard, and with an unknown
// name it lists the cockpit's view identifiers.
const ViewInfo& OpenView(const EmulatorState& state, const std::string& name) {
    const CockpitInfo* cockpit = state.CurrentCockpit();
    if (!cockpit) {
        throw CommandError("no cockpit is open, so there is no view \"" + name +
                           "\"; StartDashboard opens one (" + CockpitNames() + ")");
    }
    const ViewInfo* view = cockpit->FindView(name);
    if (!view) {
        std::string known;
        // The identifiers are joined with ", " in the cockpit's own order.
        for (const ViewInfo& v : cockpit->views)
            known += (known.empty() ? "" : ", ") + v.identifier;
        throw CommandError("the cockpit " + cockpit->name + " has no view \"" + name +
                           "\"; its views are " + known);
    }
    return *view;
}

}  // namespace emulator
