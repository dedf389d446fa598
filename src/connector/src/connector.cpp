#include "orvalith/OrvalithNetworkConnector.h"

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "frame.h"
#include "handshake.h"
#include "log.h"
#include "secret.h"

namespace orvalith {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string Endpoint(const std::string& address, unsigned port) {
    return address + ":" + std::to_string(port);
}

std::string RemoteOf(const tcp::socket& socket) {
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) return "?";
    return Endpoint(endpoint.address().to_string(), endpoint.port());
}

}  // namespace

#if defined(_WIN32)
constexpr bool kDirectWrites = true;
#else
// Frames are written from the sending thread when the connection is idle (see Enqueue).
constexpr bool kDirectWrites = true;
#endif

// The outcome of one synchronous send, shared by the waiting caller, the write completion and
// the reply delivery.
struct SyncWait {
    enum class Reply { Waiting, Delivering, Delivered, Failed };

    std::mutex mutex;
    std::condition_variable changed;
    bool writeDone = false;
    bool writeOk = false;
    Reply reply = Reply::Waiting;
};

struct PendingReply {
    std::shared_ptr<SyncWait> wait;
    OrvalithNetworkConnector::INetworkCommandHandler* handler;
    const Connection* connection;
};

// One frame waiting to be written. The payload is either the caller's memory (a synchronous
// send, which waits for the write), in up to kPayloadParts pieces, or owned here.
constexpr std::size_t kPayloadParts = 3;

struct OutgoingFrame {
    frame::Header header;
    std::string name;
    std::string ownedPayload;
    std::array<std::string_view, kPayloadParts> payload{};  // empty: ownedPayload is the payload
    std::function<void(bool)> done;
    std::size_t written = 0;  // bytes of header, name and payload already on the wire

    // The bytes of this frame the connector holds itself (replies and unsolicited messages):
    // a synchronous send's payload is the caller's, who waits for it.
    std::size_t HeldSize() const {
        return payload[0].data() == nullptr ? header.size() + name.size() + ownedPayload.size()
                                            : 0;
    }

    // What is still to write, as one buffer per part.
    std::array<asio::const_buffer, 2 + kPayloadParts> Rest() const {
        const bool owned = payload[0].data() == nullptr;
        std::array<asio::const_buffer, 2 + kPayloadParts> parts = {
            asio::buffer(header), asio::buffer(name),
            owned ? asio::buffer(ownedPayload) : asio::buffer(payload[0].data(), payload[0].size()),
            asio::buffer(payload[1].data(), payload[1].size()),
            asio::buffer(payload[2].data(), payload[2].size())};
        std::size_t skip = written;
        for (auto& part : parts) {
            const std::size_t n = std::min(skip, part.size());
            part += n;
            skip -= n;
        }
        return parts;
    }
};

// A message frame that carries its own copy of the payload (replies and unsolicited messages,
// which are queued and not waited for).
static OutgoingFrame OwnedMessage(const std::string& name, std::string payload) {
    OutgoingFrame outgoing;
    outgoing.header = frame::Encode(frame::kKindMessage, name.size(), payload.size());
    outgoing.name = name;
    outgoing.ownedPayload = std::move(payload);
    return outgoing;
}

// A step of the handshake: no name, a short text.
static OutgoingFrame HandshakeFrame(std::uint8_t kind, std::string payload) {
    OutgoingFrame outgoing;
    outgoing.header = frame::Encode(kind, 0, payload.size());
    outgoing.ownedPayload = std::move(payload);
    return outgoing;
}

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
                                          Clock::time_point deadline,
                                          SendStatus* status = nullptr);
    void Dispatch(const std::shared_ptr<Connection>& connection,
                  std::shared_ptr<frame::Body> body, std::size_t nameLength);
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

// The start of the reason a connection that failed its handshake was closed with.
constexpr char kAuthenticationFailed[] = "authentication failed: ";

class Connection : public std::enable_shared_from_this<Connection> {
    friend class ConnectorCore;  // the watchdog

public:
    enum class State { Connecting, Open, Closed };

    const bool dialled;
    const std::string address;  // as dialled (dialled connections only)
    const unsigned port;
    std::atomic<bool> wasOpen{false};
    std::uint64_t sequence = 0;  // accepted: its place in the order of accepting (core's mutex)

    Connection(ConnectorCore& core, bool isDialled, std::string address, unsigned port)
        : dialled(isDialled),
          address(std::move(address)),
          port(port),
          core_(core),
          strand_(asio::make_strand(core.io)),
          socket_(strand_),
          decoder_(!isDialled, core.options.maxPayloadBytes) {}

