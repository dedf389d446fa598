// One command and its reply: the envelope, the message id and reply name, the synchronous
// send, the reply handler, the reply accessors and the success check. A command function
// states its name, its Param and Data entries, its time-out and its reply rule:
//
//     Exchange exchange(target, "GetFilter");
//     exchange.AddMessageId();
//     if (!exchange.Send()) return nullptr;          // an error is pending
//     PyObject* data = GetData(exchange.Reply());    // borrowed; null with SystemError set
#pragma once

#include "module/bridge.h"
#include "module/python_api.h"

#include <orvalith/OrvalithNetworkConnector.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace raduviroda {

// Reply time-outs in milliseconds.
inline constexpr std::uint32_t kLongOperationTimeoutMs = 86400000;  // 24 hours
inline constexpr std::uint32_t kImageTimeoutMs = 60000;

// The process-wide default reply time-out (30000 ms until the package's MAX_TIMEOUT replaces
// it). Read and written under the interpreter lock.
std::uint32_t DefaultTimeoutMs();
void SetDefaultTimeoutMs(std::uint32_t timeoutMs);

// A new message id: milliseconds since the Unix epoch as decimal text, made strictly greater
// than every id this process issued before, so that no two commands share a reply name.
std::string NewMessageId();
std::string ResponseNameFor(const std::string& messageId);

// Receives one reply on a connector thread and keeps a copy of it for the waiting command.
class GenericResponseHandler : public OrvalithNetworkConnector::INetworkCommandHandler {
  public:
    GenericResponseHandler() = default;
    ~GenericResponseHandler() override = default;

    bool HandleCommand(OrvalithNetworkConnector& connector, const orvalith::MessageOrigin& origin,
                       const char* name, const char* payload) override;

    // The stored reply (a dict) or null; the handler is empty afterwards.
    OwnedPyObject GetResponse();

    // True once a reply is stored (and not taken yet).
    bool HasResponse();

  private:
    std::mutex mutex_;
    OwnedPyObject reply_;
    bool transmitted_ = false;
};

// Where a command goes: read from the handle after the prologue.
struct Target {
    std::string address;
    std::int32_t port = 0;
};

// Reads the handle's address and port (the handle must have passed the handle check).
Target ReadTarget(PyObject* handle);

// Marks the calling thread, while the object lives, as a connector thread that runs Python code
// (a toolbar callback). The exit joins such a thread, so a send of its own that the exit cuts
// short must return to it instead of parking it as it parks every other waiting thread.
class ConnectorThreadScope {
  public:
    ConnectorThreadScope();
    ~ConnectorThreadScope();
    ConnectorThreadScope(const ConnectorThreadScope&) = delete;
    ConnectorThreadScope& operator=(const ConnectorThreadScope&) = delete;

  private:
    bool previous_;
};

// True on a thread inside a ConnectorThreadScope.
bool InConnectorThreadScope();

// JSON text written beforehand (a column's values), and the text literal that stands in for it
// in the envelope until the envelope is serialised.
struct RawJson {
    std::string placeholder;
    std::string text;
};

// Serialises `envelope` and sends it to `target`, waiting for the reply through `handler`
// (none: only until the frame is written). 0 for the time-out means the process default.
// False with an error set: ConnectionFailed "Could not send command: the connection was lost"
// for a closed handle; AuthenticationFailed when the handshake failed (the message names the
// secret file and the fix); ReplyTimeout "TIMEOUT when waiting for response...\n" when no
// reply came in time, ConnectionFailed with that message (and the connector's account as the
// cause) when the connection could not be made or ended; KeyboardInterrupt when the wait was
// interrupted.
// `reachedConnector`, when given, tells whether the command was serialised and handed to the
// connector (so a failure after that is a failed exchange, not a bad command).
// `giveUp`, when given, is asked now and then during the wait (without the interpreter lock);
// true ends the wait like a time-out.
// `raw`, when given, lists texts to put in place of their placeholders' string literals.
bool SendCommand(PyObject* envelope, const Target& target,
                 OrvalithNetworkConnector::INetworkCommandHandler* handler,
                 const std::string& replyName, std::uint32_t timeoutMs,
                 bool* reachedConnector = nullptr, const std::function<bool()>& giveUp = {},
                 const std::vector<RawJson>* raw = nullptr);

