/*
 * Runs the connector's I/O threads, its handler pool and a watchdog thread, and keeps the tables
 * of dialled and accepted connections and of replies awaited by name. It routes each incoming
 * message either to the waiting send that expects it or to a registered handler. A synchronous
 * send first gets a connection (GetOrDial dials one or reuses it) and registers its reply name in
 * `pending` before queueing its frame. It then waits in slices, reading on its own thread when it
 * may (ReadReply) or waiting to be woken. Connections call back through Dispatch, TakePieceTarget,
 * EndPieces and ConnectionEnded, and the public OrvalithNetworkConnector methods are thin wrappers
 * that call the core or take its mutex.
 */
#include "orvalith/OrvalithNetworkConnector.h"

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connection.h"
#include "connector_core.h"
#include "frame.h"
#include "handshake.h"
#include "log.h"
#include "secret.h"

namespace orvalith {

// The work guard keeps io.run() from returning while no socket work exists, so I/O threads started
// before any connection stay up until Shutdown resets it.
ConnectorCore::ConnectorCore(OrvalithNetworkConnector& owner, const std::string& logPath,
                             const ConnectorOptions& options)
    : owner(owner),
      log(logPath, options.maxLogBytes),
      options(options),
      work(asio::make_work_guard(io)) {}

// Shutdown returns at once when it already ran, so the public object's destructor and this one may
// both call it.
ConnectorCore::~ConnectorCore() {
    Shutdown();
}

void ConnectorCore::Start() {
    // At least one I/O thread and one handler thread run, even when the options ask for zero.
    const unsigned ioCount = std::max(1u, options.ioThreads);
    for (unsigned i = 0; i < ioCount; ++i) {
        ioThreads.emplace_back([this] {
            for (;;) {
                // An exception thrown out of a completion handler is logged and the thread
                // re-enters run(). The thread only returns when run() itself returns, which the
                // work guard holds off until Shutdown.
                try {
                    io.run();
                    return;
                } catch (const std::exception& e) {
                    log.Error(std::string("I/O thread: ") + e.what());
                }
            }
        });
    }
    handlerPool = std::make_unique<asio::thread_pool>(std::max(1u, options.handlerThreads));
    watchdog = std::thread([this] { Watch(); });
    log.Info("connector started");
}

// The order matters: mark stopping and take copies of the tables, fail every pending wait, stop
// the watchdog, close the connections, wait for caller readers, and only then let the I/O threads
// end. The closes run on the strands, so `work` must outlive them.
void ConnectorCore::Shutdown() {
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::shared_ptr<SyncWait>> waits;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first call does the work; a later one returns at once without joining anything.
        if (stopping) return;
        stopping = true;
        if (acceptor) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
        // Clearing the retry time keeps the watchdog from calling Accept on the closed acceptor.
        acceptRetryAt = {};
        for (auto& entry : dialled) connections.push_back(entry.second);
        connections.insert(connections.end(), accepted.begin(), accepted.end());
        for (auto& entry : pending) waits.push_back(entry.second.wait);
        // Taken out of `pending`, these replies can no longer be claimed by Dispatch or
        // TakePieceTarget, so a late reply is dropped.
        pending.clear();
    }
    for (auto& wait : waits) {
        {
            std::lock_guard<std::mutex> lock(wait->mutex);
            // Only a wait still Waiting is failed; one whose reply is Delivering keeps that state,
            // so its handler's run ends as Delivered.
            if (wait->reply == SyncWait::Reply::Waiting) wait->reply = SyncWait::Reply::Failed;
        }
        wait->changed.notify_all();
    }
    watchdogWake.notify_all();
    // The watchdog checks `stopping` after each wake and leaves its loop.
    if (watchdog.joinable()) watchdog.join();
    for (auto& connection : connections) connection->Close("connector shut down");
    connections.clear();
    {
        // The closes wake callers that wait on their sockets; one that is running a reply
        // handler finishes it first. The I/O threads must still run for the closes.
        std::unique_lock<std::mutex> lock(mutex);
        // callerReaders counts threads inside ReadReply. ReadReply admits none once `stopping` is
        // set, so this count can only fall.
        callerReadersGone.wait(lock, [this] { return callerReaders == 0; });
    }
    // With the guard gone, io.run() returns once the closes and the other queued completions have
    // run.
    work.reset();
    for (auto& thread : ioThreads) {
        if (thread.joinable()) thread.join();
    }
    ioThreads.clear();
    // Waits for the reply and message handlers already posted to the pool.
    if (handlerPool) handlerPool->join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        dialled.clear();
        accepted.clear();
        // `unproven` holds shared_ptrs too; clearing it here releases the last references the core
        // kept.
        unproven.clear();
        acceptor.reset();
#if !defined(_WIN32)
        // The spare descriptor is given back last; Reserve no longer reopens it because `stopping`
        // is set.
        if (reserve >= 0) ::close(reserve);
        reserve = -1;
#endif
    }
    log.Info("connector stopped");
}

// Fails while stopping or while already listening. An address that make_address cannot parse
// throws, and that is caught and logged below.
bool ConnectorCore::StartServer(const char* address, unsigned port) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || acceptor) return false;
    try {
        auto listener = std::make_unique<tcp::acceptor>(io);
        const tcp::endpoint endpoint(asio::ip::make_address(address),
                                     static_cast<unsigned short>(port));
        listener->open(endpoint.protocol());
        // Lets the port be bound again while old connections on it linger in TIME_WAIT.
        listener->set_option(tcp::acceptor::reuse_address(true));
        listener->bind(endpoint);
        listener->listen();
        serverAddress = address;
        // Asked for port 0, the system picks a free port; this reads it back, so GetServerPort and
        // the hello of later dials carry the real one.
        serverPort = listener->local_endpoint().port();
        acceptor = std::move(listener);
    } catch (const std::exception& e) {
        log.Error(std::string("cannot listen on ") + Endpoint(address, port) + ": " + e.what());
        return false;
    }
    log.Info("listening on " + Endpoint(serverAddress, serverPort));
    // The spare descriptor is opened before the first accept, so an accept at the process's limit
    // still has one to give back.
    Reserve();
    // Accept needs `mutex`, which the lock_guard above still holds.
    Accept();
    return true;
}