    tcp::socket& Socket() { return socket_; }

    // Starts reading frames (the handshake first, within its time), and writing what was
    // queued before the connection was open. A dialling side has queued its hello by then.
    void Start(std::string helloPayload = {}) {
        asio::post(strand_, [self = shared_from_this(), hello = std::move(helloPayload)] {
            self->remote_ = RemoteOf(self->socket_);
            self->helloPayload_ = hello;
            self->watchReason_ = "handshake not finished in time";
            self->SetWatch(Clock::now() +
                           std::chrono::milliseconds(self->core_.options.handshakeTimeoutMs));
            self->ReadNext();
        });
        std::lock_guard<std::mutex> lock(writeMutex_);
        open_ = true;
        if (!writing_ && !writesClosed_ && !queue_.empty()) {
            writing_ = true;
            asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
        }
    }

    // Queues a frame. When nothing is being written on this connection, the frame is written
    // at once from the calling thread with a non-blocking send, which spares a command the
    // hop to an I/O thread and back; what the socket does not take at once, and every frame
    // that finds a write in progress, is written by the strand in queue order.
    void Enqueue(OutgoingFrame frame) {
        bool mine = false;
        bool overflow = false;
        std::uint64_t behind = 0;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            if (!writesClosed_) {
                // What the connector holds behind the frame being written: a peer that reads
                // keeps this short; one that does not would make it grow without end. One
                // frame of any size may wait (a large reply behind a small one).
                const std::uint64_t waiting =
                    queuedBytes_ - (queue_.empty() ? 0 : queue_.front().HeldSize());
                behind = waiting + frame.HeldSize();
                overflow = frame.HeldSize() > 0 && waiting > 0 &&
                           behind > core_.options.maxQueuedBytes;
                if (overflow) {
                    // The frame is dropped below and the connection closed.
                } else if (writing_ || !open_ || !kDirectWrites) {
                    queuedBytes_ += frame.HeldSize();
                    queue_.push_back(std::move(frame));
                    if (!writing_ && open_) {
                        writing_ = true;
                        asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
                    }
                    return;
                } else {
                    writing_ = true;  // this thread owns the write side until it hands it on
                    directWrite_ = true;
                    mine = true;
                }
            }
        }
        if (!mine) {
            if (frame.done) frame.done(false);
            if (overflow) {
                core_.log.Repeated(Log::Level::Warn, "closed # connections whose peers do not read",
                                   Describe() + ": the peer does not read: " +
                                       std::to_string(behind) +
                                       " bytes would wait to be written; closing");
                Close("the peer does not read");
            }
            return;
        }
        const int error = WriteDirectly(frame);
        const bool complete = error == 0 && AllWritten(frame);
        bool closed = false;
        bool handOn = false;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            directWrite_ = false;
            closed = writesClosed_;  // closed meanwhile: the close left the socket to us
            if (error == 0 && !complete && !closed) {
                queuedBytes_ += frame.HeldSize();
                queue_.push_front(std::move(frame));
            }
            if (error != 0 || closed || queue_.empty()) {
                writing_ = false;
            } else {
                handOn = true;
            }
        }
        if (complete) {
            if (frame.done) frame.done(true);
        } else if (error != 0 || closed) {
            if (frame.done) frame.done(false);
        }
        if (closed) {
            asio::post(strand_, [self = shared_from_this()] { self->CloseSocket(); });
        } else if (error != 0) {
            Close(std::string("write failed: ") + std::strerror(error));
        } else if (handOn) {
            asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
        }
    }

    void Close(const std::string& why) {
        asio::post(strand_, [self = shared_from_this(), why] { self->CloseNow(why); });
    }

    // Waits until the dial finished; true when the connection is open.
    bool WaitOpen(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(stateMutex_);
        stateChanged_.wait_until(lock, deadline, [&] { return state_ != State::Connecting; });
        return state_ == State::Open;
    }

    void SetState(State state) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            state_ = state;
        }
        if (state == State::Open) wasOpen = true;
        stateChanged_.notify_all();
    }

    bool IsClosed() {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return state_ == State::Closed;
    }

    // Why the connection was closed (empty while it is not).
    std::string EndReason() {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return endReason_;
    }

    // Bounded: a connector shutting down may no longer run the close.
    void WaitClosed() {
        std::unique_lock<std::mutex> lock(stateMutex_);
        stateChanged_.wait_for(lock, std::chrono::seconds(5),
                               [&] { return state_ == State::Closed; });
    }

    std::string Describe() const {
        return dialled ? "dialled connection to " + Endpoint(address, port)
                       : "accepted connection from " + remote_ +
                             (announced_.empty() ? "" : " (" + announced_ + ")");
    }

    MessageOrigin Origin() { return MessageOrigin{weak_from_this(), announced_, remote_}; }

