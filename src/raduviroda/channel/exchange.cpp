/*
 * Builds, sends and reads the module's standard JSON commands. An Exchange fills the envelope's
 * Param and Data dicts in place; SendCommand serialises the envelope, puts pre-written JSON texts
 * where their placeholders stand, and hands the result to the session's connector with the
 * interpreter lock released, turning a failed send into a pending error of the matching kind. A
 * reply reaches GenericResponseHandler, which keeps a dict copy under its mutex until Send takes
 * it. The reply accessors pick Param and Data out of that dict, and the check functions turn a
 * Success of False into pending errors.
 */
#include "channel/exchange.h"

#include "channel/session.h"
#include "module/errors.h"
#include "module/handle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <utility>
#include <chrono>
#include <string_view>
#include <thread>

namespace raduviroda {

namespace {

// Used by SendCommand whenever a caller passes 0 as its time-out; a plain global, so it relies on
// the interpreter lock rather than on atomics.
std::uint32_t defaultTimeoutMs = 30000;
// The last id NewMessageId handed out, shared by every thread so that ids stay strictly increasing
// process-wide.
std::atomic<long long> lastMessageId{0};
// Per thread, so one thread entering a ConnectorThreadScope does not change what
// InConnectorThreadScope reports on another.
thread_local bool inConnectorThreadScope = false;
// Per-thread running total, increased only by sends that completed.
thread_local std::uint64_t bytesSent = 0;

// Every command goes out under this one type name; the reply is matched by the name
// ResponseNameFor builds from the message id.
constexpr char kCommandType[] = "JsonNetworkCommand";
constexpr char kReplyPrefix[] = "JsonNetworkResponse:";

// Element `index` of the reply's JsonCommand list, then its item `key`; borrowed or null.
PyObject* ReplySection(PyObject* reply, Py_ssize_t index, const char* key) {
    // Each failed check returns null without setting any error, which lets FindParam and FindData
    // stay silent while GetParam and GetData add their own error.
    if (reply == nullptr || !PyDict_Check(reply)) return nullptr;
    PyObject* command = PyDict_GetItemString(reply, "JsonCommand");
    // The list must hold more than `index` elements: Data at index 2 needs at least three.
    if (command == nullptr || !PyList_Check(command) || PyList_Size(command) <= index) {
        return nullptr;
    }
    PyObject* element = PyList_GetItem(command, index);
    if (element == nullptr || !PyDict_Check(element)) return nullptr;
    return PyDict_GetItemString(element, key);
}

}  // namespace

std::uint32_t DefaultTimeoutMs() {
    return defaultTimeoutMs;
}
void SetDefaultTimeoutMs(std::uint32_t timeoutMs) {
    defaultTimeoutMs = timeoutMs;
}

// Two commands issued within the same millisecond still get different ids.
std::string NewMessageId() {
    using namespace std::chrono;
    const long long now =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    long long last = lastMessageId.load();
    long long id;
    // Example: now 1000 and last 1000 gives 1001; now 1005 and last 1001 gives 1005. A failed
    // compare_exchange_weak loads the current value into `last`, so the loop recomputes against
    // whatever another thread stored.
    do {
        id = now > last ? now : last + 1;
    } while (!lastMessageId.compare_exchange_weak(last, id));
    return std::to_string(id);
}

std::string ResponseNameFor(const std::string& messageId) {
    return kReplyPrefix + messageId;
}

// Saving the previous flag lets nested scopes restore it correctly instead of clearing it on the
// inner exit.
ConnectorThreadScope::ConnectorThreadScope() : previous_(inConnectorThreadScope) {
    inConnectorThreadScope = true;
}

ConnectorThreadScope::~ConnectorThreadScope() {
    inConnectorThreadScope = previous_;
}

bool InConnectorThreadScope() {
    return inConnectorThreadScope;
}

bool GenericResponseHandler::HandleCommand(OrvalithNetworkConnector&,
                                           const orvalith::MessageOrigin&, const char*,
                                           const char* payload) {
    // The lock is taken before anything else because the JSON parse, the dict copy and PyErr_Clear
    // all touch the interpreter.
    InterpreterLockGuard lock;
    if (payload == nullptr) return false;
    OwnedPyObject parsed(CallJsonLoads(payload));
    bool stored = false;
    if (parsed && PyDict_Check(parsed.get())) {
        // The stored object is a new dict made from the parsed one; a reply that parses to a list,
        // a number or nothing stores nothing and returns false.
        OwnedPyObject copy(PyDict_Copy(parsed.get()));
        if (copy) {
            // The mutex guards reply_ against GetResponse and HasResponse on the waiting thread; a
            // later reply replaces one not yet taken.
            std::lock_guard<std::mutex> guard(mutex_);
            reply_ = std::move(copy);
            stored = true;
        }
    }
    // This runs on a connector thread, or on the waiting caller's own while it holds no
    // interpreter lock: an error left here would surface in unrelated code.
    PyErr_Clear();
    return stored;
}

OwnedPyObject GenericResponseHandler::GetResponse() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::move(reply_);
}

