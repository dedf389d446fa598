/*
 * Dispatches JSON commands arriving through a network connector to member handlers that read and
 * change the emulator's state and build replies. HandleCommand times a payload and hands it to
 * Execute. Execute parses the JsonCommand envelope, picks out Name, Param, Data and MessageID,
 * finds the handler in Find's table and runs it under mutex_, turning thrown errors into a failed
 * reply. Deliver then records the command in the feed and sends the reply and any queued messages.
 * Handlers read parameters through Context, fill the reply's Param and Data, and can ask for a
 * close or release the lock around file work.
 */
#include "commands/handler.h"

#include "commands/support.h"
#include "common/json_input.h"
#include "common/platform.h"
#include "common/version.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

namespace emulator {
namespace {

// Default log sink, used when the constructor gets an empty LogSink; each line goes to stderr with
// a fixed program prefix and a newline.
void LogToStandardError(const std::string& line) {
    std::fprintf(stderr, "orvalith-emulator: %s\n", line.c_str());
}

// Turns a JSON array of booleans into RecordMarks, one byte per entry: [true, false, true] becomes
// 1, 0, 1. A non-array, or any entry that is not a bool, throws a CommandError; the error gives
// the entry's zero-based index. An empty array gives empty marks.
RecordMarks MarkList(const JsonValue& value, const char* what) {
    if (!value.IsArray())
        throw CommandError(std::string(what) + " must be a list of true and false");
    RecordMarks marks;
    marks.reserve(value.Size());
    std::size_t index = 0;
    for (const JsonValue& entry : value.GetArray()) {
        if (!entry.IsBool()) {
            throw CommandError(std::string(what) + " entry " + std::to_string(index) + " is " +
                               DescribeValue(entry) + ", not true or false");
        }
        marks.push_back(entry.GetBool() ? 1 : 0);
        ++index;
    }
    return marks;
}

// Resolves a type name through TypeFromName. An unknown name throws, and the message also names
// the column so the client can tell which column was wrong.
ColumnType RequiredType(std::string_view name, std::string_view column) {
    auto type = TypeFromName(name);
    if (!type) {
        throw CommandError("unknown column type \"" + std::string(name) + "\" of column \"" +
                           std::string(column) +
                           "\"; the types are Float, String, Bool, Date and 1DCurve");
    }
    return *type;
}

// Without a DateTimeFormat text in Param the default format is used; otherwise the text is
// compiled, and a compile failure becomes a CommandError carrying the compiler's own message.
DateFormat RequestedDateFormat(const JsonValue& param) {
    auto format = OptionalText(param, "DateTimeFormat");
    if (!format) return DateFormat::Default();
    std::string error;
    auto compiled = DateFormat::Compile(*format, &error);
    if (!compiled) throw CommandError("DateTimeFormat: " + error);
    return *compiled;
}

// Values of a column (or meta-column) under `name` in Data: parsed as `type`, or all missing
// when Data has none. The count is checked before the values are read.
ColumnData ColumnValues(const JsonValue& data, const KeptLists* keptLists, const std::string& name,
                        ColumnType type, std::size_t rows, const char* what) {
    // An absent member is not an error: the column gets `rows` missing values of the requested
    // type.
    const JsonValue* values = Member(data, name.c_str());
    if (!values) return ColumnData::Missing(type, rows);
    if (!values->IsArray()) {
        throw CommandError(std::string(what) + " \"" + name + "\": its values are " +
                           DescribeValue(*values) + ", not a list");
    }
    // A list that the reader kept aside as a NumberList is measured and read from that NumberList
    // rather than from the JSON array.
    const NumberList* kept = keptLists ? keptLists->Find(*values) : nullptr;
    const std::size_t size = kept ? kept->size() : values->Size();
    // The count must equal the transaction's rows exactly: 3 values for a 4-row table throw here,
    // before any value is parsed.
    if (size != rows) {
        throw CommandError(std::string(what) + " \"" + name + "\" has " + std::to_string(size) +
                           " values, but the table being modified has " + std::to_string(rows) +
                           " rows");
    }
    ColumnData parsed;
    Check(kept ? ReadColumnValues(type, *kept, name, parsed)
               : ReadColumnValues(type, *values, name, parsed));
    return parsed;
}

// Where an upload's values are: Data's members, in JsonCommand[i].Data.name.
bool IsDataList(const JsonPath& path) {
    // Example: JsonCommand[2].Data.Temp[7] matches on all five steps, while
    // JsonCommand[2].Param.Tags[0] fails the "Data" key test and deeper nesting fails the size
    // test, so only entries of lists directly under a Data member are kept.
    return path.size() == 5 && !path[0].inList && path[0].key == "JsonCommand" && path[1].inList &&
           !path[2].inList && path[2].key == "Data" && !path[3].inList && path[4].inList;
}

// The commands that read their Data lists through Context::ListOf.
bool ReadsKeptLists(std::string_view command) {
    // Only these two names skip kept.Restore in Execute; a new command that reads its Data lists
    // through ListOf must be added here as well.
    return command == "AddColumn" || command == "WriteValuesToColumn";
}

// Writes marks as a JSON array of booleans, with any nonzero byte written as true; the reverse of
// MarkList.
void WriteMarks(JsonWriter& writer, const RecordMarks& marks) {
    writer.StartArray();
    for (std::uint8_t mark : marks) writer.Bool(mark != 0);
    writer.EndArray();
}

// Finds `"key"` in text that did not parse, and reads the string or number after it: enough
// to answer a malformed command under its own reply name.
std::optional<std::string> ScanForValue(std::string_view text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    // Only the first occurrence of the quoted key counts, wherever it appears in the text.
    std::size_t at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    at += quoted.size();
    auto skipBlanks = [&] {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
        }
    };
    skipBlanks();
    // Anything but a colon after the key and its blanks means no member value was found there.
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    ++at;
    skipBlanks();
    // A string value runs up to the next double quote, with no unescaping; an unterminated string
    // gives nothing.
    if (at < text.size() && text[at] == '"') {
        const std::size_t end = text.find('"', at + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(text.substr(at + 1, end - at - 1));
    }
    // Otherwise only a run of ASCII digits is taken: "MessageID": 42 gives "42", while a minus
    // sign, true or null gives nothing.
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at) return std::nullopt;
    return std::string(text.substr(at, end - at));
}

// Where in a command a problem is, in the words of the command: the column and row of
// uploaded values, the Param entry, else the path.
std::string DescribeCommandPlace(const JsonProblem& problem) {
    const JsonPath& path = problem.path;
    // inCommand holds for paths that start JsonCommand[i].key; any other path falls through to the
    // generic DescribePath.
    const bool inCommand = path.size() >= 3 && !path[0].inList && path[0].key == "JsonCommand" &&
                           path[1].inList && !path[2].inList;
    std::string place;
    // Example: a problem at JsonCommand[2].Data.Temp[7] reads column "Temp", row 7; the key is
    // shortened with Utf8Prefix(…, 60).
    if (inCommand && path[2].key == "Data" && path.size() >= 4 && !path[3].inList) {
        place = "column \"" + std::string(Utf8Prefix(path[3].key, 60)) + "\"";
        if (path.size() >= 5) place += ", row " + std::to_string(path[4].index);
    } else if (inCommand && path[2].key == "Param" && path.size() >= 4 && !path[3].inList) {
        // The steps past the Param key are described after "at", so a problem inside Param.Tags[0]
        // reads Param "Tags" at, followed by DescribePath of [0].
        JsonPath rest(path.begin() + 4, path.end());
        place = "Param \"" + std::string(Utf8Prefix(path[3].key, 60)) + "\"" +
                (rest.empty() ? "" : " at " + DescribePath(rest));
    } else {
        place = DescribePath(path);
    }
    // A problem in a member name rather than in a value gets a prefix saying so.
    return problem.inMemberName ? "a member name in " + place : place;
}

}  // namespace

