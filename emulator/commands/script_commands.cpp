// AddToolbarButton and RunScriptCommand: buttons that call back into the client that added
// them, and the small set of script commands the emulator understands.
//
// Script commands take their arguments by position or by name, as a Python function would:
//   RowCount(filtered=False)          the table's records, or those that pass the filter
//   SetFilterRange(column, low=None, high=None)
//                                     the filter passes the records whose value in the Float
//                                     column lies in [low, high] (None: unbounded); the number
//                                     of records that pass
//   ClearFilter()                     the filter passes every record; their number
//   ToolbarButtons()                  [{"Label", "Icon", "Tooltip"}, ...] in the order added
//   ClickToolbarButton(label, times=1)
//                                     clicks the button of that label (the last one added, when
//                                     several share it) `times` times; the number of clicks sent
//   PageUrl()                         the address of the emulator's page with its token ("" when
//                                     it has none)
//   Echo(*args, **kwargs)             {"Args": [...], "KeywordArgs": {...}}, as received
//   Reset()                           back to what a new emulator holds (EmulatorState::Reset),
//                                     and no toolbar buttons; None
//   Feed(after=0)                     the entries of the page's feed after that id, oldest
//                                     first, each with its command and reply texts
#include "commands/support.h"
#include "common/json_input.h"

#include <cmath>
#include <initializer_list>
#include <new>
#include <string_view>

namespace emulator {
namespace {

// Caps the times argument of ClickToolbarButton. Each click queues its own message with a copy of
// the payload, so this bounds how much one command can queue.
constexpr std::int64_t kMaxClicks = 100'000;

using ResultWriter =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteNanAndInfFlag>;

// The arguments of one script command: Args (a JSON list) and KeywordArgs (a JSON object).
class ScriptCall {
  public:
    // Keeps references to the parsed Args and KeywordArgs, so those documents must outlive the
    // call. RunScriptCommand declares them as locals before the ScriptCall.
    ScriptCall(std::string name, const JsonValue& args, const JsonValue& kwargs)
        : name_(std::move(name)), args_(args), kwargs_(kwargs) {}

    const std::string& name() const { return name_; }
    const JsonValue& args() const { return args_; }
    const JsonValue& kwargs() const { return kwargs_; }

    // Binds the arguments to the parameters of that name, in order, as Python does: position
    // first, then keyword; too many positions, an unknown keyword or a parameter given twice
    // fails. A parameter not given is null in the result.
    std::vector<const JsonValue*> Bind(std::initializer_list<const char*> parameters) const {
        // One slot per parameter, in the order given; a null slot means the caller did not give
        // that parameter.
        std::vector<const JsonValue*> bound(parameters.size(), nullptr);
        // Positions can only fill existing slots. For example, RowCount with Args [true, false]
        // fails with "RowCount() takes 1 arguments but 2 were given".
        if (args_.Size() > parameters.size()) {
            throw CommandError(name_ + "() takes " + std::to_string(parameters.size()) +
                               " arguments but " + std::to_string(args_.Size()) + " were given");
        }
        // Positional arguments fill the first slots, so keywords can only add to the slots after
        // them or collide with them.
        for (rapidjson::SizeType i = 0; i < args_.Size(); ++i) bound[i] = &args_[i];
        // KeywordArgs is an object here because ParseEmbedded turns empty or missing text into an
        // empty object and rejects anything else.
        for (const auto& member : kwargs_.GetObject()) {
            const std::string key = Text(member.name);
            // A linear search over the parameter names; index ends equal to parameters.size() when
            // no name matches the keyword.
            std::size_t index = 0;
            for (const char* parameter : parameters) {
                if (key == parameter) break;
                ++index;
            }
            if (index == parameters.size()) {
                throw CommandError(name_ + "() got an unexpected keyword argument '" + key + "'");
            }
            // Catches a keyword naming a slot already filled by position. For example,
            // SetFilterRange with Args ["x", 1] and KeywordArgs {"low": 2} fails with multiple
            // values for 'low'.
            if (bound[index]) {
                throw CommandError(name_ + "() got multiple values for argument '" + key + "'");
            }
            bound[index] = &member.value;
        }
        // An explicit null (Python None) counts as not given, but only after the duplicate check,
        // so None still collides with a positional value.
        for (auto*& value : bound) {
            if (value && value->IsNull()) value = nullptr;
        }
        return bound;
    }