// The payload bytes this thread handed to the connector so far (for log lines that tell an
// upload's size).
std::uint64_t BytesSentOnThisThread();

// The reply's Param / Data dict (borrowed), or null with SystemError "GetParam on Response
// failed" / "GetData on Response failed".
PyObject* GetParam(PyObject* reply);
PyObject* GetData(PyObject* reply);

// The reply's Param / Data dict (borrowed), or null; no error is set.
PyObject* FindParam(PyObject* reply);
PyObject* FindData(PyObject* reply);

// Sets SystemError unless the reply reports success: its ErrorMessage (or "Orvalith returned
// an unspecified error.") when Success is False, "Received invalid network response." when
// there is no Param or no Success.
void CheckResponseSuccess(PyObject* reply);

// The standard command: {"JsonCommand": [{"Name": name}, {"Param": {...}}, {"Data": {...}}]}.
// Entries are added in the order the command defines; nothing is sent while an error is
// pending.
class Exchange {
  public:
    Exchange(const Target& target, const char* commandName);

    const std::string& MessageId() const { return messageId_; }

    // Param entries, in order. The value forms take a borrowed object, or make one.
    void AddMessageId() { AddParam("MessageID", messageId_); }
    void AddParam(const char* key, PyObject* value);
    void AddParam(const char* key, const std::string& value);
    void AddParam(const char* key, long value);
    void AddParamBool(const char* key, bool value);
    void AddData(const char* key, PyObject* value);
    // A Data entry under any key object (borrowed key and value).
    void AddDataItem(PyObject* key, PyObject* value);
    // A Data entry whose value is JSON text written already; it goes into the command as it is.
    void AddRawData(const char* key, std::string json);
    PyObject* ParamDict() const { return param_.get(); }
    PyObject* DataDict() const { return data_.get(); }

    // The third element of the envelope without its "Data" key: {} (GetData's form).
    void SendEmptyThirdElement();

    // Sends and waits for the reply. True when a reply arrived (Reply() has it, or is null when
    // it was not a JSON object); false with an error pending otherwise.
    bool Send(std::uint32_t timeoutMs = 0);
    // Sends and waits like Send, but hands the reply's payload to `reader` in pieces as the
    // connector reads it; Reply() stays null until AdoptReplyText.
    bool SendToPieces(OrvalithNetworkConnector::IPayloadPieces& reader,
                      std::uint32_t timeoutMs = 0);
    // Parses `text` into the reply, as Send would have (null when it is not a JSON object).
    void AdoptReplyText(const std::string& text);
    // True once a Send handed the command to the connector (whatever came of it).
    bool Transmitted() const { return transmitted_; }
    // Sends without waiting for a reply (true once written).
    bool SendWithoutReply(std::uint32_t timeoutMs = 0);

    // The captured reply, or null.
    PyObject* Reply() const { return reply_.get(); }

  private:
    bool Ready() const { return !PyErr_Occurred() && envelope_; }
    void SetItem(PyObject* dict, const char* key, PyObject* value);

    Target target_;
    std::string messageId_;
    GenericResponseHandler handler_;
    OwnedPyObject envelope_;
    OwnedPyObject param_;
    OwnedPyObject data_;
    OwnedPyObject third_;
    OwnedPyObject reply_;
    std::vector<RawJson> raw_;
    bool transmitted_ = false;
    bool textReceived_ = false;
};

// The reply rule of commands whose failure the application reports: no Param gives
// SystemError "GetParam on Response failed"; Success False gives `exceptionType` with the
// ErrorMessage text, or "Orvalith returns unspecified error. \n" without one. True when the
// reply reports no failure (Success True, missing or any other value).
bool CheckApplicationResult(PyObject* reply, PyObject* exceptionType);

// Raises SystemError `message` for a reply the command cannot use, and returns null. When the
// application reported why the command failed (Success false), that report is attached as the
// cause (a RuntimeError with its ErrorMessage), so that the traceback shows it.
PyObject* RaiseUnreadableReply(PyObject* reply, const char* message);

// Writes "Warning: <text> \n" to sys.stdout when `param` holds a WarningMessage.
void PrintWarningMessage(PyObject* param);

}  // namespace raduviroda