private:
    void ReadNext() {
        socket_.async_read_some(
            asio::buffer(decoder_.Next(), decoder_.Missing()),
            [self = shared_from_this()](boost::system::error_code error, std::size_t count) {
                self->OnRead(error, count);
            });
    }

    // The watch closes the connection when its deadline passes: during the handshake, a fixed
    // time from the start; after it, a set time after the last byte of a frame begun but not
    // finished; never between frames. Set on the strand; the connector's watchdog reads it.
    void SetWatch(Clock::time_point deadline) {
        watchDeadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    }

    bool Overdue(Clock::time_point now) const {
        return now.time_since_epoch().count() >= watchDeadline_.load(std::memory_order_relaxed);
    }

    // The watchdog found the deadline passed: the strand checks again (bytes may have come
    // meanwhile) and closes.
    void Expire() {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->closed_ || !self->Overdue(Clock::now())) return;
            self->core_.log.Repeated(Log::Level::Warn,
                                     "closed # connections: " + self->watchReason_,
                                     self->Describe() + ": " + self->watchReason_ + "; closing");
            self->CloseNow(self->watchReason_);
        });
    }

    void OnRead(boost::system::error_code error, std::size_t count) {
        if (error) {
            if (!decoder_.AtBoundary()) return CloseNow("cut in mid-frame: " + error.message());
            return CloseNow(error == asio::error::eof ? "closed by the peer" : error.message());
        }
        const auto event = decoder_.Advance(count);
        if (!decoder_.InHandshake() && authenticated_) {
            if (decoder_.AtBoundary()) {
                SetWatch(Clock::time_point::max());
            } else {
                SetWatch(Clock::now() + std::chrono::milliseconds(core_.options.stallTimeoutMs));
            }
        }
        switch (event) {
            case frame::StreamDecoder::Event::NeedMore:
                return ReadNext();
            case frame::StreamDecoder::Event::Refused:
                core_.log.Repeated(Log::Level::Warn, "closed # connections for protocol violations",
                                   Describe() + ": protocol violation: " +
                                       frame::Describe(decoder_.Refusal()) + "; closing");
                return CloseNow("protocol violation");
            case frame::StreamDecoder::Event::OutOfMemory:
                core_.log.Repeated(Log::Level::Error,
                                   "closed # connections: no memory for a frame",
                                   Describe() + ": no memory for a frame of " +
                                       std::to_string(decoder_.AnnouncedBodyLength()) +
                                       " bytes; closing");
                return CloseNow("out of memory");
            case frame::StreamDecoder::Event::Frame:
                break;
        }
        auto body = decoder_.TakeBody();
        const std::string_view text(body->data(), body->size() - 1);
        switch (decoder_.Kind()) {
            case frame::kKindHello:
                if (!OnHello(text)) return;
                break;
            case frame::kKindChallenge:
                if (!OnChallenge(text)) return;
                break;
            case frame::kKindProof:
                if (!OnProof(text)) return;
                break;
            default:
                core_.Dispatch(shared_from_this(), std::move(body), decoder_.NameLength());
        }
        if (!closed_) ReadNext();
    }

    // Refuses the connection: logged, closed, nothing sent back.
    bool Refuse(const std::string& why) {
        core_.log.Repeated(Log::Level::Warn, "# connections failed authentication: " + why,
                           Describe() + ": authentication failed: " + why + "; closing");
        std::string reason = kAuthenticationFailed;
        reason += why;
        CloseNow(reason);
        return false;
    }

    // Accepting side: the hello opens the handshake; the challenge answers it.
    bool OnHello(std::string_view payload) {
        const auto hello = handshake::ParseHello(payload);
        if (!hello) return Refuse("malformed hello");
        announced_ = hello->endpoint;
        const auto secret = core_.Secret("to check " + Describe());
        if (!secret) return Refuse("no secret here to check it with");
        if (!hello->ticket.empty()) {
            if (!handshake::CheckTicket(*secret, *hello)) {
                return Refuse("the hello's ticket was not made with the secret");
            }
            core_.Vouched(*this);
        }
        helloPayload_.assign(payload);
        key_ = *secret;
        acceptorNonce_ = handshake::NewNonce();
        if (acceptorNonce_.empty()) return Refuse("no random bytes for a nonce");
        Enqueue(HandshakeFrame(frame::kKindChallenge,
                               handshake::ChallengePayload(*secret, payload, acceptorNonce_)));
        return true;
    }

    // Accepting side: the dialler's proof ends the handshake; only then is a message read.
    bool OnProof(std::string_view payload) {
        const bool proved = handshake::CheckProof(key_, helloPayload_, acceptorNonce_, payload);
        key_.assign(key_.size(), '\0');
        key_.clear();
        if (!proved) return Refuse("the peer does not know the secret");
        Authenticated();
        return true;
    }

    // Dialling side: the challenge proves the server knows the secret; our proof answers it.
    bool OnChallenge(std::string_view payload) {
        const auto secret = core_.Secret("to check " + Describe());
        if (!secret) return Refuse("no secret here to check it with");
        const auto nonce = handshake::CheckChallenge(*secret, helloPayload_, payload);
        if (!nonce) return Refuse("the server does not know the secret");
        Enqueue(HandshakeFrame(frame::kKindProof,
                               handshake::DiallerProof(*secret, helloPayload_, *nonce)));
        Authenticated();
        SetState(State::Open);
        return true;
    }

    void Authenticated() {
        authenticated_ = true;
        watchReason_ = "a frame got no further byte for " +
                       std::to_string(core_.options.stallTimeoutMs) + " ms";
        SetWatch(Clock::time_point::max());
        if (!dialled) core_.Vouched(*this);
        core_.log.Repeated(Log::Level::Info, "# connections authenticated",
                           Describe() + ": authenticated");
    }

    static bool AllWritten(const OutgoingFrame& f) {
        for (const auto& part : f.Rest()) {
            if (part.size() != 0) return false;
        }
        return true;
    }

    // One non-blocking send of what the frame still holds: 0, or the error that ended the
    // connection (a full socket buffer is not one).
    int WriteDirectly(OutgoingFrame& f) {
#if defined(_WIN32)
        (void)f;
        return 0;
#else
        const auto parts = f.Rest();
        iovec vectors[2 + kPayloadParts];
        for (std::size_t i = 0; i < parts.size(); ++i) {
            vectors[i].iov_base = const_cast<void*>(parts[i].data());
            vectors[i].iov_len = parts[i].size();
        }
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = parts.size();
        for (;;) {
            const ssize_t sent = ::sendmsg(socket_.native_handle(), &message,
                                           MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent >= 0) {
                f.written += static_cast<std::size_t>(sent);
                return 0;
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        }
#endif
    }

    // Strand only, while this strand owns the write side: writes the queue's front.
    void WriteNext() {
        OutgoingFrame* f = nullptr;
        std::deque<OutgoingFrame> unwritten;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            if (writesClosed_) {
                std::swap(unwritten, queue_);
                queuedBytes_ = 0;
            }
            if (queue_.empty()) {
                writing_ = false;
            } else {
                f = &queue_.front();  // stays in place: only the write side pops it
            }
        }
        for (auto& left : unwritten) {
            if (left.done) left.done(false);
        }
        if (f == nullptr) return;
        asio::async_write(socket_, f->Rest(),
                          [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                              self->OnWritten(error);
                          });
    }

    void OnWritten(boost::system::error_code error) {
        OutgoingFrame f;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            f = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= f.HeldSize();
        }
        if (f.done) f.done(!error);
        if (error) {
            {
                std::lock_guard<std::mutex> lock(writeMutex_);
                writing_ = false;
            }
            return CloseNow("write failed: " + error.message());
        }
        WriteNext();
    }

    // Strand only: closes the socket once no thread writes to it directly.
    void CloseSocket() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    void CloseNow(const std::string& why) {
        if (closed_) return;
        closed_ = true;
        std::deque<OutgoingFrame> unwritten;
        bool directWrite = false;
        {
            std::lock_guard<std::mutex> lock(writeMutex_);
            writesClosed_ = true;
            directWrite = directWrite_;
            // The frame the strand is writing (if any) completes with an error through
            // OnWritten; the others never started. A thread writing directly keeps its frame.
            const std::size_t inFlight = writing_ && !directWrite_ && !queue_.empty() ? 1 : 0;
            while (queue_.size() > inFlight) {
                queuedBytes_ -= queue_.back().HeldSize();
                unwritten.push_front(std::move(queue_.back()));
                queue_.pop_back();
            }
        }
        for (auto& f : unwritten) {
            if (f.done) f.done(false);
        }
        SetWatch(Clock::time_point::max());
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            endReason_ = why;
        }
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        // The descriptor must stay valid while a thread sends on it; that thread closes it.
        if (!directWrite) socket_.close(ignored);
        SetState(State::Closed);
        core_.ConnectionEnded(shared_from_this(), why);
    }

    ConnectorCore& core_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::socket socket_;
    std::string remote_;
    std::string announced_;
    std::atomic<Clock::rep> watchDeadline_{Clock::time_point::max().time_since_epoch().count()};
    std::string watchReason_;  // strand only
    frame::StreamDecoder decoder_;
    bool closed_ = false;  // strand only
    // The handshake (strand only): the hello's payload as sent or received, and the nonce
    // this side chose when it accepted.
    std::string helloPayload_;
    std::string acceptorNonce_;
    std::string key_;  // the secret, from the hello to the proof
    bool authenticated_ = false;

    // The write side: whoever holds it (a thread writing directly, or the strand) writes the
    // queue's frames in order; the others only append.
    std::mutex writeMutex_;
    std::deque<OutgoingFrame> queue_;
    std::uint64_t queuedBytes_ = 0;  // what queue_ holds of the connector's own (HeldSize)
    bool writing_ = false;
    bool directWrite_ = false;  // a thread is inside sendmsg on the socket
    bool writesClosed_ = false;
    bool open_ = false;         // connected: direct writes may start

    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    State state_ = State::Connecting;
    std::string endReason_;
};