CommandHandler::CommandHandler(std::vector<std::string> arguments, CloseRequest onClose,
                               LogSink log)
    : arguments_(std::move(arguments)),
      onClose_(std::move(onClose)),
      log_(log ? std::move(log) : LogSink(LogToStandardError)) {}

// Returns false only when Execute throws a standard exception, and then nothing is fed or sent.
// Otherwise it delivers the result and returns true, even for a failed command. onClose_ runs
// after delivery, so the feed entry and any sends come first.
bool CommandHandler::HandleCommand(orvalith::OrvalithNetworkConnector& connector,
                                   const orvalith::MessageOrigin& origin, const char* /*name*/,
                                   const char* payload) {
    const auto started = std::chrono::steady_clock::now();
    // A null payload is treated as empty text.
    const std::string_view text = payload ? std::string_view(payload) : std::string_view();
    Result result;
    try {
        result = Execute(text, connector.GetServerPort(), &origin);
    } catch (const std::exception& e) {
        // Only running out of memory while building a reply gets here.
        log_(std::string("a command could not be answered: ") + e.what());
        return false;
    }
    FeedEntry entry;
    entry.kind = FeedEntry::Kind::Command;
    entry.client = origin.remoteEndpoint;
    // inBytes is the full payload size even when the feed copy below is cut short.
    entry.inBytes = text.size();
    // micros covers parsing and executing but not delivery; Deliver stamps the wall-clock timeMs
    // separately.
    entry.micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    // The feed copy is made only when a feed is attached, and is capped at kFeedTextBytes + 3
    // bytes.
    if (feed_) entry.inText = std::string(text.substr(0, kFeedTextBytes + 3));
    Deliver(connector, &origin, result, std::move(entry));
    if (result.close && onClose_) onClose_();
    return true;
}