bool GenericResponseHandler::HasResponse() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<bool>(reply_);
}

Target ReadTarget(PyObject* handle) {
    Target target;
    target.port = GetHandlePort(handle);
    // When reading the port raises, the address is left empty and the error stays pending for the
    // caller.
    if (!PyErr_Occurred()) target.address = GetHandleAddress(handle);
    return target;
}

namespace {

// Shared text: a time-out and a connection that could not be made or ended both report it.
constexpr char kTimeout[] = "TIMEOUT when waiting for response...\n";

// The error of a send that the connector could not complete, by what went wrong: a refused
// handshake says so, with the secret file and the fix; every other failure keeps its
// time-honoured message, with the connector's account of it as the cause.
void SetSendError(const Target& target, const orvalith::SendStatus& status) {
    using orvalith::SendFailure;
    const std::string where = target.address + ":" + std::to_string(target.port);
    std::string text;
    switch (status.failure) {
        case SendFailure::NoSecret:
            text = "Could not connect to Orvalith at " + where +
                   ": authentication failed: this process has no secret to prove itself with: " +
                   status.detail +
                   ".\nFix that file (it must be readable by this user alone and hold the key as "
                   "hexadecimal text), or remove it to have a new one made when no variable "
                   "names it. 'raduviroda doctor' checks it.\n";
            SetError(ErrorKind::AuthenticationFailed, text);
            return;
        case SendFailure::Authentication:
            text = "Could not connect to Orvalith at " + where +
                   ": authentication failed: " + status.detail +
                   ".\nThis process used the secret "
                   "file " +
                   (status.secretPath.empty() ? "(none found)" : status.secretPath) +
                   "; the instance must use the same secret: start it as this user, or set "
                   "RADUVIRODA_SECRET_FILE to a copy of the secret file it uses. "
                   "'raduviroda doctor' checks the secret file and the last instance.\n";
            SetError(ErrorKind::AuthenticationFailed, text);
            return;
        case SendFailure::TimedOut:
        // An interrupted wait is reported as a time-out, as the note says.
        case SendFailure::Interrupted:  // a caller that gave up waits no more than a time-out
            SetError(ErrorKind::ReplyTimeout, kTimeout);
            return;
        default: {
            OwnedPyObject cause;
            if (!status.detail.empty()) {
                // The cause is a ConnectionError carrying the connector's detail; if building it
                // fails, that failure is cleared so that only the error SetError sets remains.
                cause.Reset(
                    PyObject_CallFunction(PyExc_ConnectionError, "s", status.detail.c_str()));
                PyErr_Clear();
            }
            SetError(ErrorKind::ConnectionFailed, kTimeout);
            ChainCause(cause.Detach());
            return;
        }
    }
}

// The serialised envelope with each placeholder's string literal replaced by its text.
bool SpliceRawJson(const char* text, std::size_t length, const std::vector<RawJson>& raw,
                   std::string& out) {
    // Example: envelope {"a": "P"} with placeholder P and text [1,2]: the literal "P" is found at
    // 6, the text before it is copied, [1,2] is appended, copying resumes at 6 + 1 + 2 = 9, and
    // the result is {"a": [1,2]}.
    const std::string_view whole(text, length);
    std::vector<std::pair<std::size_t, const RawJson*>> places;
    std::size_t size = length;
    for (const RawJson& piece : raw) {
        const std::string literal = '"' + piece.placeholder + '"';
        const std::size_t at = whole.find(literal);
        // A single placeholder that cannot be found fails the whole splice; only the first
        // occurrence of each literal is replaced.
        if (at == std::string_view::npos) return false;
        places.emplace_back(at, &piece);
        size += piece.text.size();
    }
    // Sorting by position lets one forward pass copy the text between placeholders in order; the
    // reserve counts the placeholders' own length too, so it errs on the large side.
    std::sort(places.begin(), places.end());
    out.reserve(size);
    std::size_t copied = 0;
    for (const auto& [at, piece] : places) {
        out.append(whole.substr(copied, at - copied));
        out.append(piece->text);
        // The 2 skips the two quotation marks around the placeholder.
        copied = at + piece->placeholder.size() + 2;
    }
    out.append(whole.substr(copied));
    return true;
}

}  // namespace