ConnectorCore::ConnectorCore(OrvalithNetworkConnector& owner, const std::string& logPath,
                             const ConnectorOptions& options)
    : owner(owner), log(logPath, options.maxLogBytes), options(options),
      work(asio::make_work_guard(io)) {}

ConnectorCore::~ConnectorCore() { Shutdown(); }

void ConnectorCore::Start() {
    const unsigned ioCount = std::max(1u, options.ioThreads);
    for (unsigned i = 0; i < ioCount; ++i) {
        ioThreads.emplace_back([this] {
            for (;;) {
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

void ConnectorCore::Shutdown() {
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::shared_ptr<SyncWait>> waits;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        stopping = true;
        if (acceptor) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
        acceptRetryAt = {};
        for (auto& entry : dialled) connections.push_back(entry.second);
        connections.insert(connections.end(), accepted.begin(), accepted.end());
        for (auto& entry : pending) waits.push_back(entry.second.wait);
        pending.clear();
    }
    for (auto& wait : waits) {
        {
            std::lock_guard<std::mutex> lock(wait->mutex);
            if (wait->reply == SyncWait::Reply::Waiting) wait->reply = SyncWait::Reply::Failed;
        }
        wait->changed.notify_all();
    }
    watchdogWake.notify_all();
    if (watchdog.joinable()) watchdog.join();
    for (auto& connection : connections) connection->Close("connector shut down");
    connections.clear();
    work.reset();
    for (auto& thread : ioThreads) {
        if (thread.joinable()) thread.join();
    }
    ioThreads.clear();
    if (handlerPool) handlerPool->join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        dialled.clear();
        accepted.clear();
        unproven.clear();
        acceptor.reset();
#if !defined(_WIN32)
        if (reserve >= 0) ::close(reserve);
        reserve = -1;
#endif
    }
    log.Info("connector stopped");
}

bool ConnectorCore::StartServer(const char* address, unsigned port) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || acceptor) return false;
    try {
        auto listener = std::make_unique<tcp::acceptor>(io);
        const tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
        listener->open(endpoint.protocol());
        listener->set_option(tcp::acceptor::reuse_address(true));
        listener->bind(endpoint);
        listener->listen();
        serverAddress = address;
        serverPort = listener->local_endpoint().port();
        acceptor = std::move(listener);
    } catch (const std::exception& e) {
        log.Error(std::string("cannot listen on ") + Endpoint(address, port) + ": " + e.what());
        return false;
    }
    log.Info("listening on " + Endpoint(serverAddress, serverPort));
    Reserve();
    Accept();
    return true;
}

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
    auto connection = std::make_shared<Connection>(*this, false, std::string(), 0);
    acceptor->async_accept(
        connection->Socket(), [this, connection](boost::system::error_code error) {
            std::lock_guard<std::mutex> lock(mutex);
            if (error == asio::error::operation_aborted || stopping || !acceptor) return;
            if (error) return AcceptFailed(error);
            if (acceptFailures > 0) {
                log.Info("accepting again after " + std::to_string(acceptFailures) +
                         " failed accepts");
                acceptFailures = 0;
                acceptDelay = std::chrono::milliseconds(0);
            }
            // Without the reserve back, this connection took the process's last descriptor.
            Reserve();
            const bool atLimit = !HaveReserve();
            const std::string remote = RemoteOf(connection->Socket());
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
            connection->SetState(Connection::State::Open);
            connection->sequence = ++acceptedCount;
            accepted.insert(connection);
            unproven.emplace(connection->sequence, connection);
            // Logged before Start(): from then on the connection's strand writes the fields
            // that Describe() reads.
            log.Repeated(Log::Level::Info, "accepted # connections",
                         "accepted connection from " + remote);
            connection->Start();
            Accept();
        });
}