// Completes the command's feed entry from the result and builds one combined entry for all
// outgoing messages. It adds both to the feed, then sends the reply to origin and each message to
// its own recipient. Every failed send is logged, and changed_ is called last.
void CommandHandler::Deliver(orvalith::OrvalithNetworkConnector& connector,
                             const orvalith::MessageOrigin* origin, Result& result,
                             FeedEntry entry) {
    entry.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    entry.name = result.command;
    entry.ok = result.ok;
    entry.error = result.error;
    // Out-bytes and the reply text are recorded only when the result carries a reply name, i.e.
    // when a reply is actually sent.
    if (!result.replyName.empty()) {
        entry.outBytes = result.reply.size();
        if (feed_) entry.outText = result.reply.substr(0, kFeedTextBytes + 3);
    }
    // Clicks are many at times (a script may click a button 100,000 times): the feed shows
    // them as one entry.
    std::optional<FeedEntry> clicks;
    // The combined entry takes its client and outText from the first message only, while outBytes
    // sums every payload: three 40-byte messages give "ToolbarButtonClicked x 3" with 120 bytes.
    for (const Result::Message& message : result.messages) {
        if (!clicks) {
            clicks.emplace();
            clicks->timeMs = entry.timeMs;
            clicks->kind = FeedEntry::Kind::Click;
            clicks->client = message.to.remoteEndpoint;
            if (feed_) clicks->outText = message.payload;
        }
        clicks->outBytes += message.payload.size();
    }
    if (clicks) {
        const std::size_t count = result.messages.size();
        clicks->name = "ToolbarButtonClicked";
        if (count > 1) {
            clicks->name += " x ";
            clicks->name += std::to_string(count);
        }
    }
    // Into the feed before anything goes out: a client that reads the feed once it has the
    // reply (or once its callback ran) finds the command there.
    std::uint64_t clicksId = 0;
    if (feed_) {
        feed_->Add(std::move(entry));
        // clicksId stays 0 without a feed or without messages; SetFailed below is reached only
        // with a feed and lost > 0, which implies messages existed and so the combined entry was
        // added.
        if (clicks) clicksId = feed_->Add(*clicks);
    }
    if (!result.replyName.empty()) {
        // A null origin means there is nobody to answer; it is logged the same way as a reply that
        // could not be sent.
        if (origin == nullptr ||
            !connector.SendReply(*origin, result.replyName, std::move(result.reply))) {
            log_("the reply " + result.replyName + " could not be sent: the client has gone");
        }
    }
    std::size_t lost = 0;
    for (Result::Message& message : result.messages) {
        if (!connector.SendReply(message.to, message.name, std::move(message.payload))) {
            log_("the message " + message.name + " could not be sent: the client has gone");
            ++lost;
        }
    }
    // Lost messages mark the combined entry failed with their count, e.g. "2 not sent: the client
    // has gone"; a lost reply is only logged.
    if (feed_ && lost) {
        std::string error = std::to_string(lost);
        error += " not sent: the client has gone";
        feed_->SetFailed(clicksId, std::move(error));
    }
    // changed_ is called after every send, whether or not the sends succeeded.
    if (changed_) changed_();
}

