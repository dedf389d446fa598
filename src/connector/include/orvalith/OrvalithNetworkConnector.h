// OrvalithNetworkConnector: the TCP command transport between Orvalith peers.
//
// Every peer runs a server; any peer may dial another peer's server. A connection starts with
// a handshake in which both sides prove they know the user's secret, then carries framed,
// named messages in both directions (docs/maintainers/protocol.md, docs/maintainers/security.md).
// The connector keeps one outgoing connection per remote server, dispatches each received message
// by its name to a one-shot reply handler of a waiting synchronous send or to a persistent handler,
// and tells its listeners when a connection it dialled ends.
//
// Threads: I/O runs on threads of the connector's own; one-shot reply handlers run there too,
// or (POSIX) on the thread of a synchronous send that waits on the same connection: while no
// other thread reads that connection, the waiting thread reads it itself and so delivers the
// replies it finds there. One more thread watches the connections' deadlines (handshake,
// stalled frames). Persistent handlers and listener notices run on a separate pool of
// connector threads, never on a caller's, so a persistent handler may itself make synchronous
// sends.
#pragma once

#ifdef _WIN32
// windows.h makes SendMessage a macro for SendMessageA/W, which would rename our member in
// every file that sees it. Include it here, before anyone else can, and take the macro back:
// its include guard keeps later inclusions from defining it again.
#include <winsock2.h>
// (winsock2.h must come before windows.h)
#include <windows.h>
#undef SendMessage
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvalith {

class ConnectorCore;
class Connection;

// Where a received message came from: the connection that carried it (replies go back on
// it) and the endpoint that peer announced in its hello ("address:port", or empty).
struct MessageOrigin {
    std::weak_ptr<Connection> connection;
    std::string announcedEndpoint;
    std::string remoteEndpoint;  // the socket's remote address:port, for logs
};

struct ConnectorOptions {
    // Frames whose payload is larger are refused: the connection is logged and closed.
    std::uint64_t maxPayloadBytes = std::uint64_t{1} << 30;
    // Threads that read and write sockets (and run the one-shot reply handlers that no waiting
    // caller ran).
    unsigned ioThreads = 2;
    // Threads that run persistent handlers and listener notices.
    unsigned handlerThreads = 2;
    // The log file's cap: beyond it the file becomes "<log>.1" (one old file is kept) and a new
    // one starts. Events that come in floods are summarised once a second (log.h), so the two
    // files hold far more than the last hour of everything else.
    std::uint64_t maxLogBytes = std::uint64_t{4} << 20;
    // Accepted connections that have not shown they know the secret (no valid ticket in their
    // hello, handshake not finished): when this many are open, a new connection takes the
    // place of the oldest of them. Holding connections open without the secret thus keeps
    // nobody out.
    std::size_t maxUnauthenticatedConnections = 64;
    // Accepted connections in all, well under the usual limit of 1,024 descriptors: a new
    // connection beyond it takes the place of the oldest unauthenticated one, or, when every
    // one has shown the secret, is refused (closed at once, logged).
    std::size_t maxConnections = 512;
    // The file that holds the user's secret, which every connection proves it knows; empty:
    // the file named by RADUVIRODA_SECRET_FILE, else the user's own (docs/maintainers/security.md).
    std::string secretPath;
    // A connection must finish its handshake within this time, or it is closed.
    std::uint32_t handshakeTimeoutMs = 10000;
    // A frame begun but not finished that gets no further byte for this long closes its
    // connection. Between frames a connection may be idle as long as it likes.
    std::uint32_t stallTimeoutMs = 30000;
    // Bytes of replies and messages (not the payloads of synchronous sends, which stay the
    // caller's) that may wait on one connection behind the frame being written; one of any
    // size may always wait. A peer that lets more pile up does not read, and its connection
    // is closed.
    std::uint64_t maxQueuedBytes = std::uint64_t{16} << 20;
    // Received messages waiting for their persistent handlers (in all): beyond either limit a
    // message is dropped, with a line in the log. A single message of any size is taken when
    // none waits.
    std::size_t maxPendingMessages = 1000;
    std::uint64_t maxPendingBytes = std::uint64_t{64} << 20;
};

// Why a synchronous send returned false, for a caller that tells its user.
enum class SendFailure {
    None,
    Invalid,         // the arguments could not be sent (no type, no reply name, ...)
    Unreachable,     // the server could not be dialled: nothing listens there, no route, ...
    NoSecret,        // this side has no secret it may use (missing, unsafe or malformed file)
    Authentication,  // the handshake failed: the two sides do not share the secret
    Handshake,       // the server accepted but did not finish the handshake in time
    ConnectionLost,  // the connection ended before the frame was written or the reply came
    TimedOut,        // no reply within the time-out
    Interrupted,     // the interrupt check asked to stop waiting
    Stopped,         // the connector is shutting down
};

struct SendStatus {
    SendFailure failure = SendFailure::None;
    // What happened, for a person ("the server closed the connection during the handshake").
    std::string detail;
    // The secret file this side used, or would have used (NoSecret, Authentication).
    std::string secretPath;
};

class OrvalithNetworkConnector {
  public:
    class IListener {
      public:
        // A connection that this connector accepted or dialled was opened.
        virtual void OnConnectionOpened(const char* address, unsigned port) {
            (void)address, (void)port;
        }
        // A connection this connector dialled ended (EOF, reset, error, protocol violation).
        // Fires once per connection, with the address text and port that were dialled.
        virtual void OnConnectionClosed(const char* address, unsigned port) = 0;
        virtual ~IListener() = default;
    };

    class INetworkCommandHandler {
      public:
        // `payload` is the NUL-terminated JSON text of the message named `name`. Returns true
        // when the message was handled.
        virtual bool HandleCommand(OrvalithNetworkConnector& connector, const MessageOrigin& origin,
                                   const char* name, const char* payload) = 0;
        virtual ~INetworkCommandHandler() = default;
    };

    // A one-shot reply handler that may take the payload in pieces as it is read, instead of
    // whole once it has all arrived: a large reply can then be read while it arrives, and is
    // never held whole. The connector asks for memory (PieceBuffer), reads into it and says how
    // much arrived (PieceRead), in order, on its I/O threads; it never waits for the handler.
    // A reply with an empty payload still comes through HandleCommand, as does every message
    // to a handler that is not one of these.
    //
    // NUL bytes are handed on as SUB (0x1a), as in a whole payload. A payload that ends before
    // it is complete (connection closed, stalled past the time-out, connector shut down) ends
    // with PayloadCut and the send returns false, as it does when no reply came; no piece is
    // being read into the handler's memory once PieceRead(last) or PayloadCut was called.
    class IPayloadPieces : public INetworkCommandHandler {
      public:
        // Memory for the next bytes of the payload, `capacity` bytes of it (at least 1).
        // Null when the handler has none free now: the connection then reads nothing more
        // (from that peer: its socket buffers fill and it stops sending) until `resume` is
        // called, from any thread, once. Its stall time-out does not run meanwhile.
        virtual char* PieceBuffer(std::size_t& capacity, const std::function<void()>& resume) = 0;
        // `count` bytes (at least 1) arrived at the last buffer; `last`: the payload is complete.
        virtual void PieceRead(std::size_t count, bool last) = 0;
        // The payload will not be completed; no more calls follow.
        virtual void PayloadCut() = 0;
    };

    // Polled while a synchronous send waits (every few tens of milliseconds); returning true
    // abandons the wait and the send returns false.
    using InterruptCheck = std::function<bool()>;

    // `logPath` names the log file (appended to); an empty path or one that cannot be opened
    // means no log. The connector works the same either way.
    explicit OrvalithNetworkConnector(const std::string& logPath,
                                      ConnectorOptions options = ConnectorOptions{});
    virtual ~OrvalithNetworkConnector();

    OrvalithNetworkConnector(const OrvalithNetworkConnector&) = delete;
    OrvalithNetworkConnector& operator=(const OrvalithNetworkConnector&) = delete;

    // Listens on `address`:`port` (port 0: chosen by the system). True when listening.
    bool StartServer(const char* address, unsigned port);
    // Closes the listener; open connections stay.
    bool StopServer();
    // Closes every connection, fails every waiting send, and joins all connector threads.
    // No handler or listener runs after it returned. Called by the destructor; idempotent.
    void Shutdown();

    int GetServerPort() const;
    const char* GetServerAddress() const;

    bool RegisterNetworkListener(IListener* listener);
    bool UnregisterNetworkListener(IListener* listener);

    // Calls `handler` for every received message named `name`, on a handler thread. The
    // handler must outlive the connector or be unregistered. A second registration of the same
    // name replaces the first.
    bool RegisterNetworkCommandHandler(const char* name, INetworkCommandHandler* handler);
    // The same, for messages that arrive on the connection this connector dialled to the
    // server at `address`:`port` only (callbacks announced in a reply from that server); the
    // same name from any other connection is logged and dropped.
    bool RegisterNetworkCommandHandlerFrom(const char* name, INetworkCommandHandler* handler,
                                           const char* address, unsigned port);
    bool UnregisterNetworkCommandHandler(const char* name);

    // Sends `text` (length bytes, not copied) as a message named `type` to the server at
    // `address`:`port`, over the connection kept for it (dialled on first use).
    // With a handler: registers it for `replyName` before writing (the reply is taken from
    // that connection only), waits until it ran for the reply, and returns true then; false on
    // time-out, when the connection fails or ends first, or when `interrupted` says so.
    // Without a handler: true once the frame is written. `status`, when given, says why a
    // send returned false.
    bool SendCommandSync(const char* address, unsigned port, const char* type, const char* text,
                         std::size_t length, INetworkCommandHandler* handler, const char* replyName,
                         std::uint32_t timeoutMs, const InterruptCheck& interrupted = {},
                         SendStatus* status = nullptr);

    // The same, with the payload in up to three pieces sent one after the other as one
    // payload (the text of a large value kept apart from the command around it, say).
    bool SendCommandSyncParts(const char* address, unsigned port, const char* type,
                              const std::array<std::string_view, 3>& parts,
                              INetworkCommandHandler* handler, const char* replyName,
                              std::uint32_t timeoutMs, const InterruptCheck& interrupted = {},
                              SendStatus* status = nullptr);

    // Queues a message on the connection a received message came from (a reply). False when
    // that connection is gone.
    bool SendReply(const MessageOrigin& origin, const std::string& name, std::string payload);

    // Closes the connection a received message came from. False when it is already gone.
    bool CloseConnection(const MessageOrigin& origin);

    // Queues a message to the server at `address`:`port` over the connection kept for it
    // (dialled on first use; the dial waits at most `connectTimeoutMs`). False when it cannot
    // be dialled.
    bool SendMessage(const char* address, unsigned port, const std::string& name,
                     std::string payload, std::uint32_t connectTimeoutMs = 5000);

  private:
    std::shared_ptr<ConnectorCore> core_;
};

// The user's secret file, for tools that check or replace it (`raduviroda doctor` and
// `raduviroda secret --rotate`); where it lives and its rules are in docs/maintainers/security.md.
namespace secret {

// What a look at the secret file found. Every finding but Usable and Missing is one the
// handshake refuses as well, except OpenToOthers on Windows: there the handshake takes a file
// whatever its access list, and only the look reports it.
enum class Finding {
    Usable,        // a key of at least 32 bytes
    NoLocation,    // the platform names no folder for it (no home folder)
    Missing,       // no file there
    CannotOpen,    // there, but this user may not open it
    NotRegular,    // a folder, a device, a FIFO...
    OtherOwner,    // POSIX: the file belongs to another user
    OpenToOthers,  // POSIX: group or others have some access; Windows: others may read it
    TooLarge,      // longer than any secret file
    NotAKey,       // not at least 32 bytes as hexadecimal text
};

struct Inspection {
    std::string path;
    // What chose the file: "RADUVIRODA_SECRET_FILE", "the caller", or empty for the user's own
    // file, the only one ever created (on first use).
    std::string namedBy;
    Finding finding = Finding::NoLocation;
    // The sentence the handshake logs for this finding; empty when Usable, and when Missing
    // for the user's own file (not a fault: the first peer that needs it creates it).
    std::string problem;
    std::size_t keyBytes = 0;
};

// Looks at the secret file that LoadSecret would read (`override`, else the variable, else
// the user's own), without creating it.
Inspection InspectSecret(const std::string& override);

// Writes a new random key into the secret file in use, replacing the old one in one step,
// with the protections of a first secret (POSIX: mode 0600, the user's own folders 0700;
// Windows: an access list that names the user alone). A file named by the caller or the
// variable must be in a folder that exists. The path written, or empty with `error` set.
// Peers read the file afresh for each handshake, so new connections use the new key at once.
std::string RenewSecret(const std::string& override, std::string* error);

}  // namespace secret

}  // namespace orvalith

using OrvalithNetworkConnector = orvalith::OrvalithNetworkConnector;