// Caller holds `mutex`.
bool ConnectorCore::Admit(bool mustMakeRoom) {
    const bool full = mustMakeRoom || accepted.size() >= options.maxConnections ||
                      unproven.size() >= options.maxUnauthenticatedConnections;
    if (!full) return true;
    if (unproven.empty()) return false;
    // The oldest connection that has not shown the secret makes room: whoever holds
    // connections open without it only ever pushes out its own.
    const auto oldest = unproven.begin();
    const std::shared_ptr<Connection> victim = oldest->second;
    unproven.erase(oldest);
    accepted.erase(victim);
    victim->Close(mustMakeRoom ? "out of descriptors: made room for a newer connection"
                               : "made room for a newer connection before it had authenticated");
    return true;
}

// Caller holds `mutex`.
void ConnectorCore::Reserve() {
#if !defined(_WIN32)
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
        reserve = -1;
        Accept();
        return;
    }
#endif
    ++acceptFailures;
    acceptDelay = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(1000),
        std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10), acceptDelay * 2));
    const auto now = Clock::now();
    if (acceptFailures == 1 || now - acceptLogged >= std::chrono::seconds(10)) {
        acceptLogged = now;
        log.Warn("accept failed (" + std::to_string(acceptFailures) +
                 (acceptFailures == 1 ? " time" : " times in a row") + "): " + error.message() +
                 "; next try in " + std::to_string(acceptDelay.count()) + " ms");
    }
    acceptRetryAt = now + acceptDelay;
    watchdogWake.notify_all();
}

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
            if (acceptor) Accept();
        }
        std::vector<std::shared_ptr<Connection>> overdue;
        for (auto& entry : dialled) {
            if (entry.second->Overdue(now)) overdue.push_back(entry.second);
        }
        for (auto& connection : accepted) {
            if (connection->Overdue(now)) overdue.push_back(connection);
        }
        lock.unlock();
        for (auto& connection : overdue) connection->Expire();
        overdue.clear();
        log.Flush();
        lock.lock();
    }
}