// Only the listener is closed; connections already accepted stay open. The pending accept
// completes with operation_aborted and its handler returns without starting another.
bool ConnectorCore::StopServer() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!acceptor) return false;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
    acceptRetryAt = {};
    log.Info("server stopped");
    return true;
}

// Caller holds `mutex`.
void ConnectorCore::Accept() {
    // A fresh, not-dialled Connection per accept; its socket is the one the accept fills, and it
    // has no address of its own.
    auto connection = std::make_shared<Connection>(*this, false, std::string(), 0);
    acceptor->async_accept(connection->Socket(), [this,
                                                  connection](boost::system::error_code error) {
        std::lock_guard<std::mutex> lock(mutex);
        // An aborted accept, a stopping core or a removed acceptor ends the accept loop: no
        // further Accept is posted.
        if (error == asio::error::operation_aborted || stopping || !acceptor) return;
        // AcceptFailed either retries at once with the spare descriptor or leaves the retry to the
        // watchdog; no Accept is posted here.
        if (error) return AcceptFailed(error);
        // The first success after failures resets the back-off, so the next failure waits 10 ms
        // again.
        if (acceptFailures > 0) {
            log.Info("accepting again after " + std::to_string(acceptFailures) + " failed accepts");
            acceptFailures = 0;
            acceptDelay = std::chrono::milliseconds(0);
        }
        // Without the reserve back, this connection took the process's last descriptor.
        Reserve();
        // When Reserve could not reopen the spare, the process has no descriptor left, and Admit
        // must make room or refuse.
        const bool atLimit = !HaveReserve();
        const std::string remote = RemoteOf(connection->Socket());
        // A refused connection's socket is closed at once, which frees its descriptor for the
        // reserve before accepting goes on.
        if (!Admit(atLimit)) {
            log.Repeated(Log::Level::Warn,
                         atLimit ? "refused # connections: out of descriptors"
                                 : "refused # connections: as many as allowed are open, "
                                   "all authenticated",
                         "refused the connection from " + remote + ": " +
                             (atLimit ? std::string("out of descriptors")
                                      : std::to_string(accepted.size()) +
                                            " connections are open, all authenticated"));
            boost::system::error_code ignored;
            connection->Socket().close(ignored);
            Reserve();
            Accept();
            return;
        }
        boost::system::error_code ignored;
        connection->Socket().set_option(tcp::no_delay(true), ignored);
        // The accepting side marks the connection open now, before its handshake; it stays in
        // `unproven` until Vouched removes it.
        connection->SetState(Connection::State::Open);
        // Sequence numbers rise under `mutex`, so in `unproven`, keyed by sequence, a smaller key
        // is an older connection.
        connection->sequence = ++acceptedCount;
        accepted.insert(connection);
        unproven.emplace(connection->sequence, connection);
        // Logged before Start(): from then on the connection's strand writes the fields
        // that Describe() reads.
        log.Repeated(Log::Level::Info, "accepted # connections",
                     "accepted connection from " + remote);
        // Start comes last: from here on the strand owns the fields Describe reads.
        connection->Start();
        Accept();
    });
}

// Caller holds `mutex`.
bool ConnectorCore::Admit(bool mustMakeRoom) {
    // Example: maxConnections 100 and 100 accepted makes `full` true. If `unproven` holds
    // sequences 7 and 9, connection 7 is closed and the newcomer admitted; if every one of the 100
    // has authenticated, `unproven` is empty and the newcomer is refused.
    const bool full = mustMakeRoom || accepted.size() >= options.maxConnections ||
                      unproven.size() >= options.maxUnauthenticatedConnections;
    if (!full) return true;
    if (unproven.empty()) return false;
    // The oldest connection that has not shown the secret makes room: whoever holds
    // connections open without it only ever pushes out its own.
    const auto oldest = unproven.begin();
    const std::shared_ptr<Connection> victim = oldest->second;
    unproven.erase(oldest);
    // The victim leaves both tables before Close, so the count drops now; ConnectionEnded's later
    // erase finds nothing left to remove.
    accepted.erase(victim);
    victim->Close(mustMakeRoom ? "out of descriptors: made room for a newer connection"
                               : "made room for a newer connection before it had authenticated");
    return true;
}

// Caller holds `mutex`.
void ConnectorCore::Reserve() {
#if !defined(_WIN32)
    // O_CLOEXEC keeps the spare out of child processes. Nothing is reopened while stopping, so
    // Shutdown's close of the spare stands.
    if (reserve < 0 && !stopping) reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
}

// Caller holds `mutex`. Windows has no limit of descriptors that accept could meet.
bool ConnectorCore::HaveReserve() const {
#if !defined(_WIN32)
    return reserve >= 0;
#else
    return true;
#endif
}

// Called once an accepted connection has passed its handshake, this removes it from the candidates
// Admit may evict. Erasing a sequence that is not there does nothing.
void ConnectorCore::Vouched(const Connection& connection) {
    std::lock_guard<std::mutex> lock(mutex);
    unproven.erase(connection.sequence);
}