    // A parameter passed as None also lands here as null and is reported as missing.
    static const JsonValue& Required(const JsonValue* value, const char* parameter,
                                     const std::string& command) {
        if (!value) {
            throw CommandError(command + "() missing required argument '" + parameter + "'");
        }
        return *value;
    }

  private:
    std::string name_;
    const JsonValue& args_;
    const JsonValue& kwargs_;
};

// A JSON text that Param carries as a string (Args, KeywordArgs), parsed into `document`.
void ParseEmbedded(const JsonValue& param, const char* key, rapidjson::Type expected,
                   rapidjson::Document& document) {
    // Absent or empty text yields an empty document of the expected kind: an empty list for Args,
    // an empty object for KeywordArgs.
    const auto text = OptionalText(param, key);
    if (!text || text->empty()) {
        document.SetObject();
        if (expected == rapidjson::kArrayType) document.SetArray();
        return;
    }
    JsonProblem problem;
    // The message tells text that is not JSON apart from JSON that was parsed but refused (for
    // example, nested too deep), and points at the byte offset and path.
    if (!ReadJson(*text, document, problem)) {
        throw CommandError(
            std::string(key) +
            (problem.parsed || problem.tooDeep ? " is refused: " : " is not JSON text: ") +
            problem.message + " (at byte " + std::to_string(problem.offset) + ", " +
            DescribePath(problem.path) + ")");
    }
    // Valid JSON of the wrong kind is still refused. For example, Args given as "{}" fails as not
    // the text of a list.
    if (document.GetType() != expected) {
        throw CommandError(std::string(key) + " must be the JSON text of " +
                           (expected == rapidjson::kArrayType ? "a list" : "an object") + ", not " +
                           DescribeValue(document));
    }
}

// Builds the ToolbarButtonClicked envelope with the button's CallbackID and Label.
// ClickToolbarButton builds it once and reuses it for every repeated click.
std::string ClickPayload(const std::string& callbackId, const std::string& label) {
    return EnvelopeText("ToolbarButtonClicked", [&](JsonWriter& writer) {
        writer.Key("CallbackID");
        WriteString(writer, callbackId);
        writer.Key("Label");
        WriteString(writer, label);
    });
}

// A missing or None bound takes `otherwise`; SetFilterRange passes minus or plus infinity there,
// so that side is unbounded.
double Bound(const JsonValue* value, const char* parameter, double otherwise) {
    if (!value) return otherwise;
    if (!value->IsNumber()) {
        throw CommandError(std::string("SetFilterRange() argument '") + parameter +
                           "' must be a number or None, not " + DescribeValue(*value));
    }
    return value->GetDouble();
}

// Passes the length explicitly, so the whole std::string is written, not just the part up to a
// terminator.
template <typename Writer>
void PutText(Writer& writer, const char* key, const std::string& text) {
    writer.Key(key);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// The feed keeps only valid UTF-8 (CommandFeed::Add), so its texts go out as they are.
void WriteFeedEntry(ResultWriter& writer, const FeedEntry& entry) {
    // One JSON object per entry, with the keys in a fixed order. Id lets a caller pass the last Id
    // it saw as `after` to get only newer entries.
    writer.StartObject();
    writer.Key("Id");
    writer.Uint64(entry.id);
    writer.Key("Time");
    writer.Int64(entry.timeMs);
    PutText(writer, "Kind", KindName(entry.kind));
    PutText(writer, "Name", entry.name);
    PutText(writer, "Client", entry.client);
    writer.Key("Ok");
    writer.Bool(entry.ok);
    PutText(writer, "Error", entry.error);
    writer.Key("Micros");
    writer.Int64(entry.micros);
    writer.Key("InBytes");
    writer.Uint64(entry.inBytes);
    writer.Key("OutBytes");
    writer.Uint64(entry.outBytes);
    PutText(writer, "In", entry.inText);
    writer.Key("InCut");
    writer.Bool(entry.inCut);
    PutText(writer, "Out", entry.outText);
    writer.Key("OutCut");
    writer.Bool(entry.outCut);
    writer.EndObject();
}

}  // namespace

// Params are checked before the connection, so a client without a connector still learns about a
// missing or empty CallbackID first.
void CommandHandler::AddToolbarButton(Context& c) {
    ToolbarButton button;
    button.callbackId = RequiredText(c.param, "CallbackID");
    if (button.callbackId.empty()) throw CommandError("CallbackID is empty");
    button.label = OptionalText(c.param, "Label").value_or("");
    button.icon = OptionalText(c.param, "Icon").value_or("");
    button.tooltip = OptionalText(c.param, "Tooltip").value_or("");
    // origin is null when Execute runs without a connector; there would be nowhere to send clicks.
    if (!c.origin) throw CommandError("a toolbar button needs a client connection to call back");
    button.client = *c.origin;
    // Appending keeps toolbar_ in the order added, which is the order ToolbarButtons reports and
    // the index a page Click uses.
    toolbar_.push_back(std::move(button));
}

void CommandHandler::RunScriptCommand(Context& c) {
    const std::string command = RequiredText(c.param, "Command");
    // A missing ScriptLanguage is accepted; a given one must be exactly "Python", case included.
    if (auto language = OptionalText(c.param, "ScriptLanguage");
        language && *language != "Python") {
        throw CommandError("ScriptLanguage \"" + *language + "\" is not offered; it is Python");
    }
    // These documents must outlive `call`, which only holds references to them.
    rapidjson::Document args;
    rapidjson::Document kwargs;
    ParseEmbedded(c.param, "Args", rapidjson::kArrayType, args);
    ParseEmbedded(c.param, "KeywordArgs", rapidjson::kObjectType, kwargs);
    const ScriptCall call(command, args, kwargs);

    // Each branch writes one JSON value into `buffer`. The writer allows NaN and infinities
    // instead of failing. The text goes into the reply as a string at the end.
    rapidjson::StringBuffer buffer;
    ResultWriter result(buffer);
    Workspace const& ws = state_.workspace();
    if (command == "RowCount") {
        const auto bound = call.Bind({"filtered"});
        // Only True counts the filtered records; a value that is not a boolean is rejected just
        // below.
        const bool filtered = bound[0] && bound[0]->IsBool() && bound[0]->GetBool();
        if (bound[0] && !bound[0]->IsBool()) {
            throw CommandError("RowCount() argument 'filtered' must be True or False");
        }
        std::size_t count = ws.table.rows;
        if (filtered) {
            count = 0;
            // Counts the records the filter passes: every nonzero mark counts as one.
            for (std::uint8_t pass : ws.filter) count += pass ? 1 : 0;
        }
        result.Uint64(count);
    } else if (command == "SetFilterRange") {
        const auto bound = call.Bind({"column", "low", "high"});
        const JsonValue& name = ScriptCall::Required(bound[0], "column", command);
        if (!name.IsString()) {
            throw CommandError("SetFilterRange() argument 'column' must be a column name, not " +
                               DescribeValue(name));
        }
        const Column* column = ws.table.Find(Text(name));
        if (!column) throw CommandError("there is no column \"" + Text(name) + "\"");
        if (column->type() != ColumnType::Float) {
            throw CommandError("column \"" + column->name + "\" is " + TypeName(column->type()) +
                               "; a range filter needs a Float column");
        }
        // The range is inclusive. For example, low=2, high=5 over the values 1, 3, NaN, 5 gives
        // marks 0, 1, 0, 1, and the result is 2.
        const double low = Bound(bound[1], "low", -INFINITY);
        const double high = Bound(bound[2], "high", INFINITY);
        // low equal to high is allowed and passes only values equal to it.
        if (low > high) throw CommandError("SetFilterRange(): low is greater than high");
        // The new filter is built in full in a local vector and handed to the state only once
        // complete.
        RecordMarks filter(ws.table.rows, 0);
        std::size_t passing = 0;
        for (std::size_t row = 0; row < ws.table.rows; ++row) {
            // Reads one float per row; the loop runs over the table's row count.
            const double v = column->data.floats[row];
            filter[row] = v >= low && v <= high ? 1 : 0;  // NaN (missing) never passes
            passing += filter[row];
        }
        Check(state_.SetFilter(std::move(filter)));
        result.Uint64(passing);
    } else if (command == "ClearFilter") {
        // An empty parameter list makes any argument, positional or keyword, an error.
        call.Bind({});
        Check(state_.SetFilter(RecordMarks(ws.table.rows, 1)));
        // After clearing, every record passes, so the count is the table's row count.
        result.Uint64(ws.table.rows);
    } else if (command == "ToolbarButtons") {
        call.Bind({});
        // Lists the buttons in the order they were added, repeated labels included.
        result.StartArray();
        for (const ToolbarButton& button : toolbar_) {
            result.StartObject();
            result.Key("Label");
            result.String(button.label.data(),
                          static_cast<rapidjson::SizeType>(button.label.size()));
            result.Key("Icon");
            result.String(button.icon.data(), static_cast<rapidjson::SizeType>(button.icon.size()));
            result.Key("Tooltip");
            result.String(button.tooltip.data(),
                          static_cast<rapidjson::SizeType>(button.tooltip.size()));
            result.EndObject();
        }
        result.EndArray();
    } else if (command == "ClickToolbarButton") {
        const auto bound = call.Bind({"label", "times"});
        const JsonValue& label = ScriptCall::Required(bound[0], "label", command);
        if (!label.IsString()) {
            throw CommandError("ClickToolbarButton() argument 'label' must be a text, not " +
                               DescribeValue(label));
        }
        std::int64_t times = 1;
        if (bound[1]) {
            // times must fit in a signed 64-bit integer and lie from 1 to kMaxClicks.
            if (!bound[1]->IsInt64() || bound[1]->GetInt64() < 1 ||
                bound[1]->GetInt64() > kMaxClicks) {
                throw CommandError(
                    "ClickToolbarButton() argument 'times' must be a whole number "
                    "from 1 to " +
                    std::to_string(kMaxClicks));
            }
            times = bound[1]->GetInt64();
        }
        const ToolbarButton* button = nullptr;
        // Searching from the back picks the last-added button when several share a label.
        for (auto it = toolbar_.rbegin(); it != toolbar_.rend() && !button; ++it) {
            if (it->label == Text(label)) button = &*it;
        }
        if (!button) {
            // The error lists every label in the order added, so the caller can see what exists.
            std::string labels;
            for (const ToolbarButton& b : toolbar_)
                labels += (labels.empty() ? "\"" : ", \"") + b.label + "\"";
            throw CommandError(
                "there is no toolbar button \"" + Text(label) + "\"" +
                (labels.empty() ? "; the toolbar has no buttons" : "; the buttons are " + labels));
        }
        // Checked before anything is queued, so a vanished client gets no partial batch.
        if (button->client.connection.expired()) {
            throw CommandError("the client that added the toolbar button \"" + button->label +
                               "\" has gone");
        }
        const std::string payload = ClickPayload(button->callbackId, button->label);
        // Each click is a separate message named with the reply prefix and the callback id. The
        // messages are only queued here; they are sent after the reply.
        for (std::int64_t i = 0; i < times; ++i) {
            c.messages.push_back({button->client, kReplyPrefix + button->callbackId, payload});
        }
        // Reports the number of clicks queued, which equals times.
        result.Int64(times);
    } else if (command == "PageUrl") {
        call.Bind({});
        result.String(pageUrl_.data(), static_cast<rapidjson::SizeType>(pageUrl_.size()));
    } else if (command == "Echo") {
        result.StartObject();
        result.Key("Args");
        args.Accept(result);
        result.Key("KeywordArgs");
        kwargs.Accept(result);
        result.EndObject();
    } else if (command == "Reset") {
        // Reset takes no arguments and empties both the emulator state and the toolbar.
        call.Bind({});
        // Tests that share one emulator start each from a clean one; the clients stay
        // connected, and the feed keeps what happened (a test finds its part after the Reset).
        state_.Reset();
        toolbar_.clear();
        result.Null();
    } else if (command == "Feed") {
        const auto bound = call.Bind({"after"});
        std::uint64_t after = 0;
        if (bound[0]) {
            // Rejects negative, fractional or non-numeric ids; a missing or None `after` means 0,
            // which returns the whole feed.
            if (!bound[0]->IsUint64()) {
                throw CommandError("Feed() argument 'after' must be an entry id (0 or more), not " +
                                   DescribeValue(*bound[0]));
            }
            after = bound[0]->GetUint64();
        }
        // feed_ stays null unless SetFeed was called; arguments are validated before this check.
        if (!feed_) throw CommandError("this emulator keeps no feed: it runs without its page");
        result.StartArray();
        // Writes the entries after the given id, oldest first.
        for (const FeedEntry& entry : feed_->After(after)) WriteFeedEntry(result, entry);
        result.EndArray();
    } else {
        throw CommandError("unknown script command \"" + command +
                           "\"; the emulator offers RowCount, SetFilterRange, ClearFilter, "
                           "ToolbarButtons, ClickToolbarButton, PageUrl, Echo, Reset and Feed");
    }

    // Result is a string that holds JSON text. For example, RowCount on 42 records gives "Result":
    // "42", and Reset gives "Result": "null".
    JsonWriter& writer = c.reply.Data();
    writer.StartObject();
    writer.Key("Result");
    writer.String(buffer.GetString(), static_cast<rapidjson::SizeType>(buffer.GetSize()));
    writer.EndObject();
}

// Takes the command lock because commands add to and clear toolbar_. It returns copies so the page
// can use them after the lock is released.
std::vector<CommandHandler::ButtonView> CommandHandler::Toolbar() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ButtonView> buttons;
    for (const ToolbarButton& button : toolbar_) {
        buttons.push_back(
            {button.label, button.icon, button.tooltip, button.client.connection.expired()});
    }
    return buttons;
}

// The whole action runs under the command lock, like a command. A failure becomes ok false with an
// error, not an exception.
CommandHandler::Result CommandHandler::RunPageAction(const PageAction& action) {
    Result result;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        switch (action.kind) {
            case PageAction::Kind::Click: {
                // button is a zero-based index, but the error counts from 1. For example, index 3
                // on a two-button toolbar reports "button 4".
                if (action.button >= toolbar_.size()) {
                    throw CommandError("there is no toolbar button " +
                                       std::to_string(action.button + 1));
                }
                const ToolbarButton& button = toolbar_[action.button];
                // command is named before the client check, so a failed click still records which
                // button it was.
                result.command = "click \"" + button.label + "\"";
                if (button.client.connection.expired()) {
                    throw CommandError("the client that added the toolbar button has gone");
                }
                result.messages.push_back({button.client, kReplyPrefix + button.callbackId,
                                           ClickPayload(button.callbackId, button.label)});
                break;
            }
            case PageAction::Kind::ClearFilter:
                result.command = "clear the filter";
                // Marks every record as passing; the row count comes from the current table.
                Check(state_.SetFilter(RecordMarks(state_.table().rows, 1)));
                break;
            case PageAction::Kind::FocusOnSelection: {
                result.command = "Focus on \"" + action.name + "\"";
                // Selects the records of the named condition, with its description.
                const Condition* condition = state_.workspace().FindCondition(action.name);
                if (!condition) throw CommandError("there is no selection of that name");
                Check(state_.SetSelection(condition->records, condition->description, ""));
                break;
            }
            case PageAction::Kind::OpenCockpit:
                result.command = "open cockpit \"" + action.name + "\"";
                Check(state_.StartCockpit(action.name, false));
                break;
        }
    } catch (const CommandError& e) {
        result.ok = false;
        result.error = e.what();
        // Messages are dropped on failure, so a failed action sends nothing.
        result.messages.clear();
    } catch (const std::bad_alloc&) {
        result.ok = false;
        result.error = "the emulator ran out of memory; nothing was changed";
        result.messages.clear();
    }
    return result;
}

}  // namespace emulator
