/*
 * Helpers shared by command handlers: reading typed members out of a parsed JSON command, and
 * assembling a reply through Reply. A wrong or missing value becomes a CommandError with a
 * readable message. Reply::Finish writes the fixed envelope (name, success, error and warning,
 * then the extra Param members) with a JSON writer. It then appends the separately written Data
 * text without parsing it again. OpenView resolves a view name against the state's open cockpit.
 */
#include "command_support.h"

namespace emulator {

// Built from pointer and length, so a string holding NUL characters comes through whole; the value
// must be a string.
std::string Text(const JsonValue& value) {
    return std::string(value.GetString(), value.GetStringLength());
}

std::string Reply::Finish() {
    rapidjson::StringBuffer head;
    JsonWriter writer(head);
    writer.StartObject();
    writer.Key("JsonCommand");
    writer.StartArray();
    writer.StartObject();
    writer.Key("Name");
    writer.String(command_.data(), static_cast<rapidjson::SizeType>(command_.size()));
    writer.EndObject();
    writer.StartObject();
    writer.Key("Param");
    writer.StartObject();
    writer.Key("Success");
    writer.Bool(success_);
    // ErrorMessage appears only on failure, WarningMessage only when one was set; the members of
    // param_ follow after these fixed keys.
    if (!success_) {
        writer.Key("ErrorMessage");
        writer.String(error_.data(), static_cast<rapidjson::SizeType>(error_.size()));
    }
    if (!warning_.empty()) {
        writer.Key("WarningMessage");
        writer.String(warning_.data(), static_cast<rapidjson::SizeType>(warning_.size()));
    }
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
    std::string text(head.GetString(), head.GetSize());
    const std::size_t dataSize = dataBuffer_.GetSize();
    // Room for ':' and the closing "}]}" (4 bytes) plus the data, or for "{}" when no data was
    // written.
    text.reserve(text.size() + (dataSize ? dataSize : 2) + 4);
    text += ':';
    // An empty data buffer gives an empty Data object, so the reply always carries a Data value.
    if (dataSize) {
        text.append(dataBuffer_.GetString(), dataSize);
    } else {
        text += "{}";
    }
    text += "}]}";
    return text;
}

const JsonValue* Member(const JsonValue& object, const char* key) {
    // A non-object, such as a Param given as a list, counts as having no members rather than
    // failing.
    if (!object.IsObject()) return nullptr;
    auto found = object.FindMember(key);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// Absent and null both mean "not given".
const JsonValue* Given(const JsonValue& object, const char* key) {
    const JsonValue* value = Member(object, key);
    return value && !value->IsNull() ? value : nullptr;
}

std::optional<std::string> OptionalText(const JsonValue& object, const char* key) {
    const JsonValue* value = Given(object, key);
    if (!value) return std::nullopt;
    // A present value of the wrong type is an error, not the same as absent, so a caller's
    // fallback applies only to absent or null.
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

// `otherwise` is returned for absent or null; "true" given as text is refused.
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
    // IsInt64 is false for numbers parsed as floating point, such as 1.5, and for integers above
    // the signed 64-bit range, so both are refused.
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

std::vector<std::string> TextList(const JsonValue& value, const char* what) {
    // One wrong entry refuses the whole list, and an empty array gives an empty vector. `what`
    // names the list in messages.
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

// Lets a handler send a failed Status down the same CommandError path as bad input.
void Check(const Status& status) {
    if (!status) throw CommandError(status.message());
}

void WriteString(JsonWriter& writer, const std::string& text) {
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

const ViewInfo& OpenView(const EmulatorState& state, const std::string& name) {
    const CockpitInfo* cockpit = state.CurrentCockpit();
    if (!cockpit) {
        throw CommandError("no cockpit is open, so there is no view \"" + name +
                           "\"; StartDashboard opens one (" + CockpitNames() + ")");
    }
    const ViewInfo* view = cockpit->FindView(name);
    if (!view) {
        std::string known;
        // The message lists every view identifier, comma separated, so the caller sees the
        // choices.
        for (const ViewInfo& v : cockpit->views)
            known += (known.empty() ? "" : ", ") + v.identifier;
        throw CommandError("the cockpit " + cockpit->name + " has no view \"" + name +
                           "\"; its views are " + known);
    }
    // The reference is to the view held in the state's current cockpit.
    return *view;
}

}  // namespace emulator