// Caller holds `mutex`.
void ConnectorCore::AcceptFailed(const boost::system::error_code& error) {
#if !defined(_WIN32)
    // Out of descriptors: the reserve lets the next accept take one.
    if ((error == asio::error::no_descriptors ||
         error == boost::system::errc::too_many_files_open_in_system) &&
        reserve >= 0) {
        ::close(reserve);
        // With the spare closed, the accept posted next takes the freed descriptor. Its handler
        // then finds no reserve, so Admit evicts an unproven connection or refuses the new one,
        // either of which frees a descriptor again.
        reserve = -1;
        Accept();
        return;
    }
#endif
    ++acceptFailures;
    // The back-off starts at 0 and doubles within 10 to 1000 ms: 10, 20, 40, 80, 160, 320, 640,
    // then 1000 for every failure after that.
    acceptDelay = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(1000),
        std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10), acceptDelay * 2));
    const auto now = Clock::now();
    // The first failure is logged; later ones at most once per 10 s, each with the running count.
    if (acceptFailures == 1 || now - acceptLogged >= std::chrono::seconds(10)) {
        acceptLogged = now;
        log.Warn("accept failed (" + std::to_string(acceptFailures) +
                 (acceptFailures == 1 ? " time" : " times in a row") + "): " + error.message() +
                 "; next try in " + std::to_string(acceptDelay.count()) + " ms");
    }
    // The retry runs on the watchdog; the notify lets it shorten a wait it already began.
    acceptRetryAt = now + acceptDelay;
    watchdogWake.notify_all();
}

// Holds `mutex` except while it expires connections and flushes the log, and sleeps until the next
// tick or the accept retry time, whichever is sooner.
void ConnectorCore::Watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        // The back-off is the shortest wait there is; otherwise a tick will do.
        auto wake = Clock::now() + kWatchTick;
        if (acceptRetryAt != Clock::time_point{}) wake = std::min(wake, acceptRetryAt);
        watchdogWake.wait_until(lock, wake);
        if (stopping) break;
        const auto now = Clock::now();
        if (acceptRetryAt != Clock::time_point{} && now >= acceptRetryAt) {
            acceptRetryAt = {};
            // Accept runs here under `mutex`, as it requires; a server stopped meanwhile leaves no
            // acceptor and nothing happens.
            if (acceptor) Accept();
        }
        std::vector<std::shared_ptr<Connection>> overdue;
        for (auto& entry : dialled) {
            if (entry.second->Overdue(now)) overdue.push_back(entry.second);
        }
        for (auto& connection : accepted) {
            if (connection->Overdue(now)) overdue.push_back(connection);
        }
        // Overdue connections are collected under the lock and expired after it is released; the
        // shared_ptrs keep them alive even when the tables change meanwhile.
        lock.unlock();
        for (auto& connection : overdue) connection->Expire();
        overdue.clear();
        log.Flush();
        lock.lock();
    }
}