// Builds a Result from a payload. A faulty envelope stops the handler from running, and errors
// from parsing, the envelope or the handler all end up as a failed reply. Only exceptions thrown
// outside the handler's try block reach HandleCommand.
CommandHandler::Result CommandHandler::Execute(std::string_view payload, int port,
                                               const orvalith::MessageOrigin* origin) {
    Result result;
    rapidjson::Document document;
    JsonProblem problem;
    KeptLists kept;
    // Only lists that match IsDataList are kept aside while reading.
    kept.keep = IsDataList;
    const bool read = ReadJson(payload, document, problem, &kept);

    std::string command;
    std::optional<std::string> messageId;
    std::string envelopeError;
    const JsonValue* param = nullptr;
    const JsonValue* data = nullptr;

    // problem.parsed false means no document exists to look members up in, so MessageID and Name
    // are fished out of the raw text. Example:
    // {"JsonCommand":[{"Name":"GetData"},{"Param":{"MessageID":7}} with a closing bracket missing
    // still fails under command GetData with reply kReplyPrefix + "7". Text that is not text or is
    // too deep is worded as refused.
    if (!read && !problem.parsed) {
        envelopeError =
            std::string(problem.notText || problem.tooDeep ? "the command is refused: "
                                                           : "the command is not valid JSON: ") +
            problem.message + " (at byte " + std::to_string(problem.offset) + ", " +
            DescribeCommandPlace(problem) + ")";
        // Enough to answer it under its own reply name; what the scan finds is raw text.
        if (auto id = ScanForValue(payload, "MessageID")) messageId = ValidUtf8(*id);
        // A Name that cannot be found leaves command empty; the reply still fails with
        // envelopeError.
        command = ValidUtf8(ScanForValue(payload, "Name").value_or(""));
    } else {
        // This branch covers both a clean read and one that parsed but was refused (read false,
        // problem.parsed true).
        const JsonValue* list = Member(document, "JsonCommand");
        if (list && list->IsArray()) {
            // The three parts are looked up by their keys, not by their places.
            for (const JsonValue& part : list->GetArray()) {
                // Every part is examined: a later string Name overrides an earlier one, while
                // Param and Data keep their first occurrence.
                if (const JsonValue* name = Member(part, "Name"); name && name->IsString()) {
                    command = Text(*name);
                }
                if (const JsonValue* p = Member(part, "Param"); p && !param) param = p;
                if (const JsonValue* d = Member(part, "Data"); d && !data) data = d;
            }
        }
        if (param && param->IsObject()) {
            // MessageID may be a string or an integer that fits int64, so 42 becomes "42"; any
            // other type leaves messageId empty, and the command then runs but gets no reply.
            if (const JsonValue* id = Member(*param, "MessageID")) {
                if (id->IsString()) {
                    messageId = Text(*id);
                } else if (id->IsInt64()) {
                    messageId = std::to_string(id->GetInt64());
                }
            }
        }
        // The checks are ordered, and only the first failing one sets the message.
        if (!list || !list->IsArray()) {
            envelopeError =
                "the command is not a JsonCommand envelope: {\"JsonCommand\": "
                "[{\"Name\": ...}, {\"Param\": {...}}, {\"Data\": {...}}]}";
        } else if (command.empty()) {
            envelopeError = "the command envelope has no Name";
        } else if (param && !param->IsObject()) {
            envelopeError = "the Param of the command is not an object";
        } else if (data && !data->IsObject()) {
            envelopeError = "the Data of the command is not an object";
        } else if (!read) {
            // It parsed, so its MessageID is known; the command does not run.
            envelopeError = "the command is refused: " + problem.message + " (in " +
                            DescribeCommandPlace(problem) + "); nothing was changed";
        }
    }

    // Every other command sees the document whole. (The values of a list stay where they
    // are: param and data still point at them.)
    if (!ReadsKeptLists(command)) kept.Restore(document);

    Reply reply(command);
    // A static empty object stands in for an absent Param or Data, so handlers can always look
    // members up; being const, it is shared and never changed.
    static const JsonValue kEmpty(rapidjson::kObjectType);
    Context context{param ? *param : kEmpty, data ? *data : kEmpty, reply, port, origin, false, {}};
    context.kept = &kept;
    // An envelope error fails the reply without looking up a handler, so nothing runs and mutex_
    // is not taken.
    if (!envelopeError.empty()) {
        reply.Fail(envelopeError);
    } else if (Command handler = Find(command)) {
        try {
            // Handlers run one at a time under mutex_; the lock is handed to the context so a
            // handler can release it around slow work through Unlocked, as LoadSession and
            // SaveSession do.
            std::unique_lock<std::mutex> lock(mutex_);
            context.lock = &lock;
            (this->*handler)(context);
        } catch (const CommandError& e) {
            // Handler errors are prefixed by the command name, e.g. "AddColumn: NameOfColumn is
            // empty".
            reply.Fail(command + ": " + e.what());
        } catch (const std::bad_alloc&) {
            reply.Fail(command + ": the emulator ran out of memory; nothing was changed");
        } catch (const std::exception& e) {
            reply.Fail(command + ": internal error: " + e.what());
        }
    } else {
        reply.Fail("Unknown command " + command);
    }

    result.command = command;
    result.ok = reply.ok();
    if (!reply.ok()) result.error = reply.error();
    result.close = context.close;
    // A failed command sends nothing but its reply.
    if (reply.ok()) result.messages = std::move(context.messages);
    if (context.close) {
        // The emulator goes away right after this command; the ending connection tells the
        // client more reliably than a reply that may not be written before it closes.
        return result;
    }
    // With no MessageID the result keeps an empty replyName, which Deliver reads as "send no
    // reply".
    if (!messageId) {
        log_("command \"" + command + "\" carried no MessageID, so it gets no reply" +
             (reply.ok() ? std::string() : "; it failed: " + reply.error()));
        return result;
    }
    // The reply name is kReplyPrefix followed by the id text, so id 7 and id "7" reply under the
    // same name.
    result.replyName = kReplyPrefix + *messageId;
    result.reply = reply.Finish();
    return result;
}

// Linear search of a fixed table mapping command names to member-function pointers, by exact,
// case-sensitive match. It returns null for an unknown name, which Execute reports as Unknown
// command. A new command needs an entry here, and also one in ReadsKeptLists if it reads Data
// lists through ListOf.
CommandHandler::Command CommandHandler::Find(std::string_view name) {
    static const std::pair<const char*, Command> kCommands[] = {
        {"RegisterClient", &CommandHandler::RegisterClient},
        {"GetVersionInfo", &CommandHandler::GetVersionInfo},
        {"CloseOrvalith", &CommandHandler::CloseOrvalith},
        {"GetEmulatorInfo", &CommandHandler::GetEmulatorInfo},
        {"BeginModifyTable", &CommandHandler::BeginModifyTable},
        {"AddColumn", &CommandHandler::AddColumn},
        {"WriteValuesToColumn", &CommandHandler::WriteValuesToColumn},
        {"EndModifyTable", &CommandHandler::EndModifyTable},
        {"GetData", &CommandHandler::GetData},
        {"GetViewData", &CommandHandler::GetViewData},
        {"GetClassification", &CommandHandler::GetClassification},
        {"GetSelection", &CommandHandler::GetSelection},
        {"SetSelection", &CommandHandler::SetSelection},
        {"GetFilter", &CommandHandler::GetFilter},
        {"GetColumnNames", &CommandHandler::GetColumnNames},
        {"SetSelectedColumns", &CommandHandler::SetSelectedColumns},
        {"GetViewProperties", &CommandHandler::GetViewProperties},
        {"StartDashboard", &CommandHandler::StartDashboard},
        {"LoadSession", &CommandHandler::LoadSession},
        {"SaveSession", &CommandHandler::SaveSession},
        {"SetDefaultSaveSessionPath", &CommandHandler::SetDefaultSaveSessionPath},
        {"SaveImage", &CommandHandler::SaveImage},
        {"GetImage", &CommandHandler::GetImage},
        {"ExportViewImage", &CommandHandler::ExportViewImage},
        {"AddToolbarButton", &CommandHandler::AddToolbarButton},
        {"RunScriptCommand", &CommandHandler::RunScriptCommand},
    };
    for (const auto& [commandName, handler] : kCommands) {
        if (name == commandName) return handler;
    }
    return nullptr;
}

