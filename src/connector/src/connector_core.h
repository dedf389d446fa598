// The connector's shared state and its work: the server and its accepting, the connections by
// peer, the handlers by name, the sends that wait for replies, and the threads (I/O, handlers,
// watchdog). OrvalithNetworkConnector is its public face; each Connection calls back into it.
// `mutex` guards the tables; no other lock of the connector is taken while it is held, except a
// connection's state lock (IsClosed) and a wait's own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "frame.h"
#include "log.h"
#include "orvalith/OrvalithNetworkConnector.h"

namespace orvalith {

// The outcome of one synchronous send, shared by the waiting caller, the write completion and
// the reply delivery.
struct SyncWait {
    enum class Reply { Waiting, Delivering, Delivered, Failed };

    std::mutex mutex;
    std::condition_variable changed;
    bool writeDone = false;
    bool writeOk = false;
    Reply reply = Reply::Waiting;
    // Delivering in pieces (TakePieceTarget): that may be given up midway (AbandonPieces).
    bool inPieces = false;
};

struct PendingReply {
    std::shared_ptr<SyncWait> wait;
    OrvalithNetworkConnector::INetworkCommandHandler* handler;
    const Connection* connection;
};

// The handler of a waiting send that takes its reply's payload in pieces, with its wait
// (marked Delivering until the connection ends the delivery).
struct PieceTarget {
    OrvalithNetworkConnector::IPayloadPieces* handler = nullptr;
    std::shared_ptr<SyncWait> wait;
};

struct HandlerEntry {
    OrvalithNetworkConnector::INetworkCommandHandler* handler = nullptr;
    std::string from;  // "address:port" of the dialled server it must come from; empty: any
};

class ConnectorCore : public std::enable_shared_from_this<ConnectorCore> {
  public:
    ConnectorCore(OrvalithNetworkConnector& owner, const std::string& logPath,
                  const ConnectorOptions& options);
    ~ConnectorCore();

    void Start();
    void Shutdown();

    bool StartServer(const char* address, unsigned port);
    bool StopServer();

    // The connection kept for `address`:`port`, dialled (and its handshake done) when there is
    // none; null, with `status` saying why when given, when none could be opened.
    std::shared_ptr<Connection> GetOrDial(const std::string& address, unsigned port,
                                          Clock::time_point deadline, SendStatus* status = nullptr);
    void Dispatch(const std::shared_ptr<Connection>& connection, std::shared_ptr<frame::Body> body,
                  std::size_t nameLength);
    // The waiting send whose reply is named `name` on `connection`, when its handler takes the
    // payload in pieces: it is taken from the pending table like a reply being dispatched.
    // No handler when there is none (the payload is then kept whole and dispatched).
    PieceTarget TakePieceTarget(const Connection& connection, const std::string& name);
    // Ends a delivery begun by TakePieceTarget: the waiting send returns with the reply, or
    // with a failure when it was cut short.
    void EndPieces(const std::shared_ptr<SyncWait>& wait, bool complete);
    // A synchronous send's turn at reading its reply on its own thread (Connection::ReadHere),
    // until the reply came, the wait failed, or `until`; Busy once the connector stops.
    Connection::ReadTurn ReadReply(Connection& connection, SyncWait& wait, Clock::time_point until);
    // The user's secret, read afresh for each handshake (so that a replaced file counts at
    // once); nullopt, logged, when there is none to be had.
    // `error`, when given, receives the reason.
    std::optional<std::string> Secret(const std::string& purpose, std::string* error = nullptr);
    void ConnectionEnded(const std::shared_ptr<Connection>& connection, const std::string& why);
    // An accepted connection has shown it knows the secret (a valid ticket, or the whole
    // handshake): no newer connection takes its place from now on.
    void Vouched(const Connection& connection);

    OrvalithNetworkConnector& owner;
    Log log;
    const ConnectorOptions options;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> ioThreads;
    std::unique_ptr<asio::thread_pool> handlerPool;

    std::mutex mutex;  // guards everything below
    bool stopping = false;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::string serverAddress;
    int serverPort = 0;
    std::map<std::string, std::shared_ptr<Connection>> dialled;
    std::set<std::shared_ptr<Connection>> accepted;
    // The accepted connections that have not shown the secret yet, oldest first (by the order
    // of accepting): the ones a new connection may take the place of.
    std::map<std::uint64_t, std::shared_ptr<Connection>> unproven;
    std::uint64_t acceptedCount = 0;
    std::map<std::string, HandlerEntry> handlers;
    std::map<std::string, PendingReply> pending;
    std::vector<OrvalithNetworkConnector::IListener*> listeners;
    std::size_t waitingMessages = 0;  // posted to persistent handlers, not yet run
    std::uint64_t waitingBytes = 0;
    // Callers inside ReadReply: they may be running a reply handler, and Shutdown waits for
    // them as it joins its own threads.
    std::size_t callerReaders = 0;
    std::condition_variable callerReadersGone;  // with `mutex`

  private:
    void Accept();
    void AcceptFailed(const boost::system::error_code& error);
    // Makes room for a connection just accepted, within the bounds on connections (or, with
    // `mustMakeRoom`, because it took the last descriptor); false when it must be refused.
    bool Admit(bool mustMakeRoom);
    void Watch();

    // A descriptor held in reserve (POSIX): when the process runs out, it is let go so that
    // accept can still take a connection, and make room by closing an unproven one, or close
    // the new one at once, instead of leaving it to wait unanswered in the backlog.
    void Reserve();
    bool HaveReserve() const;
#if !defined(_WIN32)
    int reserve = -1;
#endif

    // One thread of the connector's own watches the deadlines of every connection and the
    // accept back-off (a waitable timer of Asio would start a thread on Windows that lives as
    // long as the I/O context, past Shutdown). It wakes every kWatchTick.
    std::thread watchdog;
    std::condition_variable watchdogWake;  // with `mutex`
    static constexpr std::chrono::milliseconds kWatchTick{100};

    // Accept errors (out of descriptors, say) back off instead of spinning: the next accept
    // waits, from 10 ms doubling up to 1 s, and the log gets one line per streak and then one
    // every 10 s.
    Clock::time_point acceptRetryAt{};  // none when zero
    std::chrono::milliseconds acceptDelay{0};
    std::uint64_t acceptFailures = 0;
    Clock::time_point acceptLogged{};
};

}  // namespace orvalith