// Returns an open connection to address:port or null, with `status` filled when given. The caller
// that inserts the new entry dials it on its own thread; concurrent callers for the same key find
// the entry and wait in WaitOpen.
std::shared_ptr<Connection> ConnectorCore::GetOrDial(const std::string& address, unsigned port,
                                                     Clock::time_point deadline,
                                                     SendStatus* status) {
    // `status` may be null; the lambda's nullptr converts to the empty shared_ptr the function
    // returns.
    const auto fail = [status](SendFailure failure, std::string detail) {
        if (status != nullptr) {
            status->failure = failure;
            status->detail = std::move(detail);
        }
        return nullptr;
    };
    const std::string key = Endpoint(address, port);
    // Why a dialled connection did not open, as its user would want to hear it.
    const auto notOpened = [&](Connection& failed) {
        const std::string reason = failed.EndReason();
        // A reason starting with kAuthenticationFailed becomes an Authentication failure whose
        // detail is the reason with that prefix cut off.
        if (reason.rfind(kAuthenticationFailed, 0) == 0) {
            return fail(SendFailure::Authentication,
                        "this side refused the server at " + key + ": " +
                            reason.substr(std::char_traits<char>::length(kAuthenticationFailed)));
        }
        // "no handshake" is the reason set below when the handshake ran past its limit; an empty
        // reason is treated the same way.
        if (reason.empty() || reason == "no handshake" ||
            reason.rfind("handshake not finished", 0) == 0) {
            return fail(SendFailure::Handshake, "the server at " + key +
                                                    " accepted the connection but did not "
                                                    "finish the handshake in time");
        }
        // A connection that never opened was ended by the other side during the handshake.
        if (!failed.wasOpen) {
            // A server of ours that does not take the proof closes the connection at once,
            // without a word: nothing more specific can be known from this side.
            return fail(SendFailure::Authentication,
                        "the server at " + key + " ended the connection during the handshake (" +
                            reason + "): it did not accept this side's proof of the secret");
        }
        return fail(SendFailure::ConnectionLost, "the connection to " + key + " ended: " + reason);
    };
    std::shared_ptr<Connection> connection;
    bool mustDial = false;
    std::string hello;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return fail(SendFailure::Stopped, "the connector is shutting down");
        auto found = dialled.find(key);
        // A connection that ended but whose end is still being processed is replaced.
        if (found != dialled.end() && found->second->IsClosed()) {
            dialled.erase(found);
            found = dialled.end();
        }
        if (found != dialled.end()) {
            connection = found->second;
        } else {
            connection = std::make_shared<Connection>(*this, true, address, port);
            dialled.emplace(key, connection);
            mustDial = true;
            // A side that listens tells the server its own "address:port" in the hello; one that
            // does not sends an empty text.
            if (acceptor) hello = Endpoint(serverAddress, serverPort);
        }
    }
    if (!mustDial) {
        // Another caller dials, or has dialled, this connection; this one only waits for it up to
        // the deadline.
        if (connection->WaitOpen(deadline)) return connection;
        if (!connection->IsClosed()) {
            return fail(SendFailure::TimedOut,
                        "the connection to " + key + " did not open in time");
        }
        return notOpened(*connection);
    }

    bool opened = false;
    // Without the secret no server of ours would talk to us (Secret() logged why).
    std::string secretError;
    // The secret is loaded for each dial; without it no connect is attempted.
    const auto secret = Secret("to dial " + key, &secretError);
    if (!secret) {
        fail(SendFailure::NoSecret, secretError);
    } else
        try {
            tcp::resolver resolver(io);
            // The resolve is synchronous and runs on the calling thread.
            const auto endpoints = resolver.resolve(address, std::to_string(port));
            auto result = std::make_shared<std::promise<boost::system::error_code>>();
            auto outcome = result->get_future();
            asio::async_connect(connection->Socket(), endpoints,
                                [result](boost::system::error_code error, const tcp::endpoint&) {
                                    result->set_value(error);
                                });
            // On a timeout, Close ends the connect. outcome.wait() then lets the completion run
            // before the socket is given up.
            if (outcome.wait_until(deadline) != std::future_status::ready) {
                connection->Close("connect timed out");
                outcome.wait();
                log.Warn("dialling " + key + " timed out");
                fail(SendFailure::Unreachable, "dialling " + key + " timed out");
            } else if (const auto error = outcome.get()) {
                log.Warn("dialling " + key + " failed: " + error.message());
                fail(SendFailure::Unreachable, "dialling " + key + " failed: " + error.message());
            } else {
                opened = true;
            }
        } catch (const std::exception& e) {
            log.Warn("dialling " + key + " failed: " + e.what());
            fail(SendFailure::Unreachable, "dialling " + key + " failed: " + e.what());
        }

    // A failed dial removes its own entry only if it is still this connection, then marks it
    // Closed, which wakes callers in WaitOpen; such a connection is never started.
    if (!opened) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = dialled.find(key);
            if (found != dialled.end() && found->second == connection) dialled.erase(found);
        }
        connection->SetState(Connection::State::Closed);
        return nullptr;
    }
    boost::system::error_code ignored;
    connection->Socket().set_option(tcp::no_delay(true), ignored);
    log.Info(connection->Describe() + ": connected");
    // The hello goes first: it is queued before any other frame can be. The connection counts
    // as open (and takes messages) once the server has proved itself and our proof is queued.
    const std::string nonce = handshake::NewNonce();
    // The ticket lets a server flooded by peers without the secret tell us from them.
    const std::string helloPayload = handshake::HelloPayload(*secret, nonce, hello);
    // Queued before Start and before the connection is open, the hello is the first frame on the
    // wire; Start keeps its payload for the proof that follows.
    connection->Enqueue(HandshakeFrame(frame::kKindHello, helloPayload));
    connection->Start(helloPayload);
    // The handshake has a limit of its own: a server that accepts but never answers must not
    // hold a send for the send's whole time-out.
    const auto handshakeDeadline =
        std::min(deadline, Clock::now() + std::chrono::milliseconds(options.handshakeTimeoutMs));
    // An empty nonce means no random bytes were to be had; the hello already sent is then
    // abandoned with the connection.
    if (nonce.empty() || !connection->WaitOpen(handshakeDeadline)) {
        if (nonce.empty()) log.Error("no random bytes for a nonce");
        connection->Close("no handshake");
        // notOpened reads EndReason, so the close must have been recorded before it runs.
        connection->WaitClosed();
        return notOpened(*connection);
    }
    std::vector<OrvalithNetworkConnector::IListener*> notify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Listeners are copied under the lock and called on the handler pool, never on the
        // dialling thread.
        notify = listeners;
    }
    if (!notify.empty()) {
        asio::post(*handlerPool, [notify, address, port] {
            for (auto* listener : notify) listener->OnConnectionOpened(address.c_str(), port);
        });
    }
    return connection;
}

// `reason` is written only when no secret could be loaded; repeated failures are counted into one
// log line.
std::optional<std::string> ConnectorCore::Secret(const std::string& purpose, std::string* reason) {
    std::string error;
    auto key = secret::LoadSecret(options.secretPath, &error);
    if (!key)
        log.Repeated(Log::Level::Error, "# times no secret: " + error,
                     "no secret " + purpose + ": " + error);
    if (!key && reason != nullptr) *reason = error;
    return key;
}

// Claims a reply awaited on this connection whose handler takes payloads in pieces. It removes the
// reply from `pending` and marks it Delivering and inPieces, so Dispatch can no longer find it. In
// every other case (no such name, another connection, a handler that only takes whole replies) the
// entry stays for Dispatch.
PieceTarget ConnectorCore::TakePieceTarget(const Connection& connection, const std::string& name) {
    PieceTarget target;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = pending.find(name);
        if (found == pending.end() || found->second.connection != &connection) return target;
        auto* handler =
            dynamic_cast<OrvalithNetworkConnector::IPayloadPieces*>(found->second.handler);
        if (handler == nullptr) return target;
        target.wait = found->second.wait;
        // The entry is removed before the wait's state is checked; a wait abandoned meanwhile
        // therefore has no entry left, and its reply is dropped when it arrives whole.
        pending.erase(found);
        target.handler = handler;
    }
    {
        std::lock_guard<std::mutex> lock(target.wait->mutex);
        if (target.wait->reply == SyncWait::Reply::Waiting) {
            target.wait->reply = SyncWait::Reply::Delivering;
            target.wait->inPieces = true;
            return target;
        }
    }
    // Abandoned meanwhile: the reply is kept whole and dropped like any late one.
    return PieceTarget{};
}