std::shared_ptr<Connection> ConnectorCore::GetOrDial(const std::string& address, unsigned port,
                                                     Clock::time_point deadline,
                                                     SendStatus* status) {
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
        if (reason.rfind(kAuthenticationFailed, 0) == 0) {
            return fail(SendFailure::Authentication,
                        "this side refused the server at " + key + ": " +
                            reason.substr(std::char_traits<char>::length(kAuthenticationFailed)));
        }
        if (reason.empty() || reason == "no handshake" ||
            reason.rfind("handshake not finished", 0) == 0) {
            return fail(SendFailure::Handshake, "the server at " + key +
                                                    " accepted the connection but did not "
                                                    "finish the handshake in time");
        }
        if (!failed.wasOpen) {
            // A server of ours that does not take the proof closes the connection at once,
            // without a word: nothing more specific can be known from this side.
            return fail(SendFailure::Authentication,
                        "the server at " + key + " ended the connection during the handshake (" +
                            reason + "): it did not accept this side's proof of the secret");
        }
        return fail(SendFailure::ConnectionLost,
                    "the connection to " + key + " ended: " + reason);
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
            if (acceptor) hello = Endpoint(serverAddress, serverPort);
        }
    }
    if (!mustDial) {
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
    const auto secret = Secret("to dial " + key, &secretError);
    if (!secret) {
        fail(SendFailure::NoSecret, secretError);
    } else try {
        tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(address, std::to_string(port));
        auto result = std::make_shared<std::promise<boost::system::error_code>>();
        auto outcome = result->get_future();
        asio::async_connect(connection->Socket(), endpoints,
                            [result](boost::system::error_code error, const tcp::endpoint&) {
                                result->set_value(error);
                            });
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
    connection->Enqueue(HandshakeFrame(frame::kKindHello, helloPayload));
    connection->Start(helloPayload);
    // The handshake has a limit of its own: a server that accepts but never answers must not
    // hold a send for the send's whole time-out.
    const auto handshakeDeadline = std::min(
        deadline, Clock::now() + std::chrono::milliseconds(options.handshakeTimeoutMs));
    if (nonce.empty() || !connection->WaitOpen(handshakeDeadline)) {
        if (nonce.empty()) log.Error("no random bytes for a nonce");
        connection->Close("no handshake");
        connection->WaitClosed();
        return notOpened(*connection);
    }
    std::vector<OrvalithNetworkConnector::IListener*> notify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        notify = listeners;
    }
    if (!notify.empty()) {
        asio::post(*handlerPool, [notify, address, port] {
            for (auto* listener : notify) listener->OnConnectionOpened(address.c_str(), port);
        });
    }
    return connection;
}