bool SendCommand(PyObject* envelope, const Target& target,
                 OrvalithNetworkConnector::INetworkCommandHandler* handler,
                 const std::string& replyName, std::uint32_t timeoutMs, bool* reachedConnector,
                 const std::function<bool()>& giveUp, const std::vector<RawJson>* raw) {
    // Cleared first, so every early return before the handover reports false.
    if (reachedConnector != nullptr) *reachedConnector = false;
    // This matches the state MarkHandleClosed leaves on a handle (port -1, address empty), as well
    // as a handle never set up.
    if (target.address.empty() || target.port <= 0) {
        SetError(ErrorKind::ConnectionFailed, "Could not send command: the connection was lost");
        return false;
    }
    if (envelope == nullptr || !PyDict_Check(envelope)) return false;
    // The encoded text goes to the connector as the bytes object's own buffer: no copy beyond
    // the UTF-8 encoding, and the object stays alive (and unchanged) until the send returned.
    OwnedPyObject bytes;
    {
        OwnedPyObject json(CallJsonDumps(envelope));
        if (!json) return false;
        bytes = Utf8Bytes(json.get());
        if (!bytes) {
            PySys_WriteStdout(" Unable to parse string from given PyObject* \n");
            return false;
        }
    }
    const char* text = PyBytes_AsString(bytes.get());
    std::size_t length = static_cast<std::size_t>(PyBytes_Size(bytes.get()));
    // The payload in up to three pieces: one written value goes out between the text before
    // its placeholder and the text after it, uncopied; more are spliced into one text.
    std::array<std::string_view, 3> parts = {std::string_view(text, length)};
    std::string spliced;
    // With exactly one raw text, the payload is three views into the bytes object and the raw
    // vector, so those must stay alive until the send returns.
    if (raw != nullptr && raw->size() == 1) {
        const std::string_view whole(text, length);
        const std::string literal = '"' + raw->front().placeholder + '"';
        const std::size_t at = whole.find(literal);
        if (at == std::string_view::npos) {
            PyErr_SetString(PyExc_SystemError, "cannot build the command");
            return false;
        }
        parts = {whole.substr(0, at), raw->front().text, whole.substr(at + literal.size())};
    } else if (raw != nullptr && !raw->empty()) {
        if (!SpliceRawJson(text, length, *raw, spliced)) {
            PyErr_SetString(PyExc_SystemError, "cannot build the command");
            return false;
        }
        parts = {std::string_view(spliced)};
    }
    // The first send of the process creates the session, which starts the connector's server and
    // registers the exit hook.
    auto session = GetSession();
    // Set only after serialisation and splicing succeeded, so `true` means any later failure
    // happened in the exchange itself.
    if (reachedConnector != nullptr) *reachedConnector = true;
    const std::uint32_t timeout = timeoutMs != 0 ? timeoutMs : defaultTimeoutMs;

    // Ctrl-C must end a wait of up to a day: the connector polls this while it waits, and a
    // signal handler that raises (KeyboardInterrupt) ends the send with its error pending.
    bool interrupted = false;
    // The exit flag and `giveUp` are checked without the lock; the lock is taken only for
    // PyErr_CheckSignals, whose raised exception stays pending for the caller.
    auto checkSignals = [&interrupted, &giveUp]() {
        if (SessionStoppedAtExit() || (giveUp && giveUp())) return true;
        InterpreterLockGuard lock;
        if (PyErr_CheckSignals() < 0) interrupted = true;
        return interrupted;
    };
    // Taken before the send, so that a send started after the exit hook already ran is not parked
    // below.
    const bool stoppedBefore = SessionStoppedAtExit();
    orvalith::SendStatus status;
    // The lock is released for the whole send so that connector threads can enter Python, for
    // example to run the reply handler.
    const bool completed = WithoutInterpreterLock([&] {
        auto connector = session->Connector();
        const bool sent = connector->SendCommandSyncParts(
            target.address.c_str(), static_cast<unsigned>(target.port), kCommandType, parts,
            handler, handler != nullptr ? replyName.c_str() : nullptr, timeout, checkSignals,
            &status);
        // The interpreter started to exit while this thread waited (it is not the thread that
        // runs the exit). Taking the lock back would end this thread inside our own frames, so
        // it stays here until the process is gone. A connector thread is the exception: the
        // exit waits for it to return, and the interpreter stays whole until it has.
        if (!stoppedBefore && SessionStoppedAtExit() && !InConnectorThreadScope()) {
            // Parks this thread for good; it never returns to the interpreter.
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        return sent;
    });
    if (completed) {
        // Counts every part, the empty views adding nothing.
        for (const auto& part : parts) bytesSent += part.size();
    }
    // An interrupt already left KeyboardInterrupt pending, so no send error is set over it; an
    // interrupted send returns false even when it completed.
    if (!completed && !interrupted) SetSendError(target, status);
    return completed && !interrupted;
}

std::uint64_t BytesSentOnThisThread() {
    return bytesSent;
}

// Indices 1 and 2 follow the envelope layout the Exchange constructor builds.
PyObject* FindParam(PyObject* reply) {
    return ReplySection(reply, 1, "Param");
}
PyObject* FindData(PyObject* reply) {
    return ReplySection(reply, 2, "Data");
}

PyObject* GetParam(PyObject* reply) {
    PyObject* param = ReplySection(reply, 1, "Param");
    if (param == nullptr) SetError(ErrorKind::InvalidReply, "GetParam on Response failed");
    return param;
}

PyObject* GetData(PyObject* reply) {
    PyObject* data = ReplySection(reply, 2, "Data");
    if (data == nullptr) SetError(ErrorKind::InvalidReply, "GetData on Response failed");
    return data;
}

void CheckResponseSuccess(PyObject* reply) {
    std::string errorText = "Orvalith returned an unspecified error.";
    PyObject* param = reply != nullptr ? GetParam(reply) : nullptr;
    if (param == nullptr || !PyDict_Check(param)) {
        SetError(ErrorKind::InvalidReply, "Received invalid network response.");
        return;
    }
    PyObject* success = PyDict_GetItemString(param, "Success");
    PyObject* message = PyDict_GetItemString(param, "ErrorMessage");
    if (message != nullptr) PyObjectToString(message, errorText);
    if (success == nullptr) {
        SetError(ErrorKind::InvalidReply, "Received invalid network response.");
    } else if (success == Py_False) {
        SetError(ErrorKind::CommandRefused, errorText);
    }
}

bool CheckApplicationResult(PyObject* reply, PyObject* exceptionType) {
    PyObject* param = GetParam(reply);
    if (param == nullptr) return false;
    // A Param that is not a dict, or whose Success is anything but False, counts as success.
    if (!PyDict_Check(param) || PyDict_GetItemString(param, "Success") != Py_False) return true;
    std::string text;
    PyObject* message = PyDict_GetItemString(param, "ErrorMessage");
    if (message == nullptr || !PyObjectToString(message, text)) {
        text = "Orvalith returns unspecified error. \n";
    }
    PyErr_SetString(ErrorTypeAs(ErrorKind::CommandFailed, exceptionType), text.c_str());
    return false;
}

// Raises SystemError `message`. When the application reported why the command failed, that
// report is attached as the cause (a RuntimeError), so that the traceback shows it.
PyObject* RaiseUnreadableReply(PyObject* reply, const char* message) {
    OwnedPyObject cause;
    PyObject* param = FindParam(reply);
    PyObject* success = param ? PyDict_GetItemString(param, "Success") : nullptr;
    // A missing Param or any Success other than False attaches no cause.
    if (success == Py_False) {
        std::string text = "Orvalith returns unspecified error. \n";
        PyObject* error = PyDict_GetItemString(param, "ErrorMessage");
        // An ErrorMessage that is not a string keeps the default text.
        if (error && PyUnicode_Check(error)) {
            std::string reported;
            if (PyObjectToString(error, reported)) text = reported;
        }
        cause.Reset(PyObject_CallFunction(ErrorType(ErrorKind::CommandFailed), "s", text.c_str()));
        PyErr_Clear();
    }
    SetError(ErrorKind::InvalidReply, message);
    if (cause) {
        PyObject *type, *value, *traceback;
        // The pending error is fetched and normalised into an instance so that it can take a
        // cause; PyException_SetCause steals the cause's reference, hence Detach.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value) PyException_SetCause(value, cause.Detach());
        PyErr_Restore(type, value, traceback);
    }
    return nullptr;
}

void PrintWarningMessage(PyObject* param) {
    if (param == nullptr || !PyDict_Check(param)) return;
    PyObject* warning = PyDict_GetItemString(param, "WarningMessage");
    std::string text;
    if (warning != nullptr && PyObjectToString(warning, text)) {
        PySys_WriteStdout("%s: %s \n", "Warning:", text.c_str());
    }
}

// The id is fixed at construction, so the reply name and every raw placeholder of this command
// derive from it.
Exchange::Exchange(const Target& target, const char* commandName)
    : target_(target), messageId_(NewMessageId()) {
    // {"JsonCommand": [{"Name": name}, {"Param": {}}, {"Data": {}}]}
    envelope_.Reset(PyDict_New());
    param_.Reset(PyDict_New());
    data_.Reset(PyDict_New());
    third_.Reset(PyDict_New());
    OwnedPyObject list(PyList_New(0));
    // param_ and data_ are put into the list by reference, so later AddParam and AddData calls
    // fill the envelope in place.
    OwnedPyObject first(Py_BuildValue("{s:s}", "Name", commandName));
    OwnedPyObject second(PyDict_New());
    if (!envelope_ || !param_ || !data_ || !third_ || !list || !first || !second ||
        PyDict_SetItemString(second.get(), "Param", param_.get()) < 0 ||
        PyDict_SetItemString(third_.get(), "Data", data_.get()) < 0 ||
        PyList_Append(list.get(), first.get()) < 0 || PyList_Append(list.get(), second.get()) < 0 ||
        PyList_Append(list.get(), third_.get()) < 0 ||
        PyDict_SetItemString(envelope_.get(), "JsonCommand", list.get()) < 0) {
        // Once envelope_ is released, Ready, which tests it, refuses every later add and send.
        envelope_.Release();
    }
}

void Exchange::SetItem(PyObject* dict, const char* key, PyObject* value) {
    if (!Ready()) return;
    // A null value stands for a failed conversion whose error is already pending; SystemError is
    // set only when nothing is pending.
    if (value == nullptr || PyDict_SetItemString(dict, key, value) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "cannot build the command");
    }
}