// Overwrites the state whatever it was; the waiting send sees Delivered or Failed and leaves its
// wait.
void ConnectorCore::EndPieces(const std::shared_ptr<SyncWait>& wait, bool complete) {
    {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->reply = complete ? SyncWait::Reply::Delivered : SyncWait::Reply::Failed;
    }
    wait->changed.notify_all();
}

void ConnectorCore::Dispatch(const std::shared_ptr<Connection>& connection,
                             std::shared_ptr<frame::Body> body, std::size_t nameLength) {
    // The body holds the name, then the payload, then one terminating NUL. Example: name "ping"
    // with a 10-byte payload gives nameLength 4 and size 15, and the scan covers the 10 payload
    // bytes.
    const std::string name(body->data(), nameLength);
    // Handlers get the payload as NUL-terminated text. One with a NUL inside (no JSON text has
    // one) would reach them cut short, and its first part might pass for a whole reply. Each NUL
    // becomes the control character SUB instead: the text stays as invalid as it was, whole.
    char* const payloadEnd = body->data() + body->size() - 1;  // the terminating NUL stays
    // memchr, not std::find: payloads run to hundreds of megabytes, and memchr scans them at
    // memory speed.
    if (std::memchr(body->data() + nameLength, '\0', body->size() - 1 - nameLength) != nullptr) {
        log.Repeated(Log::Level::Warn, "# messages named @ held NUL bytes",
                     connection->Describe() + ": the payload of a message named " + name +
                         " holds a NUL byte; each is handed on as SUB (0x1a)",
                     name);
        std::replace(body->data() + nameLength, payloadEnd, '\0', '\x1a');
    }
    const char* payload = body->data() + nameLength;

    std::shared_ptr<SyncWait> wait;
    OrvalithNetworkConnector::INetworkCommandHandler* oneShot = nullptr;
    OrvalithNetworkConnector::INetworkCommandHandler* persistent = nullptr;
    std::string refused;
    std::string refusedKind;  // the reason without the figures, for counting
    const std::size_t size = body->size();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A reply is taken from the connection its command went out on only: anyone else may
        // know or guess its name.
        auto found = pending.find(name);
        // A reply is matched by its name and by the connection its command went out on.
        if (found != pending.end() && found->second.connection == connection.get()) {
            wait = found->second.wait;
            oneShot = found->second.handler;
            pending.erase(found);
        } else {
            // A name awaited on another connection may still go to a registered handler; `refused`
            // only counts when no handler takes the message.
            if (found != pending.end()) {
                refused = "it is the name of a reply awaited on another connection";
                refusedKind = refused;
            }
            auto handler = handlers.find(name);
            if (handler != handlers.end()) {
                const std::string& from = handler->second.from;
                // A `from` restriction only matches a dialled connection whose dial endpoint, as
                // text, equals it; an accepted connection never matches.
                if (!from.empty() && !(connection->dialled &&
                                       Endpoint(connection->address, connection->port) == from)) {
                    refused = "its handler takes it from " + from + " only";
                    refusedKind = refused;
                } else if (waitingMessages >= options.maxPendingMessages ||
                           (waitingMessages > 0 && waitingBytes + size > options.maxPendingBytes)) {
                    refused = std::to_string(waitingMessages) + " messages (" +
                              std::to_string(waitingBytes) + " bytes) wait for their handlers";
                    refusedKind = "too many messages wait for their handlers";
                } else {
                    persistent = handler->second.handler;
                    ++waitingMessages;
                    waitingBytes += size;
                }
            }
        }
    }

    // A one-shot reply handler runs here, on the thread that read the frame: the strand or a
    // caller in ReadHere.
    if (oneShot != nullptr) {
        {
            std::lock_guard<std::mutex> lock(wait->mutex);
            // The send gave up, which turned Waiting into Failed, so the reply is dropped.
            if (wait->reply != SyncWait::Reply::Waiting) return;  // abandoned meanwhile
            wait->reply = SyncWait::Reply::Delivering;
        }
        // The exchange is complete once the handler had the reply, whether or not it could
        // use it: the caller then finds out from the handler what it got.
        try {
            // A reply the handler refuses is only logged; the exchange still counts as Delivered.
            if (!oneShot->HandleCommand(owner, connection->Origin(), name.c_str(), payload)) {
                log.Repeated(Log::Level::Warn, "# replies named @ not accepted by their handlers",
                             "reply " + name + " was not accepted by its handler", name);
            }
        } catch (const std::exception& e) {
            log.Error("reply handler for " + name + " threw: " + e.what());
        }
        {
            std::lock_guard<std::mutex> lock(wait->mutex);
            wait->reply = SyncWait::Reply::Delivered;
        }
        wait->changed.notify_all();
        return;
    }
    if (persistent != nullptr) {
        // The body is moved into the job, and that shared_ptr keeps the payload pointer valid
        // until the handler returns.
        asio::post(*handlerPool, [this, persistent, origin = connection->Origin(), name,
                                  body = std::move(body), nameLength, size] {
            // Its destructor gives back the message's share of the limits on every way out of the
            // job, early return and exception included.
            struct Done {
                ConnectorCore& core;
                std::size_t size;
                ~Done() {
                    std::lock_guard<std::mutex> lock(core.mutex);
                    --core.waitingMessages;
                    core.waitingBytes -= size;
                }
            } done{*this, size};
            {
                // A handler unregistered since the message arrived is not called.
                std::lock_guard<std::mutex> lock(mutex);
                auto handler = handlers.find(name);
                // The pointer is compared too: a handler registered anew under the same name does
                // not receive a message admitted for the old one.
                if (handler == handlers.end() || handler->second.handler != persistent) return;
            }
            try {
                persistent->HandleCommand(owner, origin, name.c_str(), body->data() + nameLength);
            } catch (const std::exception& e) {
                log.Error("handler for " + name + " threw: " + e.what());
            }
        });
        return;
    }
    if (!refused.empty()) {
        log.Repeated(
            Log::Level::Warn, "dropped # messages named @: " + refusedKind,
            connection->Describe() + ": a message named " + name + " is dropped: " + refused, name);
        return;
    }
    log.Repeated(Log::Level::Warn, "dropped # messages named @: no handler",
                 connection->Describe() + ": no handler for a message named " + name + "; dropped",
                 name);
}