std::optional<std::string> ConnectorCore::Secret(const std::string& purpose,
                                                 std::string* reason) {
    std::string error;
    auto key = secret::LoadSecret(options.secretPath, &error);
    if (!key) log.Repeated(Log::Level::Error, "# times no secret: " + error,
                           "no secret " + purpose + ": " + error);
    if (!key && reason != nullptr) *reason = error;
    return key;
}

void ConnectorCore::Dispatch(const std::shared_ptr<Connection>& connection,
                             std::shared_ptr<frame::Body> body, std::size_t nameLength) {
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
        if (found != pending.end() && found->second.connection == connection.get()) {
            wait = found->second.wait;
            oneShot = found->second.handler;
            pending.erase(found);
        } else {
            if (found != pending.end()) {
                refused = "it is the name of a reply awaited on another connection";
                refusedKind = refused;
            }
            auto handler = handlers.find(name);
            if (handler != handlers.end()) {
                const std::string& from = handler->second.from;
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

    if (oneShot != nullptr) {
        {
            std::lock_guard<std::mutex> lock(wait->mutex);
            if (wait->reply != SyncWait::Reply::Waiting) return;  // abandoned meanwhile
            wait->reply = SyncWait::Reply::Delivering;
        }
        // The exchange is complete once the handler had the reply, whether or not it could
        // use it: the caller then finds out from the handler what it got.
        try {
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
        asio::post(*handlerPool, [this, persistent, origin = connection->Origin(), name,
                                  body = std::move(body), nameLength, size] {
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
        log.Repeated(Log::Level::Warn, "dropped # messages named @: " + refusedKind,
                     connection->Describe() + ": a message named " + name + " is dropped: " +
                         refused,
                     name);
        return;
    }
    log.Repeated(Log::Level::Warn, "dropped # messages named @: no handler",
                 connection->Describe() + ": no handler for a message named " + name +
                     "; dropped",
                 name);
}

void ConnectorCore::ConnectionEnded(const std::shared_ptr<Connection>& connection,
                                    const std::string& why) {
    std::vector<std::shared_ptr<SyncWait>> failed;
    std::vector<OrvalithNetworkConnector::IListener*> notify;
    bool wasRegistered = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (connection->dialled) {
            auto found = dialled.find(Endpoint(connection->address, connection->port));
            if (found != dialled.end() && found->second == connection) {
                dialled.erase(found);
                wasRegistered = true;
            }
        } else {
            accepted.erase(connection);
            unproven.erase(connection->sequence);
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
    core_->Start();
}

OrvalithNetworkConnector::~OrvalithNetworkConnector() { Shutdown(); }

void OrvalithNetworkConnector::Shutdown() { core_->Shutdown(); }

bool OrvalithNetworkConnector::StartServer(const char* address, unsigned port) {
    return address != nullptr && core_->StartServer(address, port);
}

bool OrvalithNetworkConnector::StopServer() { return core_->StopServer(); }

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

bool OrvalithNetworkConnector::SendCommandSync(const char* address, unsigned port,
                                               const char* type, const char* text,
                                               std::size_t length, INetworkCommandHandler* handler,
                                               const char* replyName, std::uint32_t timeoutMs,
                                               const InterruptCheck& interrupted,
                                               SendStatus* status) {
    if (text == nullptr && length > 0) {
        if (status != nullptr) *status = SendStatus{SendFailure::Invalid, "no text to send", {}};
        return false;
    }
    return SendCommandSyncParts(address, port, type,
                                {std::string_view(text != nullptr ? text : "", length)}, handler,
                                replyName, timeoutMs, interrupted, status);
}

bool OrvalithNetworkConnector::SendCommandSyncParts(
    const char* address, unsigned port, const char* type,
    const std::array<std::string_view, 3>& parts, INetworkCommandHandler* handler,
    const char* replyName, std::uint32_t timeoutMs, const InterruptCheck& interrupted,
    SendStatus* status) {
    SendStatus ignored;
    SendStatus& outcome = status != nullptr ? *status : ignored;
    outcome = SendStatus{};
    const auto invalid = [&outcome](const char* why) {
        outcome = SendStatus{SendFailure::Invalid, why, {}};
        return false;
    };
    if (address == nullptr || type == nullptr) return invalid("no address or no type");
    std::size_t length = 0;
    for (const auto& part : parts) length += part.size();
    const std::size_t typeLength = std::char_traits<char>::length(type);
    if (typeLength == 0 || typeLength > frame::kMaxNameLength) return invalid("unusable type");
    if (handler != nullptr && (replyName == nullptr || *replyName == '\0')) {
        return invalid("a reply handler without a reply name");
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto connection = core_->GetOrDial(address, port, deadline, &outcome);
    if (!connection) {
        if (outcome.failure == SendFailure::NoSecret ||
            outcome.failure == SendFailure::Authentication) {
            std::string error;
            outcome.secretPath = secret::SecretPath(core_->options.secretPath, &error);
        }
        return false;
    }

    auto wait = std::make_shared<SyncWait>();
    if (handler != nullptr) {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->stopping) {
            outcome = SendStatus{SendFailure::Stopped, "the connector is shutting down", {}};
            return false;
        }
        auto inserted = core_->pending.emplace(replyName, PendingReply{wait, handler, connection.get()});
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
        outgoing.payload[i] = parts[i].data() != nullptr ? parts[i] : std::string_view("", 0);
    }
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
    {
        std::unique_lock<std::mutex> lock(wait->mutex);
        for (;;) {
            if (wait->writeDone && !wait->writeOk) break;
            if (handler == nullptr ? wait->writeDone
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
            const bool quiet = wait->changed.wait_until(lock, std::min(deadline, now + kSlice)) ==
                               std::cv_status::timeout;
            if (quiet && interrupted && wait->reply != SyncWait::Reply::Delivering) {
                lock.unlock();
                const bool stop = interrupted();
                lock.lock();
                if (stop) {
                    abandoned = true;
                    break;
                }
            }
        }
    }

    if (handler != nullptr) {
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            auto found = core_->pending.find(replyName);
            if (found != core_->pending.end() && found->second.wait == wait) core_->pending.erase(found);
        }
        // A reply being delivered right now uses the caller's handler: let it finish.
        std::unique_lock<std::mutex> lock(wait->mutex);
        wait->changed.wait(lock, [&] { return wait->reply != SyncWait::Reply::Delivering; });
        if (wait->reply == SyncWait::Reply::Waiting) wait->reply = SyncWait::Reply::Failed;
        if (!completed && wait->reply == SyncWait::Reply::Delivered && wait->writeDone &&
            wait->writeOk && !abandoned) {
            completed = true;
        }
    }

    // The frame refers to the caller's memory until it is written: a send abandoned before that
    // ends the connection, which ends the write.
    std::unique_lock<std::mutex> lock(wait->mutex);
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
            outcome = SendStatus{SendFailure::TimedOut,
                                 "no reply within " + std::to_string(timeoutMs) + " ms", {}};
        } else {
            std::string reason = connection->EndReason();
            if (reason.empty()) reason = "the connector stopped";
            outcome = SendStatus{SendFailure::ConnectionLost,
                                 "the connection to " + Endpoint(address, port) + " ended: " +
                                     reason,
                                 {}};
        }
    }
    return completed;
}

bool OrvalithNetworkConnector::SendReply(const MessageOrigin& origin, const std::string& name,
                                         std::string payload) {
    auto connection = origin.connection.lock();
    if (!connection || name.empty() || name.size() > frame::kMaxNameLength) return false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->stopping) return false;
    }
    connection->Enqueue(OwnedMessage(name, std::move(payload)));
    return true;
}

bool OrvalithNetworkConnector::CloseConnection(const MessageOrigin& origin) {
    auto connection = origin.connection.lock();
    if (!connection) return false;
    connection->Close("closed by this peer");
    return true;
}

bool OrvalithNetworkConnector::SendMessage(const char* address, unsigned port,
                                           const std::string& name, std::string payload,
                                           std::uint32_t connectTimeoutMs) {
    if (address == nullptr || name.empty() || name.size() > frame::kMaxNameLength) return false;
    auto connection = core_->GetOrDial(
        address, port, Clock::now() + std::chrono::milliseconds(connectTimeoutMs));
    if (!connection) return false;
    connection->Enqueue(OwnedMessage(name, std::move(payload)));
    return true;
}

}  // namespace orvalith