// --- the client handshake and the emulator itself ---------------------------------------

void CommandHandler::RegisterClient(Context& c) {
    ClientInfo client;
    // An absent NameOfClient registers an empty name; the version numbers are stored as
    // OptionalInt returns them.
    client.name = OptionalText(c.param, "NameOfClient").value_or("");
    client.major = OptionalInt(c.param, "MajorVersion");
    client.minor = OptionalInt(c.param, "MinorVersion");
    client.bugfix = OptionalInt(c.param, "BugfixVersion");
    state_.RegisterClient(std::move(client));
    // The reply tells the client that GetVersionInfo is available.
    c.reply.Param("SupportsGetVersionInfo", JsonValue(true));
}

void CommandHandler::GetVersionInfo(Context& c) {
    c.reply.Param("ProductName", JsonValue(rapidjson::StringRef(kProductName)));
    c.reply.Param("VersionName", JsonValue(rapidjson::StringRef(kVersionName)));
    c.reply.Param("VersionNumber", JsonValue(kVersionNumber));
}

void CommandHandler::CloseOrvalith(Context& c) {
    // Only sets the flag: Execute then returns without a reply, and HandleCommand calls onClose_
    // after delivery.
    c.close = true;
}

void CommandHandler::GetEmulatorInfo(Context& c) {
    // Argument and client-name strings are copied with the reply's allocator, so the reply does
    // not refer to arguments_ or the client list.
    auto& allocator = c.reply.Allocator();
    JsonValue arguments(rapidjson::kArrayType);
    for (const std::string& given : arguments_) {
        // Program arguments on POSIX are bytes, not necessarily UTF-8 text.
        const std::string argument = ValidUtf8(given);
        arguments.PushBack(JsonValue(argument.data(),
                                     static_cast<rapidjson::SizeType>(argument.size()), allocator),
                           allocator);
    }
    c.reply.Param("Arguments", std::move(arguments));
    c.reply.Param("Pid", JsonValue(CurrentProcessId()));
    c.reply.Param("Port", JsonValue(c.port));
    c.reply.Param("PageUrl", pageUrl_);
    c.reply.Param("TransactionOpen", JsonValue(state_.Transaction() != nullptr));
    c.reply.Param("Rows", JsonValue(static_cast<std::uint64_t>(state_.table().rows)));
    c.reply.Param("Cockpit", state_.workspace().cockpit);
    c.reply.Param("AttemptAutomaticRoleAssignment",
                  JsonValue(state_.workspace().attemptAutomaticRoleAssignment));
    c.reply.Param("DefaultSaveSessionPath", state_.DefaultSessionFolder());
    JsonValue clients(rapidjson::kArrayType);
    for (const ClientInfo& client : state_.Clients()) {
        clients.PushBack(JsonValue(client.name.data(),
                                   static_cast<rapidjson::SizeType>(client.name.size()), allocator),
                         allocator);
    }
    c.reply.Param("Clients", std::move(clients));
}

// --- the modify transaction ---------------------------------------------------------------

void CommandHandler::BeginModifyTable(Context& c) {
    BeginModify request;
    // The table defaults to kMainTable; NumOfEntries is required.
    request.tableName = OptionalText(c.param, "NameOfTable").value_or(kMainTable);
    request.rows = RequiredInt(c.param, "NumOfEntries");
    // Without Mode the request keeps BeginModify's own default mode.
    if (auto mode = OptionalText(c.param, "Mode")) {
        auto parsed = ModeFromName(*mode);
        if (!parsed) {
            throw CommandError("unknown Mode \"" + *mode +
                               "\"; the modes are Auto, Replace, Merge and Append");
        }
        request.mode = *parsed;
    }
    request.showConfirmationDialog = OptionalBool(c.param, "ShowConfirmationDialog", false);
    request.description = OptionalText(c.param, "TableDescription").value_or("");
    std::string warning;
    Check(state_.Begin(request, &warning));
    // A warning from Begin goes back with a successful reply.
    if (!warning.empty()) c.reply.Warn(warning);
}