// Counts the calling thread among the caller readers so that Shutdown waits for it; once stopping,
// it reads nothing and reports Busy.
Connection::ReadTurn ConnectorCore::ReadReply(Connection& connection, SyncWait& wait,
                                              Clock::time_point until) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return Connection::ReadTurn::Busy;
        ++callerReaders;
    }
    const auto turn = connection.ReadHere(until, [&wait] {
        std::lock_guard<std::mutex> lock(wait.mutex);
        // The turn ends when the reply is no longer awaited or the frame's write failed.
        return wait.reply != SyncWait::Reply::Waiting || (wait.writeDone && !wait.writeOk);
    });
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the last reader to leave while stopping wakes Shutdown.
        last = --callerReaders == 0 && stopping;
    }
    if (last) callerReadersGone.notify_all();
    return turn;
}

// Drops the connection from its table and fails every reply awaited on it.
void ConnectorCore::ConnectionEnded(const std::shared_ptr<Connection>& connection,
                                    const std::string& why) {
    std::vector<std::shared_ptr<SyncWait>> failed;
    std::vector<OrvalithNetworkConnector::IListener*> notify;
    bool wasRegistered = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (connection->dialled) {
            auto found = dialled.find(Endpoint(connection->address, connection->port));
            // Only an entry that is still this connection is removed; GetOrDial may already have
            // replaced it with a fresh dial.
            if (found != dialled.end() && found->second == connection) {
                dialled.erase(found);
                wasRegistered = true;
            }
        } else {
            accepted.erase(connection);
            unproven.erase(connection->sequence);
            // This connection's descriptor is closed, so a spare spent earlier may be reopened
            // now.
            Reserve();
        }
        for (auto entry = pending.begin(); entry != pending.end();) {
            if (entry->second.connection == connection.get()) {
                failed.push_back(entry->second.wait);
                entry = pending.erase(entry);
            } else {
                ++entry;
            }
        }
        // Listeners hear of a close only for a dialled connection that had opened, was still
        // registered, and closes outside a shutdown, which matches the cases where
        // OnConnectionOpened was posted.
        if (connection->dialled && connection->wasOpen && wasRegistered && !stopping) {
            notify = listeners;
        }
    }
    for (auto& wait : failed) {
        {
            std::lock_guard<std::mutex> lock(wait->mutex);
            if (wait->reply == SyncWait::Reply::Waiting) wait->reply = SyncWait::Reply::Failed;
        }
        wait->changed.notify_all();
    }
    if (connection->dialled) {
        log.Info(connection->Describe() + ": closed (" + why + ")");
    } else {
        log.Repeated(Log::Level::Info, "# accepted connections closed (" + why + ")",
                     connection->Describe() + ": closed (" + why + ")");
    }
    if (!notify.empty()) {
        asio::post(*handlerPool, [notify, address = connection->address, port = connection->port] {
            for (auto* listener : notify) listener->OnConnectionClosed(address.c_str(), port);
        });
    }
}

// ---------------------------------------------------------------------------------------------

OrvalithNetworkConnector::OrvalithNetworkConnector(const std::string& logPath,
                                                   ConnectorOptions options)
    : core_(std::make_shared<ConnectorCore>(*this, logPath, options)) {
    // The threads start with the object and run until Shutdown.
    core_->Start();
}

OrvalithNetworkConnector::~OrvalithNetworkConnector() {
    Shutdown();
}

void OrvalithNetworkConnector::Shutdown() {
    core_->Shutdown();
}

bool OrvalithNetworkConnector::StartServer(const char* address, unsigned port) {
    // A null address is refused before reaching the core.
    return address != nullptr && core_->StartServer(address, port);
}

bool OrvalithNetworkConnector::StopServer() {
    return core_->StopServer();
}

int OrvalithNetworkConnector::GetServerPort() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->serverPort;
}

const char* OrvalithNetworkConnector::GetServerAddress() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->serverAddress.c_str();
}

bool OrvalithNetworkConnector::RegisterNetworkListener(IListener* listener) {
    if (listener == nullptr) return false;
    std::lock_guard<std::mutex> lock(core_->mutex);
    auto& listeners = core_->listeners;
    // The same listener is registered once; a second registration returns false.
    if (std::find(listeners.begin(), listeners.end(), listener) != listeners.end()) return false;
    listeners.push_back(listener);
    return true;
}

bool OrvalithNetworkConnector::UnregisterNetworkListener(IListener* listener) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    auto& listeners = core_->listeners;
    auto found = std::find(listeners.begin(), listeners.end(), listener);
    if (found == listeners.end()) return false;
    listeners.erase(found);
    return true;
}