void Exchange::AddParam(const char* key, PyObject* value) {
    SetItem(param_.get(), key, value);
}

void Exchange::AddParam(const char* key, const std::string& value) {
    if (!Ready()) return;
    OwnedPyObject text(
        PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict"));
    SetItem(param_.get(), key, text.get());
}

void Exchange::AddParam(const char* key, long value) {
    if (!Ready()) return;
    OwnedPyObject number(PyLong_FromLong(value));
    SetItem(param_.get(), key, number.get());
}

// No own Ready check: SetItem makes it.
void Exchange::AddParamBool(const char* key, bool value) {
    SetItem(param_.get(), key, value ? Py_True : Py_False);
}

void Exchange::AddData(const char* key, PyObject* value) {
    SetItem(data_.get(), key, value);
}

void Exchange::AddDataItem(PyObject* key, PyObject* value) {
    if (Ready() && PyDict_SetItem(data_.get(), key, value) < 0 && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "cannot build the command");
    }
}

void Exchange::AddRawData(const char* key, std::string json) {
    if (!Ready()) return;
    // Unique within the command, and plain ASCII, so that every encoder writes it as it is.
    std::string placeholder =
        "@raduviroda-raw-json@" + messageId_ + "@" + std::to_string(raw_.size()) + "@";
    OwnedPyObject standIn(PyUnicode_FromString(placeholder.c_str()));
    SetItem(data_.get(), key, standIn.get());
    // Recorded only when the placeholder went into Data, so raw_ never names a placeholder the
    // envelope lacks.
    if (!PyErr_Occurred()) raw_.push_back(RawJson{std::move(placeholder), std::move(json)});
}