void CommandHandler::AddColumn(Context& c) {
    std::size_t rows = 0;
    // Every column and meta-column added must hold exactly this transaction's number of rows.
    Check(state_.TransactionRows(rows));

    Column column;
    column.name = RequiredText(c.param, "NameOfColumn");
    if (column.name.empty()) throw CommandError("NameOfColumn is empty");
    const JsonValue* values = Member(c.data, column.name.c_str());
    // Type precedence: an explicit TypeOfColumn first, else a guess from the Data values, else
    // Float; a guess that finds nothing also gives Float.
    ColumnType type = ColumnType::Float;
    if (auto typeName = OptionalText(c.param, "TypeOfColumn")) {
        type = RequiredType(*typeName, column.name);
    } else if (values) {
        type = GuessType(*values).value_or(ColumnType::Float);
    }
    column.unit = OptionalText(c.param, "UnitOfColumn");
    column.axisName = OptionalText(c.param, "NameOfAxis");
    column.axisUnit = OptionalText(c.param, "UnitOfAxis");
    if (const JsonValue* tags = Given(c.param, "Tags")) column.tags = TextList(*tags, "Tags");

    const JsonValue* metaNames = Given(c.param, "MetaInfoNames");
    const JsonValue* metaTypes = Given(c.param, "MetaInfoTypes");
    std::vector<std::string> names;
    std::vector<ColumnType> metaTypeList;
    // MetaInfoNames and MetaInfoTypes must come together and be equally long; one without the
    // other throws.
    if (metaNames || metaTypes) {
        if (!metaNames || !metaTypes) {
            throw CommandError("MetaInfoNames and MetaInfoTypes come together");
        }
        names = TextList(*metaNames, "MetaInfoNames");
        const auto types = TextList(*metaTypes, "MetaInfoTypes");
        if (names.size() != types.size()) {
            throw CommandError("MetaInfoNames has " + std::to_string(names.size()) +
                               " entries, MetaInfoTypes " + std::to_string(types.size()));
        }
        // Each name is compared with all earlier ones, so a repeat throws; each type is resolved
        // in the same pass, so for a given entry a duplicate name is reported before an unknown
        // type.
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (names[j] == names[i]) {
                    throw CommandError("the meta-column \"" + names[i] + "\" is named twice");
                }
            }
            metaTypeList.push_back(RequiredType(types[i], names[i]));
        }
    }
    // The row count alone sizes the column (values left out are filled in as missing), so
    // the budget has its say before anything is built.
    std::uint64_t bytes = ColumnBytes(type, rows);
    // Example: a Float column with two meta-columns asks RoomForColumn for the ColumnBytes of all
    // three at `rows`, summed.
    for (ColumnType metaType : metaTypeList) bytes += ColumnBytes(metaType, rows);
    Check(state_.RoomForColumn(column.name, bytes));
    // Meta-columns are read before the main column; a count or parse failure in any of them throws
    // before state_.AddColumn, so nothing is added.
    for (std::size_t i = 0; i < names.size(); ++i) {
        MetaColumn meta;
        meta.name = names[i];
        meta.data = ColumnValues(c.data, c.kept, meta.name, metaTypeList[i], rows, "meta-column");
        column.meta.push_back(std::move(meta));
    }
    column.data = ColumnValues(c.data, c.kept, column.name, type, rows, "column");
    Check(state_.AddColumn(std::move(column)));
}

void CommandHandler::WriteValuesToColumn(Context& c) {
    const std::int64_t start = RequiredInt(c.param, "StartIndex");
    const std::string name = RequiredText(c.param, "NameOfColumn");
    // A negative StartIndex is refused before the cast to size_t below, where it would otherwise
    // wrap to a huge index.
    if (start < 0) throw CommandError("StartIndex must be 0 or more, not " + std::to_string(start));
    std::optional<ColumnType> type;
    // An explicit type overrides the column's own type both for reading the slice and in
    // WriteValues.
    if (auto typeName = OptionalText(c.param, "TypeOfColumn")) type = RequiredType(*typeName, name);

    const Column* column = nullptr;
    // The column must already exist in the open transaction; its type is the fallback when
    // TypeOfColumn is absent.
    Check(state_.TransactionColumn(name, column));

    const JsonValue* values = Member(c.data, name.c_str());
    if (!values || !values->IsArray()) {
        throw CommandError("Data has no list of values under \"" + name + "\"");
    }
    ColumnData slice;
    // ListOf gives the NumberList kept by the reader, when there is one; this command is in
    // ReadsKeptLists, so its lists stay kept.
    const NumberList* kept = c.ListOf(*values);
    Check(kept ? ReadColumnValues(type.value_or(column->type()), *kept, name, slice)
               : ReadColumnValues(type.value_or(column->type()), *values, name, slice));
    // Whether start plus the slice length fits the column is left to state_.WriteValues.
    Check(state_.WriteValues(name, static_cast<std::size_t>(start), type, std::move(slice)));
}

void CommandHandler::EndModifyTable(Context& c) {
    // Abort defaults to false.
    Check(state_.End(OptionalBool(c.param, "Abort", false)));
}

// --- reading tables -----------------------------------------------------------------------