bool OrvalithNetworkConnector::RegisterNetworkCommandHandler(const char* name,
                                                             INetworkCommandHandler* handler) {
    if (name == nullptr || handler == nullptr) return false;
    std::lock_guard<std::mutex> lock(core_->mutex);
    // Registering a name again replaces its handler and drops any `from` restriction.
    core_->handlers[name] = HandlerEntry{handler, {}};
    return true;
}

bool OrvalithNetworkConnector::RegisterNetworkCommandHandlerFrom(const char* name,
                                                                 INetworkCommandHandler* handler,
                                                                 const char* address,
                                                                 unsigned port) {
    if (name == nullptr || handler == nullptr || address == nullptr) return false;
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->handlers[name] = HandlerEntry{handler, Endpoint(address, port)};
    return true;
}

bool OrvalithNetworkConnector::UnregisterNetworkCommandHandler(const char* name) {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->handlers.erase(name) > 0;
}

bool OrvalithNetworkConnector::SendCommandSync(const char* address, unsigned port, const char* type,
                                               const char* text, std::size_t length,
                                               INetworkCommandHandler* handler,
                                               const char* replyName, std::uint32_t timeoutMs,
                                               const InterruptCheck& interrupted,
                                               SendStatus* status) {
    // A null text is accepted only with length 0, and then sends an empty payload.
    if (text == nullptr && length > 0) {
        if (status != nullptr) *status = SendStatus{SendFailure::Invalid, "no text to send", {}};
        return false;
    }
    // The whole text goes as the first part; the other two parts are empty views.
    return SendCommandSyncParts(address, port, type,
                                {std::string_view(text != nullptr ? text : "", length)}, handler,
                                replyName, timeoutMs, interrupted, status);
}

