/*
 * Builds the JSON messages that open browser pages receive, and answers the requests they send.
 * Changed gathers a burst of commands into one Update after kUpdateDelay. Update reads the feed
 * entries past feedSeen_, raises revision_ when one of them may have changed the workspace, and
 * broadcasts a state message only when its text differs from lastState_, followed by the new
 * entries. Watch rechecks the state once a second while pages are open. Answer parses a page
 * request and sends it to RowsMessage, to a kept feed entry, or through Act to the handler as a
 * page action. Every read of the workspace goes through handler_.WithState.
 */
#include "page/page_content.h"

#include "common/json_input.h"
#include "common/version.h"
#include "model/cockpits.h"
#include "render/image.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <new>

namespace emulator {

// The HTML text that Page serves; it is copied once into a static string there.
extern const char* const kPageHtml;

namespace {

// How long pages wait for a burst of commands to end before they hear of it: an upload of
// many columns redraws once, not once per column.
constexpr std::chrono::milliseconds kUpdateDelay{40};
// How often open pages' state is looked at besides.
constexpr std::chrono::seconds kWatchPeriod{1};

// Pictures on the page: the size the page asks for, within these bounds.
constexpr int kLeastPictureSide = 16;
constexpr int kMostPictureSide = 2000;

// Commands that read and change nothing the page shows.
bool ChangesNothing(std::string_view command) {
    // Update treats a successful command whose name is in this list as leaving revision_
    // unchanged. The search is a linear scan over fourteen names.
    static constexpr std::string_view kReading[] = {
        "GetVersionInfo",    "GetEmulatorInfo",     "GetData",   "GetViewData",
        "GetClassification", "GetSelection",        "GetFilter", "GetColumnNames",
        "GetViewProperties", "SaveSession",         "SaveImage", "GetImage",
        "ExportViewImage",   "ToolbarButtonClicked"};
    return std::find(std::begin(kReading), std::end(kReading), command) != std::end(kReading);
}

// Writes text as a JSON string. When FindInvalidUtf8 reports a bad byte, ValidUtf8's version of
// the text is written instead, so every message carries only what that function returns for such
// text.
void Put(JsonWriter& writer, std::string_view text) {
    if (FindInvalidUtf8(text) != std::string_view::npos) {
        const std::string valid = ValidUtf8(text);
        writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
        return;
    }
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void Put(JsonWriter& writer, const char* key, std::string_view text) {
    writer.Key(key);
    Put(writer, text);
}

// Counts only entries equal to 1, so any other nonzero value is not counted here.
std::size_t Count(const RecordMarks& marks) {
    return static_cast<std::size_t>(std::count(marks.begin(), marks.end(), std::uint8_t{1}));
}

std::string Finished(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A reply of the form {"type", "request", "ok": false, "message"}. Callers pass the request's own
// type, "done" for page actions, or "error" when the request cannot be understood.
std::string Failure(std::string_view type, std::int64_t request, std::string_view message) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Put(writer, "type", type);
    writer.Key("request");
    writer.Int64(request);
    writer.Key("ok");
    writer.Bool(false);
    Put(writer, "message", message);
    writer.EndObject();
    return Finished(buffer);
}

// One value as the page shows it; missing values are null.
void PutCell(JsonWriter& writer, const ColumnData& data, std::size_t row, const DateFormat& dates) {
    // A row past the end of this column is also sent as null, so a column shorter than table.rows
    // shows blanks instead of being read out of range.
    if (row >= data.size() || data.IsMissing(row)) {
        writer.Null();
        return;
    }
    switch (data.type) {
        case ColumnType::Float: {
            // The number is sent as a JSON string holding FormatNumber's text, so the page shows
            // it as laid out there: 3 appears as "3.0".
            char text[kMaxNumberText];
            char* end = FormatNumber(text, data.floats[row]);
            writer.String(text, static_cast<rapidjson::SizeType>(end - text));
            break;
        }
        case ColumnType::String: {
            const std::string& value = data.strings[row];
            // Longer strings are cut by Utf8Prefix to at most kMaxCellBytes bytes, and a
            // three-byte UTF-8 mark is appended to show the cut.
            if (value.size() <= kMaxCellBytes) {
                Put(writer, value);
            } else {
                Put(writer, std::string(Utf8Prefix(value, kMaxCellBytes)) + "\xE2\x80\xA6");
            }
            break;
        }
        case ColumnType::Bool:
            Put(writer, data.bools[row] != 0 ? "true" : "false");
            break;
        case ColumnType::Date:
            Put(writer, dates.Format(data.dates[row]));
            break;
        case ColumnType::Curve:
            // Dereferences the optional, so this relies on IsMissing having returned false only
            // for a curve that is set.
            Put(writer, "curve of " + std::to_string(data.curves[row]->values.size()) + " points");
            break;
    }
}

// A parameter that is absent gives `otherwise`, which is not checked against the bounds. A
// parameter that is given must be a whole decimal integer from 16 to 2000. "300px" fails because
// from_chars stops before the end, and "15" fails because it is below the least side; either
// failure gives nullopt.
std::optional<int> Side(const Query& query, const char* name, int otherwise) {
    const auto given = query.find(name);
    if (given == query.end()) return otherwise;
    int value = 0;
    const std::string& text = given->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < kLeastPictureSide ||
        value > kMostPictureSide) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

PageContent::PageContent(boost::asio::io_context& io, CommandHandler& handler, CommandFeed& feed,
                         orvalith::OrvalithNetworkConnector& connector)
    : io_(io), handler_(handler), feed_(feed), connector_(connector), timer_(io), watch_(io) {}

// The exchange lets only the first call of a burst schedule the timer; later calls return at once.
// The flag is cleared just before Update runs, so a command that arrives during Update schedules
// another round. The timer is set in a handler posted to io_, not by the caller.
void PageContent::Changed() {
    if (updatePending_.exchange(true)) return;
    boost::asio::post(io_, [this] {
        timer_.expires_after(kUpdateDelay);
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (error) return;
            updatePending_ = false;
            Update();
        });
    });
}

void PageContent::Update() {
    const std::vector<FeedEntry> entries = feed_.After(feedSeen_);
    // Feed ids follow one another. With feedSeen_ 10 and a first new id of 13, entries 11 and 12
    // were dropped, and since their effect is unknown the state counts as changed.
    bool changed = !entries.empty() && entries.front().id != feedSeen_ + 1;  // some were lost
    for (const FeedEntry& entry : entries) {
        // Clicks change nothing here; what their callbacks do arrives as commands.
        const bool click =
            entry.kind == FeedEntry::Kind::Click ||
            (entry.kind == FeedEntry::Kind::Page && entry.name.rfind("click", 0) == 0);
        // Failed commands, clicks (including page entries whose names start with "click") and
        // commands in the reading list leave revision_ as it is.
        if (entry.ok && !click && !ChangesNothing(entry.name)) changed = true;
    }
    if (!entries.empty()) feedSeen_ = entries.back().id;
    if (changed) ++revision_;
    // feedSeen_ and revision_ advance even when no page is open, so a page that connects later
    // sees the current revision.
    if (server_ == nullptr || !server_->HasPages()) return;
    PushStateIfChanged();
    if (!entries.empty()) server_->Broadcast(FeedMessage(entries));
}

// Compares the whole text. The revision is part of it, so any raise of revision_ always leads to a
// broadcast.
void PageContent::PushStateIfChanged() {
    std::string state = StateMessage();
    if (state != lastState_) {
        lastState_ = state;
        server_->Broadcast(std::move(state));
    }
}

// watching_ keeps at most one wait pending. Each expiry pushes any state change and re-arms the
// wait; the chain stops on an error or when no page is open, and Greeting starts it again. This
// catches changes that arrive without a call to Changed.
void PageContent::Watch() {
    if (watching_) return;
    watching_ = true;
    watch_.expires_after(kWatchPeriod);
    watch_.async_wait([this](const boost::system::error_code& error) {
        watching_ = false;
        if (error || server_ == nullptr || !server_->HasPages()) return;
        PushStateIfChanged();
        Watch();
    });
}

// Built on the first call and kept for the life of the program.
const std::string& PageContent::Page() {
    static const std::string page(kPageHtml);
    return page;
}

// A new page gets fresh state and every feed entry still kept, since After(0) starts from the
// beginning.
std::vector<std::string> PageContent::Greeting() {
    Watch();
    // lastState_ stays what the other pages were sent: a change they have not heard of yet
    // still reaches them.
    return {StateMessage(), FeedMessage(feed_.After(0))};
}

// The toolbar is read before WithState and written after it. Marks are sent only as counts, a
// column counts as selected when its name appears in selectedColumns, a missing unit is sent as
// "", and "transaction" is null when no transaction is open.
std::string PageContent::StateMessage() {
    const std::vector<CommandHandler::ButtonView> buttons = handler_.Toolbar();
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Put(writer, "type", "state");
    writer.Key("revision");
    writer.Uint64(revision_);
    Put(writer, "product", std::string(kProductName) + " " + kVersionName);
    writer.Key("commandPort");
    writer.Int(connector_.GetServerPort());
    handler_.WithState([&](EmulatorState& state) {
        const Workspace& ws = state.workspace();
        writer.Key("table");
        writer.StartObject();
        writer.Key("rows");
        writer.Uint64(ws.table.rows);
        Put(writer, "description", ws.table.description);
        writer.Key("columns");
        writer.StartArray();
        for (const Column& column : ws.table.columns) {
            writer.StartObject();
            Put(writer, "name", column.name);
            Put(writer, "type", TypeName(column.type()));
            Put(writer, "unit", column.unit.value_or(""));
            writer.Key("selected");
            writer.Bool(std::find(ws.selectedColumns.begin(), ws.selectedColumns.end(),
                                  column.name) != ws.selectedColumns.end());
            writer.EndObject();
        }
        writer.EndArray();
        writer.EndObject();
        writer.Key("focus");
        writer.StartObject();
        writer.Key("count");
        writer.Uint64(Count(ws.focus));
        Put(writer, "description", ws.focusDescription);
        writer.EndObject();
        writer.Key("filter");
        writer.StartObject();
        writer.Key("count");
        writer.Uint64(Count(ws.filter));
        writer.EndObject();
        writer.Key("selections");
        writer.StartArray();
        for (const Condition& condition : ws.conditions) {
            writer.StartObject();
            Put(writer, "name", condition.name);
            Put(writer, "description", condition.description);
            writer.Key("count");
            writer.Uint64(Count(condition.records));
            writer.EndObject();
        }
        writer.EndArray();
        Put(writer, "cockpit", ws.cockpit);
        writer.Key("cockpits");
        writer.StartArray();
        for (const CockpitInfo& cockpit : BuiltInCockpits()) Put(writer, cockpit.name);
        writer.EndArray();
        writer.Key("views");
        writer.StartArray();
        if (const CockpitInfo* cockpit = state.CurrentCockpit()) {
            for (const ViewInfo& view : cockpit->views) {
                writer.StartObject();
                Put(writer, "id", view.identifier);
                Put(writer, "name", view.displayedName);
                writer.Key("visible");
                writer.Bool(view.visible);
                writer.Key("picture");
                writer.Bool(view.supportsImageExport);
                writer.EndObject();
            }
        }
        writer.EndArray();
        writer.Key("transaction");
        if (const ModifyTransaction* open = state.Transaction()) {
            writer.StartObject();
            writer.Key("rows");
            writer.Uint64(open->rows);
            writer.Key("columns");
            writer.Uint64(open->columns.size());
            writer.EndObject();
        } else {
            writer.Null();
        }
        writer.Key("clients");
        writer.StartArray();
        for (const ClientInfo& client : state.Clients()) Put(writer, client.name);
        writer.EndArray();
    });
    writer.Key("buttons");
    writer.StartArray();
    for (const CommandHandler::ButtonView& button : buttons) {
        writer.StartObject();
        Put(writer, "label", button.label);
        Put(writer, "icon", button.icon);
        Put(writer, "tooltip", button.tooltip);
        writer.Key("gone");
        writer.Bool(button.clientGone);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return Finished(buffer);
}

// count is capped at kMaxPageRows and start at the table's size. With 100 rows, start 95 and count
// 50 give first 95 and end 100. With start 200, first becomes 100 and no cells are sent, though
// "total" still tells the page the size.
std::string PageContent::RowsMessage(std::size_t start, std::size_t count, std::int64_t request) {
    count = std::min(count, kMaxPageRows);
    const DateFormat dates = DateFormat::Default();
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Put(writer, "type", "rows");
    writer.Key("request");
    writer.Int64(request);
    writer.Key("revision");
    writer.Uint64(revision_);
    handler_.WithState([&](EmulatorState& state) {
        const Workspace& ws = state.workspace();
        const std::size_t total = ws.table.rows;
        const std::size_t first = std::min(start, total);
        const std::size_t end = first + std::min(count, total - first);
        writer.Key("start");
        writer.Uint64(first);
        writer.Key("total");
        writer.Uint64(total);
        writer.Key("columns");
        writer.StartArray();
        for (const Column& column : ws.table.columns) Put(writer, column.name);
        writer.EndArray();
        writer.Key("cells");
        writer.StartArray();
        for (std::size_t row = first; row < end; ++row) {
            writer.StartArray();
            for (const Column& column : ws.table.columns) PutCell(writer, column.data, row, dates);
            writer.EndArray();
        }
        writer.EndArray();
        const auto marks = [&](const char* key, const RecordMarks& of) {
            writer.Key(key);
            writer.StartArray();
            for (std::size_t row = first; row < end; ++row) {
                // Mark vectors shorter than the table read as unmarked past their end; any nonzero
                // entry counts as marked.
                writer.Bool(row < of.size() && of[row] != 0);
            }
            writer.EndArray();
        };
        marks("focus", ws.focus);
        marks("filter", ws.filter);
    });
    writer.EndObject();
    return Finished(buffer);
}

// Carries each entry's sizes, outcome and timing, but not its message texts; a page fetches those
// one entry at a time with a "message" request.
std::string PageContent::FeedMessage(const std::vector<FeedEntry>& entries) {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Put(writer, "type", "feed");
    writer.Key("entries");
    writer.StartArray();
    for (const FeedEntry& entry : entries) {
        writer.StartObject();
        writer.Key("id");
        writer.Uint64(entry.id);
        writer.Key("time");
        writer.Int64(entry.timeMs);
        Put(writer, "kind", KindName(entry.kind));
        Put(writer, "name", entry.name);
        Put(writer, "client", entry.client);
        writer.Key("in");
        writer.Uint64(entry.inBytes);
        writer.Key("out");
        writer.Uint64(entry.outBytes);
        writer.Key("ok");
        writer.Bool(entry.ok);
        Put(writer, "error", entry.error);
        writer.Key("micros");
        writer.Int64(entry.micros);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return Finished(buffer);
}

// ok, error and command are copied before result goes to Deliver, so the reply reports the result
// exactly as RunPageAction returned it. The message is the command name alone on success and
// "name: error" on failure.
std::string PageContent::Act(const CommandHandler::PageAction& action, std::int64_t request) {
    CommandHandler::Result result = handler_.RunPageAction(action);
    const bool ok = result.ok;
    const std::string error = result.error;
    const std::string what = result.command;
    FeedEntry entry;
    entry.kind = FeedEntry::Kind::Page;
    entry.client = "the page";
    // Records the action in the feed as coming from the page. The feed entry then reaches pages
    // through the usual path.
    handler_.Deliver(connector_, nullptr, result, std::move(entry));
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    Put(writer, "type", "done");
    writer.Key("request");
    writer.Int64(request);
    writer.Key("ok");
    writer.Bool(ok);
    Put(writer, "message", ok ? what : what + ": " + error);
    writer.EndObject();
    return Finished(buffer);
}

// request falls back to 0 when it is absent or not a 64-bit integer, and a missing type becomes
// "", which ends in the unknown-request reply. Numbers must be unsigned integers, so a negative
// start is treated as absent. Running out of memory anywhere in the try block gives an error reply
// instead of propagating.
std::string PageContent::Answer(std::string_view message) {
    rapidjson::Document document;
    JsonProblem problem;
    if (!ReadJson(message, document, problem) || !document.IsObject()) {
        return Failure("error", 0, "the page sent something that is not a JSON object");
    }
    std::int64_t request = 0;
    if (const auto found = document.FindMember("request");
        found != document.MemberEnd() && found->value.IsInt64()) {
        request = found->value.GetInt64();
    }
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = document.FindMember(key);
        if (found == document.MemberEnd() || !found->value.IsString()) return std::nullopt;
        return std::string(found->value.GetString(), found->value.GetStringLength());
    };
    const auto number = [&](const char* key) -> std::optional<std::uint64_t> {
        const auto found = document.FindMember(key);
        if (found == document.MemberEnd() || !found->value.IsUint64()) return std::nullopt;
        return found->value.GetUint64();
    };
    const std::string type = text("type").value_or("");
    try {
        if (type == "rows") {
            const auto start = number("start");
            const auto count = number("count");
            if (!start || !count) return Failure(type, request, "rows needs start and count");
            return RowsMessage(static_cast<std::size_t>(*start), static_cast<std::size_t>(*count),
                               request);
        }
        if (type == "message") {
            const auto id = number("id");
            // A missing or non-integer id gets the same answer as an entry that has left the feed.
            const std::optional<FeedEntry> entry = id ? feed_.Find(*id) : std::nullopt;
            if (!entry) return Failure(type, request, "that entry is no longer kept");
            rapidjson::StringBuffer buffer;
            JsonWriter writer(buffer);
            writer.StartObject();
            Put(writer, "type", "message");
            writer.Key("request");
            writer.Int64(request);
            writer.Key("id");
            writer.Uint64(entry->id);
            Put(writer, "in", entry->inText);
            writer.Key("inCut");
            writer.Bool(entry->inCut);
            Put(writer, "out", entry->outText);
            writer.Key("outCut");
            writer.Bool(entry->outCut);
            writer.EndObject();
            return Finished(buffer);
        }
        CommandHandler::PageAction action;
        if (type == "click") {
            const auto button = number("button");
            if (!button) return Failure("done", request, "click needs a button");
            action.kind = CommandHandler::PageAction::Kind::Click;
            action.button = static_cast<std::size_t>(*button);
        } else if (type == "clearFilter") {
            action.kind = CommandHandler::PageAction::Kind::ClearFilter;
        } else if (type == "focus") {
            const auto name = text("selection");
            if (!name) return Failure("done", request, "focus needs a selection");
            action.kind = CommandHandler::PageAction::Kind::FocusOnSelection;
            action.name = *name;
        } else if (type == "cockpit") {
            const auto name = text("name");
            if (!name) return Failure("done", request, "cockpit needs a name");
            action.kind = CommandHandler::PageAction::Kind::OpenCockpit;
            action.name = *name;
        } else {
            return Failure("error", request, "the page asked for something unknown");
        }
        return Act(action, request);
    } catch (const std::bad_alloc&) {
        return Failure("error", request, "the emulator ran out of memory");
    }
}

// Returns true with png filled, or false with reason set. The view must exist in the cockpit that
// is open, and the picture is drawn from the current table with the workspace filter.
bool PageContent::Picture(const Query& query, std::string& png, std::string& reason) {
    const auto view = query.find("view");
    const auto width = Side(query, "width", kDefaultImageWidth);
    const auto height = Side(query, "height", kDefaultImageHeight);
    if (view == query.end() || !width || !height) {
        reason = "a picture needs a view, and a width and height of " +
                 std::to_string(kLeastPictureSide) + " to " + std::to_string(kMostPictureSide);
        return false;
    }
    Image image;
    Status drawn = Status::Ok();
    try {
        handler_.WithState([&](EmulatorState& state) {
            const CockpitInfo* cockpit = state.CurrentCockpit();
            const ViewInfo* info = cockpit ? cockpit->FindView(view->second) : nullptr;
            if (info == nullptr) {
                drawn = Status::Error("the open cockpit has no such view");
                return;
            }
            // The picture SaveImage draws with no parameters but the size.
            ImageOptions options;
            options.width = *width;
            options.height = *height;
            drawn = RenderView(*info, state.table(), state.workspace().filter, options, image);
        });
    } catch (const std::bad_alloc&) {
        drawn = Status::Error("not enough memory for the picture");
    }
    // Encoding runs only after a successful render, so a render failure's message is the one
    // reported.
    if (drawn) drawn = EncodePng(image, png);
    if (!drawn) reason = drawn.message();
    return drawn.ok();
}

}  // namespace emulator