void CommandHandler::GetData(Context& c) {
    const DateFormat dates = RequestedDateFormat(c.param);
    const bool limitToFocus = OptionalBool(c.param, "LimitToFocus", false);
    const std::string selection = OptionalText(c.param, "SelectionName").value_or("");
    const Workspace& ws = state_.workspace();

    const RecordMarks* marks = nullptr;
    // A SelectionName restricts rows to that condition's records; an unknown name throws.
    if (!selection.empty()) {
        const Condition* condition = ws.FindCondition(selection);
        if (!condition) throw CommandError("there is no condition named \"" + selection + "\"");
        marks = &condition->records;
    }
    RowList rows;
    // With neither a selection nor LimitToFocus no row list is built, and every column is written
    // whole.
    const bool everyRow = !marks && !limitToFocus;
    if (!everyRow) {
        for (std::size_t row = 0; row < ws.table.rows; ++row) {
            // A row is kept when it is marked in both the selection and the focus, when asked for:
            // marks 1,0,1 and focus 1,1,0 give rows {0}; marks and focus are indexed up to
            // ws.table.rows.
            if ((!marks || (*marks)[row]) && (!limitToFocus || ws.focus[row])) rows.push_back(row);
        }
    }
    JsonWriter& writer = c.reply.Data();
    writer.StartObject();
    writer.Key("GetDataResponse");
    writer.StartArray();
    for (const Column& column : ws.table.columns) {
        // Passing the reply lets WriteColumn leave work for FormatLists, which is why FormatLists
        // is called before `rows` goes out of scope.
        WriteColumn(writer, column, everyRow ? nullptr : &rows, dates, &c.reply);
    }
    writer.EndArray();
    writer.EndObject();
    c.reply.FormatLists();  // while `rows` is there
}

void CommandHandler::GetViewData(Context& c) {
    const DateFormat dates = RequestedDateFormat(c.param);
    const JsonValue* viewName = Given(c.param, "ViewName");
    // ViewName is required and must be text.
    if (!viewName) throw CommandError("ViewName is missing");
    if (!viewName->IsString()) {
        throw CommandError("ViewName must be text, not " + DescribeValue(*viewName));
    }
    const std::string name = Text(*viewName);
    const ViewInfo* view = &OpenView(state_, name);
    const Workspace& ws = state_.workspace();
    ViewContent content;
    Check(ComputeViewContent(*view, ws.table, ws.filter, content));

    JsonWriter& writer = c.reply.Data();
    writer.StartObject();
    writer.Key("ViewName");
    WriteString(writer, name);
    writer.Key("Columns");
    writer.StartArray();
    // A view drawn from the table writes the table's columns restricted to the view's rows;
    // otherwise the columns the view computed are written whole.
    if (content.fromTable) {
        for (const Column& column : ws.table.columns) {
            WriteColumn(writer, column, &content.rows, dates, &c.reply);
        }
    } else {
        for (const Column& column : content.computed) {
            WriteColumn(writer, column, nullptr, dates, &c.reply);
        }
    }
    writer.EndArray();
    writer.EndObject();
    c.reply.FormatLists();  // while `content` is there
}

void CommandHandler::GetClassification(Context& c) {
    const JsonValue* nameValue = Given(c.param, "ClassificationName");
    if (!nameValue) throw CommandError("ClassificationName is missing");
    if (!nameValue->IsString()) {
        throw CommandError("ClassificationName must be text, not " + DescribeValue(*nameValue));
    }
    const std::string name = Text(*nameValue);
    // The name goes back even on failure, so that a client looks for the list, finds none,
    // and reports the message.
    c.reply.Param("Name", name);
    // Only a String column counts as a classification.
    const Column* column = state_.table().Find(name);
    if (!column) throw CommandError("there is no classification (String column) \"" + name + "\"");
    if (column->type() != ColumnType::String) {
        throw CommandError("column \"" + name + "\" is " + TypeName(column->type()) +
                           ", not a classification (a String column)");
    }
    JsonWriter& writer = c.reply.Data();
    writer.StartObject();
    WriteString(writer, name);
    // Values use the default date format; this command reads no DateTimeFormat.
    WriteValues(writer, column->data, nullptr, DateFormat::Default());
    writer.EndObject();
}

// --- selections and filter ----------------------------------------------------------------

void CommandHandler::GetSelection(Context& c) {
    const std::string name = OptionalText(c.param, "SelectionName").value_or("");
    const Workspace& ws = state_.workspace();
    // An empty SelectionName means the focus, which is reported under kFocusName.
    const std::string reported = name.empty() ? kFocusName : name;
    c.reply.Param("Name", reported);
    const RecordMarks* marks = &ws.focus;
    if (!name.empty()) {
        const Condition* condition = ws.FindCondition(name);
        // An unknown condition is not an error: marks becomes null and the reply carries an empty
        // list and a warning.
        marks = condition ? &condition->records : nullptr;
    }
    JsonWriter& writer = c.reply.Data();
    writer.StartObject();
    WriteString(writer, reported);
    if (marks) {
        WriteMarks(writer, *marks);
    } else {
        writer.StartArray();
        writer.EndArray();
    }
    writer.EndObject();
    if (!marks) {
        // The empty list stays: clients read it as "no such selection".
        c.reply.Warn("there is no condition named \"" + name + "\"");
    }
}

void CommandHandler::SetSelection(Context& c) {
    const std::string name = OptionalText(c.param, "SelectionName").value_or("");
    std::string description = OptionalText(c.param, "Description").value_or("");
    // SelectionData must be a boolean list; name and description default to empty, and checking
    // the list's length is left to state_.SetSelection.
    const JsonValue* records = Member(c.data, "SelectionData");
    if (!records) throw CommandError("Data has no SelectionData");
    Check(state_.SetSelection(MarkList(*records, "SelectionData"), std::move(description), name));
}