bool OrvalithNetworkConnector::SendCommandSyncParts(const char* address, unsigned port,
                                                    const char* type,
                                                    const std::array<std::string_view, 3>& parts,
                                                    INetworkCommandHandler* handler,
                                                    const char* replyName, std::uint32_t timeoutMs,
                                                    const InterruptCheck& interrupted,
                                                    SendStatus* status) {
    SendStatus ignored;
    SendStatus& outcome = status != nullptr ? *status : ignored;
    // The outcome starts out as success; the caller's status, when given, is overwritten on every
    // path.
    outcome = SendStatus{};
    const auto invalid = [&outcome](const char* why) {
        outcome = SendStatus{SendFailure::Invalid, why, {}};
        return false;
    };
    if (address == nullptr || type == nullptr) return invalid("no address or no type");
    std::size_t length = 0;
    for (const auto& part : parts) length += part.size();
    const std::size_t typeLength = std::char_traits<char>::length(type);
    // The type, sent as the frame's name, must hold 1 to kMaxNameLength bytes.
    if (typeLength == 0 || typeLength > frame::kMaxNameLength) return invalid("unusable type");
    if (handler != nullptr && (replyName == nullptr || *replyName == '\0')) {
        return invalid("a reply handler without a reply name");
    }

    // One deadline covers the dial, the handshake, the write and the reply together.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto connection = core_->GetOrDial(address, port, deadline, &outcome);
    if (!connection) {
        if (outcome.failure == SendFailure::NoSecret ||
            outcome.failure == SendFailure::Authentication) {
            std::string error;
            // For these two failures the caller also learns where the secret is looked for.
            outcome.secretPath = secret::SecretPath(core_->options.secretPath, &error);
        }
        return false;
    }

    // Shared by the frame's `done`, the `pending` entry and any piece delivery, which may outlive
    // this call's wait.
    auto wait = std::make_shared<SyncWait>();
    if (handler != nullptr) {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->stopping) {
            outcome = SendStatus{SendFailure::Stopped, "the connector is shutting down", {}};
            return false;
        }
        // The reply is registered before its command is queued, so even a reply that comes back at
        // once finds its waiter.
        auto inserted =
            core_->pending.emplace(replyName, PendingReply{wait, handler, connection.get()});
        if (!inserted.second) {
            core_->log.Error(std::string("a send already waits for a reply named ") + replyName);
            return invalid("a send already waits for a reply of that name");
        }
    }

    OutgoingFrame outgoing;
    outgoing.header = frame::Encode(frame::kKindMessage, typeLength, length);
    outgoing.name.assign(type, typeLength);
    // A part without memory of its own still points somewhere: an empty view of "".
    for (std::size_t i = 0; i < kPayloadParts; ++i) {
        // A non-null data pointer in payload[0] is what marks the payload as the caller's memory
        // in OutgoingFrame, so a null part must become an empty view of "".
        outgoing.payload[i] = parts[i].data() != nullptr ? parts[i] : std::string_view("", 0);
    }
    // Runs once, on whichever thread finished or failed the write.
    outgoing.done = [wait](bool ok) {
        {
            std::lock_guard<std::mutex> lock(wait->mutex);
            wait->writeDone = true;
            wait->writeOk = ok;
        }
        wait->changed.notify_all();
    };
    connection->Enqueue(std::move(outgoing));

    // Wait in slices, so that an interrupt (Ctrl-C in the caller) is seen promptly.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    bool completed = false;
    bool abandoned = false;
    bool timedOut = false;
    // The caller reads its reply on its own thread when no other thread reads the connection:
    // being woken by the I/O thread that read it was most of what a small command cost beyond a
    // plain socket's round trip (docs/maintainers/performance.md). Once another thread reads
    // it, or the strand must take over, the caller waits to be woken instead.
    bool mayRead = handler != nullptr;
    {
        std::unique_lock<std::mutex> lock(wait->mutex);
        for (;;) {
            if (wait->writeDone && !wait->writeOk) break;
            // Without a handler the send is done once the frame is written; with one, the reply
            // must also have been Delivered.
            if (handler == nullptr
                    ? wait->writeDone
                    : (wait->writeDone && wait->reply == SyncWait::Reply::Delivered)) {
                completed = true;
                break;
            }
            if (handler != nullptr && wait->reply == SyncWait::Reply::Failed) break;
            const auto now = Clock::now();
            if (now >= deadline) {
                timedOut = true;
                break;
            }
            // The interrupt check runs once a slice has passed without news, not after every
            // wake: it may take the caller's locks (the interpreter's), which a reply being
            // delivered right now can need as well.
            const auto sliceEnd = std::min(deadline, now + kSlice);
            bool quiet = false;
            if (mayRead) {
                lock.unlock();
                const auto turn = core_->ReadReply(*connection, *wait, sliceEnd);
                lock.lock();
                // Busy or HandedBack: another thread or the strand reads this connection, so for
                // the rest of the send this thread waits to be woken.
                if (turn == Connection::ReadTurn::Busy ||
                    turn == Connection::ReadTurn::HandedBack) {
                    mayRead = false;
                    continue;
                }
                quiet = turn == Connection::ReadTurn::Quiet;
            } else {
                quiet = wait->changed.wait_until(lock, sliceEnd) == std::cv_status::timeout;
            }
            // A whole reply being delivered is let finish; one in pieces may take long.
            if (quiet && interrupted &&
                (wait->reply != SyncWait::Reply::Delivering || wait->inPieces)) {
                lock.unlock();
                const bool stop = interrupted();
                lock.lock();
                if (stop) {
                    abandoned = true;
                    // A reply arriving in pieces is ended on the connection: its handler is
                    // let go at once (below we wait for that), the rest is dropped there.
                    if (wait->reply == SyncWait::Reply::Delivering) connection->AbandonPieces(wait);
                    break;
                }
            }
        }
    }

    // The reply name is removed only if it is still this send's, so a reply arriving later is
    // dropped as a late one.
    if (handler != nullptr) {
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            auto found = core_->pending.find(replyName);
            if (found != core_->pending.end() && found->second.wait == wait)
                core_->pending.erase(found);
        }
        // A reply being delivered right now uses the caller's handler: let it finish.
        std::unique_lock<std::mutex> lock(wait->mutex);
        // A piece delivery the send gave up on is ended by AbandonPieces; a whole reply runs to
        // its end.
        wait->changed.wait(lock, [&] { return wait->reply != SyncWait::Reply::Delivering; });
        // Marking it Failed makes Dispatch and TakePieceTarget pass over a reply that comes after
        // this point.
        if (wait->reply == SyncWait::Reply::Waiting) wait->reply = SyncWait::Reply::Failed;
        // A reply delivered after the loop stopped on the deadline still counts: a reply that was
        // Delivering when time ran out ends Delivered here and the send succeeds.
        if (!completed && wait->reply == SyncWait::Reply::Delivered && wait->writeDone &&
            wait->writeOk && !abandoned) {
            completed = true;
        }
    }

    // The frame refers to the caller's memory until it is written: a send abandoned before that
    // ends the connection, which ends the write.
    std::unique_lock<std::mutex> lock(wait->mutex);
    // The frame still points into the caller's parts; Close ends the write, its `done` then runs
    // with false, and only after that may this call return.
    if (!wait->writeDone) {
        lock.unlock();
        core_->log.Warn(connection->Describe() + ": send abandoned while writing; closing");
        connection->Close("send abandoned while writing");
        lock.lock();
        wait->changed.wait(lock, [&] { return wait->writeDone; });
    }
    if (!completed) {
        if (abandoned) {
            outcome = SendStatus{SendFailure::Interrupted, "the wait was interrupted", {}};
        } else if (timedOut) {
            outcome = SendStatus{
                SendFailure::TimedOut, "no reply within " + std::to_string(timeoutMs) + " ms", {}};
        } else {
            // With no recorded reason, e.g. when Shutdown failed the wait before the connection
            // had closed, a fixed text stands in.
            std::string reason = connection->EndReason();
            if (reason.empty()) reason = "the connector stopped";
            outcome =
                SendStatus{SendFailure::ConnectionLost,
                           "the connection to " + Endpoint(address, port) + " ended: " + reason,
                           {}};
        }
    }
    return completed;
}

bool OrvalithNetworkConnector::SendReply(const MessageOrigin& origin, const std::string& name,
                                         std::string payload) {
    // The origin holds the connection weakly; a connection already released makes the reply fail
    // here.
    auto connection = origin.connection.lock();
    if (!connection || name.empty() || name.size() > frame::kMaxNameLength) return false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->stopping) return false;
    }
    // The payload is owned by the frame; the reply is queued and not waited for.
    connection->Enqueue(OwnedMessage(name, std::move(payload)));
    return true;
}

bool OrvalithNetworkConnector::CloseConnection(const MessageOrigin& origin) {
    auto connection = origin.connection.lock();
    if (!connection) return false;
    // Returns false only when the connection is already gone; the close itself happens on the
    // strand.
    connection->Close("closed by this peer");
    return true;
}

// Queues one message without waiting for it: true means queued, not delivered. The dial and
// handshake may block for up to connectTimeoutMs, and no status is reported.
bool OrvalithNetworkConnector::SendMessage(const char* address, unsigned port,
                                           const std::string& name, std::string payload,
                                           std::uint32_t connectTimeoutMs) {
    if (address == nullptr || name.empty() || name.size() > frame::kMaxNameLength) return false;
    auto connection =
        core_->GetOrDial(address, port, Clock::now() + std::chrono::milliseconds(connectTimeoutMs));
    if (!connection) return false;
    connection->Enqueue(OwnedMessage(name, std::move(payload)));
    return true;
}

}  // namespace orvalith
