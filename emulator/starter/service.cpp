/*
 * Answers the starter's JSON commands and carries each instance start from request to reply.
 * HandleCommand runs on the connector's threads: it parses "JsonNetworkCommand" envelopes, answers
 * checks and refusals at once, and posts accepted starts and every start notification to `io`, so
 * the bookkeeping in starts_ and children_ runs on one thread. A start registers a handler under a
 * fresh notification name, spawns the child and arms a deadline. Whichever comes first of the
 * notification, the deadline or the child's end reaches Finish, which removes the start and sends
 * its single reply.
 */
#include "starter/service.h"

#include "common/file_io.h"
#include "common/json.h"
#include "common/json_input.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstring>
#include <iterator>

namespace starter {

namespace fs = std::filesystem;
using emulator::EnvelopeText;
using emulator::JsonValue;
using emulator::JsonWriter;
using emulator::kCommandType;
using emulator::kReplyPrefix;
using emulator::Text;
using orvalith::MessageOrigin;
using orvalith::OrvalithNetworkConnector;

// --- the service ----------------------------------------------------------------------------

namespace {

void LogToStandardError(const std::string& line) {
    std::fprintf(stderr, "OrvalithStarter: %s\n", line.c_str());
}

// Null for a value that is not an object as well as for a missing key, so callers may pass any
// value.
const JsonValue* Member(const JsonValue& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto found = object.FindMember(key);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// Names the kind of a value for an error message; kinds not tested here (string, null) read as
// "text".
std::string Describe(const JsonValue& value) {
    if (value.IsBool()) return value.GetBool() ? "true" : "false";
    if (value.IsNumber()) return "a number";
    if (value.IsArray()) return "a list";
    if (value.IsObject()) return "an object";
    return "text";
}

// The parts of a command envelope, looked up by their keys rather than their places.
struct Envelope {
    std::string command;
    const JsonValue* param = nullptr;
};

// Walks every element of the JsonCommand array: the last string Name wins, but the first object
// Param is kept. For example, [{"Name":"A"},{"Name":"B","Param":{...}}] gives command B with B's
// Param. With no array, the command is empty and param null, and HandleJsonCommand then drops it
// for want of a MessageID.
Envelope ReadEnvelope(const JsonValue& document) {
    Envelope envelope;
    const JsonValue* list = Member(document, "JsonCommand");
    if (list == nullptr || !list->IsArray()) return envelope;
    for (const JsonValue& part : list->GetArray()) {
        if (const JsonValue* name = Member(part, "Name"); name && name->IsString()) {
            envelope.command = Text(*name);
        }
        if (const JsonValue* param = Member(part, "Param"); param && param->IsObject()) {
            if (envelope.param == nullptr) envelope.param = param;
        }
    }
    return envelope;
}

void WriteText(JsonWriter& writer, const char* key, const std::string& text) {
    // Messages name paths, which need not be UTF-8 on POSIX.
    const std::string valid = emulator::ValidUtf8(text);
    writer.Key(key);
    // The length is passed, so the text is written whole rather than up to a NUL byte.
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

// Builds the reply envelope for `command` with Success false and the message under `key`.
std::string Failure(const std::string& command, const char* key, const std::string& message) {
    return EnvelopeText(command, [&](JsonWriter& writer) {
        writer.Key("Success");
        writer.Bool(false);
        WriteText(writer, key, message);
    });
}

// For example, "cannot start X" becomes "StartOrvalith: cannot start X".
std::string StartFailure(const std::string& message) {
    return Failure("StartOrvalith", "ErrorMessage", "StartOrvalith: " + message);
}

std::string DescribeDuration(std::chrono::milliseconds duration) {
    // Whole seconds print as seconds: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace

Starter::Starter(OrvalithNetworkConnector& connector, boost::asio::io_context& io,
                 fs::path emulator, std::chrono::milliseconds startTimeout, LogSink log,
                 StarterLimits limits)
    : connector_(connector),
      io_(io),
      emulator_(std::move(emulator)),
      startTimeout_(startTimeout),
      log_(log ? std::move(log) : LogSink(LogToStandardError)),
      limits_(std::move(limits)) {}

Starter::~Starter() {
    // Stop returns at once if it already ran, so an explicit Stop before destruction is harmless.
    Stop();
}

void Starter::Start() {
    connector_.RegisterNetworkCommandHandler(kCommandType, this);
    WatchChildren();
}

void Starter::Stop() {
    // Once set, stopped_ also makes BeginStart ignore starts already posted to `io`.
    if (stopped_) return;
    stopped_ = true;
    connector_.UnregisterNetworkCommandHandler(kCommandType);
    for (auto& [name, start] : starts_) {
        connector_.UnregisterNetworkCommandHandler(name.c_str());
        // Cancelling makes the timer's handler run with an error, so TimedOut is not called for a
        // start cleared here.
        start.deadline->cancel();
    }
    starts_.clear();
    StopWatchingChildren();
}

bool Starter::HandleCommand(OrvalithNetworkConnector&, const MessageOrigin& origin,
                            const char* name, const char* payload) {
    // A null payload is treated as empty text.
    const std::string text = payload != nullptr ? payload : "";
    // The command type is answered right here on the connector's thread; an exception is logged
    // and reported as false.
    if (std::strcmp(name, kCommandType) == 0) {
        try {
            HandleJsonCommand(origin, text.c_str());
        } catch (const std::exception& e) {
            log_(std::string("a command could not be answered: ") + e.what());
            return false;
        }
        return true;
    }
    // Any other name we registered is the start notification of an instance we started.
    boost::asio::post(
        io_, [this, notification = std::string(name), text] { Notified(notification, text); });
    return true;
}

void Starter::HandleJsonCommand(const MessageOrigin& origin, const char* payload) {
    rapidjson::Document document;
    emulator::JsonProblem problem;
    const bool read = emulator::ReadJson(payload ? payload : "", document, problem);
    // Text that did not parse as JSON at all yields no MessageID, so it is dropped without a
    // reply. JSON that parsed but was refused (problem.parsed) still gets a refusal below.
    if (!read && !problem.parsed) {
        log_("a command that is not valid JSON was dropped: " + problem.message);
        return;
    }
    const Envelope envelope = ReadEnvelope(document);
    std::optional<std::string> messageId;
    if (envelope.param != nullptr) {
        // MessageID may be text or a 64-bit integer: 42 becomes "42". Any other type counts as
        // missing.
        if (const JsonValue* id = Member(*envelope.param, "MessageID")) {
            if (id->IsString()) {
                messageId = Text(*id);
            } else if (id->IsInt64()) {
                messageId = std::to_string(id->GetInt64());
            }
        }
    }
    // An empty MessageID is treated like a missing one.
    if (!messageId || messageId->empty()) {
        // Nobody could receive a reply, and an instance started for nobody would be lost.
        log_("command \"" + envelope.command + "\" carried no MessageID; dropped");
        return;
    }
    const std::string& command = envelope.command;

    if (!read) {
        // A text that is not valid UTF-8 (a lone surrogate escape, say) would go back out in
        // the reply or into an instance's command line.
        Reply(origin, *messageId,
              Failure(command, "ErrorMessage",
                      "the command is refused: " + problem.message + " (at " +
                          emulator::DescribePath(problem.path) + ")"));
    } else if (command == "CheckOrvalithStartup") {
        // Checked anew on each request, so an executable that appears later is reported as usable.
        const auto problem = ExecutableProblem(emulator_);
        Reply(origin, *messageId, EnvelopeText(command, [&](JsonWriter& writer) {
                  writer.Key("Success");
                  writer.Bool(!problem);
                  if (problem)
                      WriteText(writer, "Error", "OrvalithStarter cannot start " + *problem);
              }));
    } else if (command == "StartOrvalith") {
        // ResponseAddress and ResponsePort name the client's own server; the answer goes back
        // on the connection that carried the command, so they are not needed.
        std::vector<std::string> words;
        // A missing or null Arguments means no words; text is split into words; any other type is
        // refused.
        if (const JsonValue* arguments = Member(*envelope.param, "Arguments");
            arguments != nullptr && !arguments->IsNull()) {
            if (!arguments->IsString()) {
                Reply(origin, *messageId,
                      StartFailure("Arguments must be text, not " + Describe(*arguments)));
                return;
            }
            words = SplitArguments(Text(*arguments));
        }
        // Runs even with no words, and before anything is posted, so a refused start touches no
        // state on `io`.
        if (auto problem = ArgumentsProblem(words, limits_.allowedOptions)) {
            Reply(origin, *messageId,
                  StartFailure("Arguments: " + *problem + "; nothing was started"));
            return;
        }
        // The reply to an accepted start comes later, from BeginStart or Finish on `io`.
        boost::asio::post(io_, [this, origin, id = *messageId, words = std::move(words)]() mutable {
            BeginStart(std::move(origin), std::move(id), std::move(words));
        });
    } else if (command.empty()) {
        // Reached when no Name was found but the Param carried a MessageID.
        Reply(origin, *messageId,
              Failure(command, "ErrorMessage",
                      "the command is not a JsonCommand envelope with a Name and a Param"));
    } else {
        Reply(origin, *messageId, Failure(command, "ErrorMessage", "Unknown command " + command));
    }
}

void Starter::Reply(const MessageOrigin& origin, const std::string& messageId, std::string text) {
    // The reply's message name is kReplyPrefix followed by the client's MessageID. A failed send
    // is only logged.
    const std::string name = kReplyPrefix + messageId;
    if (!connector_.SendReply(origin, name, std::move(text))) {
        log_("the reply " + name + " could not be sent: the client has gone");
    }
}

std::string Starter::NewMessageId() {
    // The id of a start stands on the instance's command line, which every user can read, and
    // names the notification the starter waits for. Its form is ours to choose: 128 random
    // bits, so that it cannot be guessed ahead of the start either.
    return emulator::UnpredictableText();
}

void Starter::BeginStart(MessageOrigin client, std::string messageId,
                         std::vector<std::string> words) {
    // The steps run in order: stop check, executable check, reaping, the instance bound, then
    // registration before the spawn.
    if (stopped_) return;
    if (const auto problem = ExecutableProblem(emulator_)) {
        Reply(client, messageId, StartFailure("cannot start " + *problem));
        return;
    }
    // A child that ended a moment ago is not counted for want of a SIGCHLD handled yet.
    ReapChildren();
    // Every child not yet reaped still runs (or still starts): the starter reaps them as they
    // end. Without a bound, one client could fill the machine with instances in a moment.
    if (children_.size() >= limits_.maxInstances) {
        Reply(client, messageId,
              StartFailure(std::to_string(children_.size()) +
                           " instances started by this starter are running, as many as it runs "
                           "at once (OrvalithStarter --max-instances); close one first"));
        return;
    }
    // A fresh id, not the client's: the client's MessageID is used only to address the reply.
    const std::string id = NewMessageId();
    const std::string name = kReplyPrefix + id;
    std::vector<std::string> commandLine = {Utf8FromPath(emulator_)};
    commandLine.insert(commandLine.end(), std::make_move_iterator(words.begin()),
                       std::make_move_iterator(words.end()));
    const std::string self = std::string(connector_.GetServerAddress()) + ":" +
                             std::to_string(connector_.GetServerPort());
    for (const char* word : {"-n", "--TCP-Notify"}) commandLine.emplace_back(word);
    commandLine.push_back(self);
    commandLine.emplace_back("--TCP-Notify-MessageID");
    commandLine.push_back(id);

    // Listening before the child exists, so that no notification can come too early.
    connector_.RegisterNetworkCommandHandler(name.c_str(), this);
    std::string error;
    // On success SpawnChild records the child in children_ under this start's name.
    const auto pid = SpawnChild(commandLine, name, &error);
    if (!pid) {
        // Unregistered so that no handler is left under a name that no child will use.
        connector_.UnregisterNetworkCommandHandler(name.c_str());
        Reply(client, messageId,
              StartFailure("cannot run " + Utf8FromPath(emulator_) + ": " + error));
        return;
    }
    log_("started " + Utf8FromPath(emulator_) + " as process " + std::to_string(*pid) +
         " for MessageID " + messageId);

    PendingStart start;
    start.client = std::move(client);
    start.messageId = std::move(messageId);
    start.pid = *pid;
    start.deadline = std::make_unique<boost::asio::steady_timer>(io_, startTimeout_);
    // The handler captures the name, not an iterator. A cancel by Finish or Stop passes an error,
    // so TimedOut runs only on a real expiry.
    start.deadline->async_wait([this, name](const boost::system::error_code& cancelled) {
        if (!cancelled) TimedOut(name);
    });
    // The notification handler posts to `io`, so Notified can run only after BeginStart returns,
    // when this entry exists.
    starts_.emplace(name, std::move(start));
    // Must follow the emplace: a child that has already ended is reaped here, and ChildGone finds
    // its start and answers it.
    WatchChild(*pid);
}

void Starter::Notified(const std::string& name, const std::string& payload) {
    // A notification that comes after Finish finds no entry; so does a second notification for the
    // same start.
    auto found = starts_.find(name);
    if (found == starts_.end()) {
        log_("a start notification " + name + " came after its start was answered; dropped");
        return;
    }
    rapidjson::Document document;
    emulator::JsonProblem problem;
    std::optional<int> port;
    std::string address;
    if (emulator::ReadJson(payload, document, problem)) {
        const Envelope envelope = ReadEnvelope(document);
        if (envelope.param != nullptr) {
            const JsonValue* portValue = Member(*envelope.param, "Port");
            const JsonValue* addressValue = Member(*envelope.param, "Address");
            // Port must be a JSON integer from 1 to 65535 and Address non-empty text. A Port of 0
            // or "5000" as text fails the start.
            if (portValue && portValue->IsInt() && portValue->GetInt() >= 1 &&
                portValue->GetInt() <= 65535) {
                port = portValue->GetInt();
            }
            if (addressValue && addressValue->IsString()) address = Text(*addressValue);
        }
    }
    if (!port || address.empty()) {
        // At most the first 200 characters of the payload are quoted; WriteText makes the message
        // valid UTF-8.
        Finish(name, StartFailure(Utf8FromPath(emulator_) +
                                  " reported its start without a usable Port and Address: " +
                                  payload.substr(0, 200)));
        return;
    }
    log_("process " + std::to_string(found->second.pid) + " listens on " + address + ":" +
         std::to_string(*port));
    Finish(name, EnvelopeText("StartOrvalith", [&](JsonWriter& writer) {
               writer.Key("Success");
               writer.Bool(true);
               writer.Key("Port");
               writer.Int(*port);
               WriteText(writer, "Address", address);
           }));
}

void Starter::TimedOut(const std::string& name) {
    auto found = starts_.find(name);
    // The start may already have been answered by its notification or by the child's end.
    if (found == starts_.end()) return;
    // The instance is left running: it may yet come up (a slow machine), and it is the
    // client's to end, as after a successful start. It is reaped when it ends.
    Finish(name,
           StartFailure(Utf8FromPath(emulator_) + " (process " + std::to_string(found->second.pid) +
                        ") did not report that it is ready within " +
                        DescribeDuration(startTimeout_)));
}

void Starter::ChildGone(ProcessId pid, const std::string& start, const std::string& end) {
    log_("process " + std::to_string(pid) + " ended with " + end);
    // `start` is empty once the start was answered, and the count check skips a start that is
    // already finished. Every end is logged either way.
    if (!start.empty() && starts_.count(start) > 0) {
        Finish(start, StartFailure(Utf8FromPath(emulator_) + " (process " + std::to_string(pid) +
                                   ") ended with " + end + " before it reported that it is ready"));
    }
}

void Starter::Finish(const std::string& name, std::string reply) {
    auto found = starts_.find(name);
    if (found == starts_.end()) return;
    // Moved out and erased before replying, so the start cannot be finished twice.
    PendingStart start = std::move(found->second);
    starts_.erase(found);
    connector_.UnregisterNetworkCommandHandler(name.c_str());
    start.deadline->cancel();
    // The child may already be gone from children_: ReapChildren erases it before calling
    // ChildGone. Clearing `start` keeps the child's later end from finishing this start again.
    if (auto child = children_.find(start.pid); child != children_.end()) {
        child->second.start.clear();
    }
    Reply(start.client, start.messageId, std::move(reply));
}

}  // namespace starter