void CommandHandler::GetFilter(Context& c) {
    JsonWriter& writer = c.reply.Data();
    writer.StartObject();
    writer.Key("GetFilterResponse");
    // The filter marks go back as booleans under GetFilterResponse.
    WriteMarks(writer, state_.workspace().filter);
    writer.EndObject();
}

// --- columns and views --------------------------------------------------------------------

void CommandHandler::GetColumnNames(Context& c) {
    const bool selectedOnly = OptionalBool(c.param, "SelectedOnly", false);
    const bool fullNames = OptionalBool(c.param, "FullNames", false);
    JsonWriter& writer = c.reply.Data();
    writer.StartObject();
    writer.Key("ColumnNames");
    writer.StartArray();
    // Which names come back, and in what form, is decided by state_.ColumnNames from the two
    // flags.
    for (const std::string& name : state_.ColumnNames(selectedOnly, fullNames)) {
        WriteString(writer, name);
    }
    writer.EndArray();
    writer.EndObject();
}

void CommandHandler::SetSelectedColumns(Context& c) {
    const JsonValue* names = Member(c.data, "SelectionColumns");
    if (!names) throw CommandError("Data has no SelectionColumns");
    // SelectionColumns must be a list of texts; TextList throws otherwise.
    Check(state_.SetSelectedColumns(TextList(*names, "SelectionColumns")));
}

void CommandHandler::GetViewProperties(Context& c) {
    const bool visibleOnly = OptionalBool(c.param, "VisibleOnly", false);
    const CockpitInfo* cockpit = state_.CurrentCockpit();
    JsonWriter& writer = c.reply.Data();
    writer.StartObject();
    writer.Key("Views");
    writer.StartArray();
    // Without a current cockpit the reply holds an empty Views list rather than an error.
    if (cockpit) {
        for (const ViewInfo& view : cockpit->views) {
            // VisibleOnly skips hidden views; otherwise every view is listed with its Visible
            // flag.
            if (visibleOnly && !view.visible) continue;
            writer.StartObject();
            writer.Key("DisplayedName");
            WriteString(writer, view.displayedName);
            writer.Key("Identifier");
            WriteString(writer, view.identifier);
            writer.Key("SupportsDataExport");
            writer.Bool(view.supportsDataExport);
            writer.Key("SupportsImageExport");
            writer.Bool(view.supportsImageExport);
            writer.Key("Visible");
            writer.Bool(view.visible);
            writer.EndObject();
        }
    }
    writer.EndArray();
    writer.EndObject();
}

// --- sessions and cockpits ----------------------------------------------------------------

void CommandHandler::StartDashboard(Context& c) {
    const std::string id = RequiredText(c.param, "ID");
    // AttemptAutomaticRoleAssignment defaults to false.
    Check(state_.StartCockpit(id, OptionalBool(c.param, "AttemptAutomaticRoleAssignment", false)));
}

void CommandHandler::LoadSession(Context& c) {
    const std::string file = RequiredText(c.param, "Filename");
    RestoreData restore = RestoreData::Auto;
    if (auto name = OptionalText(c.param, "RestoreData")) {
        auto parsed = RestoreDataFromName(*name);
        if (!parsed) {
            throw CommandError("unknown RestoreData \"" + *name +
                               "\"; it is one of auto, askUser, fromEmbedded, fromLink, "
                               "fromLinkWithDialog and no");
        }
        restore = *parsed;
    }
    // The empty-name check follows RestoreData validation, so a bad RestoreData is reported first.
    if (file.empty()) throw CommandError("the file name is empty");
    const std::filesystem::path path = state_.ResolveSessionPath(file);
    // Read and checked without the lock; only applying it needs the state.
    SessionFile session;
    // Unlocked releases the handler's lock only around reading the file, so other commands may run
    // meanwhile; ApplySession runs after it returns.
    Check(c.Unlocked([&] { return ReadSessionFile(path, session); }));
    std::string warning;
    Check(state_.ApplySession(std::move(session), restore, &warning));
    if (!warning.empty()) c.reply.Warn(warning);
}

void CommandHandler::SaveSession(Context& c) {
    const std::string file = RequiredText(c.param, "FilePath");
    // Without Mode the session is saved Embedded.
    SessionMode mode = SessionMode::Embedded;
    if (auto name = OptionalText(c.param, "Mode")) {
        auto parsed = SessionModeFromName(*name);
        if (!parsed) {
            throw CommandError("unknown Mode \"" + *name + "\"; it is Embedded or Linked");
        }
        mode = *parsed;
    }
    if (file.empty()) throw CommandError("the file path is empty");
    const std::filesystem::path path = state_.ResolveSessionPath(file);
    // The text is made under the lock, from the state as it is; the file is written without.
    const std::string text = SerializeSession(state_.workspace(), mode);
    Check(c.Unlocked([&] { return WriteSessionText(path, text); }));
}

void CommandHandler::SetDefaultSaveSessionPath(Context& c) {
    const std::string folder = RequiredText(c.param, "FilePath");
    // Only emptiness is checked here; the folder is stored as given.
    if (folder.empty()) throw CommandError("FilePath is empty");
    state_.SetDefaultSessionFolder(folder);
}

}  // namespace emulator