void Exchange::SendEmptyThirdElement() {
    // Deleting a key that is already gone raises KeyError, which is cleared, so a second call is
    // harmless.
    if (third_ && PyDict_DelItemString(third_.get(), "Data") < 0) PyErr_Clear();
}

bool Exchange::Send(std::uint32_t timeoutMs) {
    if (!Ready()) return false;
    // No `giveUp`; the raw texts are passed so that SendCommand splices them in.
    if (!SendCommand(envelope_.get(), target_, &handler_, ResponseNameFor(messageId_), timeoutMs,
                     &transmitted_, {}, &raw_)) {
        return false;
    }
    // Null when the handler stored nothing, for example when the reply was not a JSON object.
    reply_ = handler_.GetResponse();
    return true;
}

bool Exchange::SendToPieces(OrvalithNetworkConnector::IPayloadPieces& reader,
                            std::uint32_t timeoutMs) {
    // Reset first, so AdoptReplyText after a failed send leaves the reply null.
    textReceived_ = false;
    if (!Ready()) return false;
    if (!SendCommand(envelope_.get(), target_, &reader, ResponseNameFor(messageId_), timeoutMs,
                     &transmitted_)) {
        return false;
    }
    textReceived_ = true;
    return true;
}

void Exchange::AdoptReplyText(const std::string& text) {
    // The old reply is dropped in every case, including after a failed send.
    reply_.Release();
    if (!textReceived_) return;
    // As GenericResponseHandler stores a reply: a dict or nothing, and no error left behind.
    OwnedPyObject parsed(CallJsonLoads(text.c_str()));
    if (parsed && PyDict_Check(parsed.get())) reply_ = std::move(parsed);
    PyErr_Clear();
}

bool Exchange::SendWithoutReply(std::uint32_t timeoutMs) {
    if (!Ready()) return false;
    // Without a handler no reply name is passed, and the send returns once the frame is written.
    return SendCommand(envelope_.get(), target_, nullptr, std::string(), timeoutMs, &transmitted_,
                       {}, &raw_);
}

}  // namespace raduviroda
