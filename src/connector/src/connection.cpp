#include "connection.h"

#if !defined(_WIN32)
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "connector_core.h"
#include "handshake.h"
#include "log.h"

namespace orvalith {

std::string Endpoint(const std::string& address, unsigned port) {
    return address + ":" + std::to_string(port);
}

std::string RemoteOf(const tcp::socket& socket) {
    boost::system::error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) return "?";
    return Endpoint(endpoint.address().to_string(), endpoint.port());
}

OutgoingFrame OwnedMessage(const std::string& name, std::string payload) {
    OutgoingFrame outgoing;
    outgoing.header = frame::Encode(frame::kKindMessage, name.size(), payload.size());
    outgoing.name = name;
    outgoing.ownedPayload = std::move(payload);
    return outgoing;
}

OutgoingFrame HandshakeFrame(std::uint8_t kind, std::string payload) {
    OutgoingFrame outgoing;
    outgoing.header = frame::Encode(kind, 0, payload.size());
    outgoing.ownedPayload = std::move(payload);
    return outgoing;
}

// Frames are written from the sending thread when the connection is idle (see Enqueue); on
// Windows that thread sends nothing itself (WriteDirectly) and hands the frame to the strand.
constexpr bool kDirectWrites = true;
#if !defined(_WIN32)
// Reads the strand makes in one go before it lets the connection's other work (its writes) in.
constexpr int kReadsPerTurn = 16;
#endif

Connection::Connection(ConnectorCore& core, bool isDialled, std::string address, unsigned port)
    : dialled(isDialled),
      address(std::move(address)),
      port(port),
      core_(core),
      strand_(asio::make_strand(core.io)),
      socket_(strand_),
      decoder_(!isDialled, core.options.maxPayloadBytes) {
    // Replies to our sends arrive on connections we dialled: only there can a waiting send
    // want the payload in pieces, so only there is the name looked at before the payload.
    if (isDialled) decoder_.ReportNames();
}

void Connection::Start(std::string helloPayload) {
    asio::post(strand_, [self = shared_from_this(), hello = std::move(helloPayload)] {
        self->remote_ = RemoteOf(self->socket_);
        self->helloPayload_ = hello;
        self->watchReason_ = "handshake not finished in time";
        self->SetWatch(Clock::now() +
                       std::chrono::milliseconds(self->core_.options.handshakeTimeoutMs));
#if !defined(_WIN32)
        if (self->dialled) {
            // A waiting caller may read a connection it dialled (ReadHere): there the strand
            // reads only what is there and then waits for readability (Pump), which needs
            // reads that do not block. Accepted connections keep one read outstanding.
            boost::system::error_code error;
            self->socket_.non_blocking(true, error);
            if (error) {
                return self->CloseNow("cannot make the socket non-blocking: " + error.message());
            }
            self->readsWithoutBlocking_ = true;
        }
#endif
        self->ReadNext();
    });
    std::lock_guard<std::mutex> lock(writeMutex_);
    open_ = true;
    if (!writing_ && !writesClosed_ && !queue_.empty()) {
        writing_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
    }
}

void Connection::Enqueue(OutgoingFrame frame) {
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
            overflow = frame.HeldSize() > 0 && waiting > 0 && behind > core_.options.maxQueuedBytes;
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
                               Describe() + ": the peer does not read: " + std::to_string(behind) +
                                   " bytes would wait to be written; closing");
            Close("the peer does not read");
        }
        return;
    }
    const int error = WriteDirectly(frame);
    const bool complete = error == 0 && AllWritten(frame);
    bool closed = false;
    bool closeSocket = false;
    bool handOn = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        directWrite_ = false;
        closed = writesClosed_;  // closed meanwhile: the close left the socket to us
        closeSocket = closed && reader_ != Reader::Caller;  // or to a thread still reading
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
        if (closeSocket) asio::post(strand_, [self = shared_from_this()] { self->CloseSocket(); });
    } else if (error != 0) {
        Close(std::string("write failed: ") + std::strerror(error));
    } else if (handOn) {
        asio::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
    }
}

void Connection::Close(const std::string& why) {
    asio::post(strand_, [self = shared_from_this(), why] { self->CloseNow(why); });
}

bool Connection::WaitOpen(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(stateMutex_);
    stateChanged_.wait_until(lock, deadline, [&] { return state_ != State::Connecting; });
    return state_ == State::Open;
}

void Connection::SetState(State state) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        state_ = state;
    }
    if (state == State::Open) wasOpen = true;
    stateChanged_.notify_all();
}

bool Connection::IsClosed() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_ == State::Closed;
}

std::string Connection::EndReason() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return endReason_;
}

void Connection::WaitClosed() {
    std::unique_lock<std::mutex> lock(stateMutex_);
    stateChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return state_ == State::Closed; });
}

std::string Connection::Describe() const {
    return dialled ? "dialled connection to " + Endpoint(address, port)
                   : "accepted connection from " + remote_ +
                         (announced_.empty() ? "" : " (" + announced_ + ")");
}

void Connection::ReadNext() {
    if (pieces_ != nullptr || discarding_) return ReadPiece();
#if !defined(_WIN32)
    if (readsWithoutBlocking_) {
        if (pumping_) {
            readOn_ = true;
            return;
        }
        return Pump();
    }
#endif
    // One read outstanding on the strand (on Windows an overlapped receive on the I/O
    // completion port), where no waiting thread reads itself.
    socket_.async_read_some(
        asio::buffer(decoder_.Next(), decoder_.Missing()),
        [self = shared_from_this()](boost::system::error_code error, std::size_t count) {
            self->OnRead(error, count);
        });
}

#if defined(_WIN32)
Connection::ReadTurn Connection::ReadHere(Clock::time_point, const std::function<bool()>&) {
    return ReadTurn::Busy;
}
#else
void Connection::Pump() {
    // A payload in pieces is read by ReadPiece, the read side staying with the strand; a waiting
    // thread that met the payload's name hands it over so.
    if (pieces_ != nullptr || discarding_) return ReadPiece();
    pumping_ = true;
    for (int i = 0; i < kReadsPerTurn; ++i) {
        boost::system::error_code error;
        const std::size_t count =
            socket_.read_some(asio::buffer(decoder_.Next(), decoder_.Missing()), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            pumping_ = false;
            return WaitReadable();
        }
        readOn_ = false;
        OnRead(error, count);
        if (!readOn_) {  // closed, or a payload in pieces began
            pumping_ = false;
            return;
        }
    }
    pumping_ = false;
    asio::post(strand_, [self = shared_from_this()] {
        if (!self->closed_) self->Pump();
    });
}

void Connection::WaitReadable() {
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        reader_ = Reader::None;
    }
    AwaitReadable();
}

void Connection::AwaitReadable() {
    // A wait of a turn before is still out when a waiting thread gave the read side back while
    // the socket had not become readable: that one will do.
    if (readWaitPending_) return;
    readWaitPending_ = true;
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](boost::system::error_code error) { self->OnWaited(error); });
}

void Connection::OnReadable() {
    if (closed_) return;
    bool waitAgain = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (reader_ == Reader::Caller) {
            if (readWaitPending_) return;
            // The thread reading reads this too. It has usually taken the bytes already (it
            // was woken as this one was): then the strand waits on, and nothing need be handed
            // back. Otherwise that thread hands the read side back when it is done, rather
            // than this one waking again and again for bytes it may not read.
            // (A peek, not the count of bytes there: the end of the stream has none either,
            // yet makes the socket readable for good.)
            char byte;
            waitAgain = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
                        (errno == EAGAIN || errno == EWOULDBLOCK);
            if (!waitAgain) {
                readerParked_ = true;
                return;
            }
        } else if (reader_ == Reader::Strand) {
            return;  // a turn of Pump is already under way
        } else {
            reader_ = Reader::Strand;
        }
    }
    if (!waitAgain) return Pump();
    AwaitReadable();
}

void Connection::OnWaited(boost::system::error_code error) {
    readWaitPending_ = false;
    if (closed_) return;
    if (!error) return OnReadable();
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (reader_ == Reader::Caller) readerParked_ = true;  // it hands back, the strand sees
        if (reader_ != Reader::None) return;
        reader_ = Reader::Strand;
    }
    OnRead(error, 0);
}

Connection::ReadTurn Connection::ReadHere(Clock::time_point until,
                                          const std::function<bool()>& done) {
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (!dialled || !wasOpen || !open_ || writesClosed_ || reader_ != Reader::None) {
            return ReadTurn::Busy;
        }
        reader_ = Reader::Caller;
    }
    const int fd = socket_.native_handle();
    const auto stall = std::chrono::milliseconds(core_.options.stallTimeoutMs);
    ReadTurn turn = ReadTurn::Quiet;
    for (;;) {
        if (done()) {
            turn = ReadTurn::Done;
            break;
        }
        if (decoder_.Missing() == 0) {  // a stream the decoder has given up on
            turn = ReadTurn::HandedBack;
            break;
        }
        const ssize_t got = ::recv(fd, decoder_.Next(), decoder_.Missing(), MSG_DONTWAIT);
        if (got > 0) {
            auto event = decoder_.Advance(static_cast<std::size_t>(got));
            if (event == frame::StreamDecoder::Event::Name) {
                // (Open, so authenticated.) A payload that goes to its handler in pieces is read
                // by the strand: this thread hands the read side over with the delivery begun.
                if (StartPieces()) {
                    SetWatch(Clock::now() + stall);
                    turn = ReadTurn::HandedBack;
                    break;
                }
                event = decoder_.Advance(0);
            }
            SetWatch(decoder_.AtBoundary() ? Clock::time_point::max() : Clock::now() + stall);
            if (event == frame::StreamDecoder::Event::Frame) {
                // Only messages pass once the connection is open: the decoder refuses the rest.
                core_.Dispatch(shared_from_this(), decoder_.TakeBody(), decoder_.NameLength());
            } else if (event != frame::StreamDecoder::Event::NeedMore) {
                turn = ReadTurn::HandedBack;  // the strand sees the refusal again, logs, closes
                break;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) break;  // a signal: the caller looks at it now
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            turn = ReadTurn::HandedBack;  // the end of the stream, or an error: the strand's
            break;
        }
        const auto now = Clock::now();
        if (now >= until) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR) {
            turn = ReadTurn::HandedBack;
            break;
        }
        if (ready <= 0) break;  // the time is up, or a signal came
    }
    bool takeBack = turn == ReadTurn::HandedBack;
    bool closeSocket = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        reader_ = Reader::None;
        if (std::exchange(readerParked_, false)) takeBack = true;
        closeSocket = writesClosed_ && !directWrite_;  // a close meanwhile left the socket to us
    }
    if (closeSocket) {
        // The close left the reading to us, including a delivery in pieces begun here.
        asio::post(strand_, [self = shared_from_this()] {
            self->FinishPieces(false);
            self->CloseSocket();
        });
    } else if (takeBack) {
        asio::post(strand_, [self = shared_from_this()] { self->OnReadable(); });
    }
    return turn;
}
#endif

void Connection::Expire() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->closed_ || !self->Overdue(Clock::now())) return;
        self->core_.log.Repeated(Log::Level::Warn, "closed # connections: " + self->watchReason_,
                                 self->Describe() + ": " + self->watchReason_ + "; closing");
        self->CloseNow(self->watchReason_);
    });
}

void Connection::OnRead(boost::system::error_code error, std::size_t count) {
    if (error) {
        if (!decoder_.AtBoundary()) return CloseNow("cut in mid-frame: " + error.message());
        return CloseNow(error == asio::error::eof ? "closed by the peer" : error.message());
    }
    auto event = decoder_.Advance(count);
    if (event == frame::StreamDecoder::Event::Name) {
        if (authenticated_ && StartPieces()) {
            SetWatch(Clock::now() + std::chrono::milliseconds(core_.options.stallTimeoutMs));
            return ReadNext();
        }
        event = decoder_.Advance(0);
    }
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
            core_.log.Repeated(Log::Level::Error, "closed # connections: no memory for a frame",
                               Describe() + ": no memory for a frame of " +
                                   std::to_string(decoder_.AnnouncedBodyLength()) +
                                   " bytes; closing");
            return CloseNow("out of memory");
        case frame::StreamDecoder::Event::Frame:
        case frame::StreamDecoder::Event::Name:  // handled above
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

bool Connection::StartPieces() {
    const std::string name(decoder_.Name());
    auto target = core_.TakePieceTarget(*this, name);
    if (target.handler == nullptr) return false;
    pieces_ = target.handler;
    piecesWait_ = std::move(target.wait);
    piecesName_ = name;
    // At most the first read's worth (kFirstBodyChunk): the decoder's buffer goes with it.
    leftover_.assign(decoder_.PayloadSoFar());
    leftoverAt_ = 0;
    nulLogged_ = false;
    decoder_.StreamPayload();
    return true;
}

void Connection::ReadPiece(bool readable) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    if (discarding_) {
        if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchBytes);
        buffer = scratch_.get();
        capacity = kScratchBytes;
    } else {
        buffer = pieces_->PieceBuffer(capacity, [self = shared_from_this()] {
            asio::post(self->strand_, [self] { self->Resume(); });
        });
        if (buffer == nullptr || capacity == 0) {
            // The reader is behind: read nothing until it made room. The peer meanwhile fills
            // the socket's buffers and waits; that is our doing, not a stall of its own.
            paused_ = true;
            SetWatch(Clock::time_point::max());
            return;
        }
    }
    pieceBuffer_ = buffer;
    if (!discarding_ && leftoverAt_ < leftover_.size()) {
        const std::size_t count = std::min(capacity, leftover_.size() - leftoverAt_);
        std::memcpy(buffer, leftover_.data() + leftoverAt_, count);
        leftoverAt_ += count;
        pieceInFlight_ = true;
        asio::post(strand_, [self = shared_from_this(), count] {
            self->OnPiece(boost::system::error_code(), count, true);
        });
        return;
    }
    // Bytes are read only once they are there: between reads only a wait for them is out, no
    // read into the handler's memory, so that a delivery given up (AbandonPieces) ends at once.
    // A socket that does not block is read first; one that blocks (Windows) only once the wait
    // said bytes came.
    if (readable || readsWithoutBlocking_) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, decoder_.PayloadLeft()));
        boost::system::error_code error;
        const std::size_t count = socket_.read_some(asio::buffer(buffer, wanted), error);
        if (error != asio::error::would_block && error != asio::error::try_again) {
            // Handed on through the strand's queue, not called here: a peer that keeps the
            // socket full would otherwise make the reads recurse.
            pieceInFlight_ = true;
            asio::post(strand_, [self = shared_from_this(), error, count] {
                self->OnPiece(error, count, false);
            });
            return;
        }
    }
    pieceWaiting_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code error) {
                           self->pieceWaiting_ = false;
                           if (self->closed_) return self->FinishPieces(false);
                           if (error) return self->CloseNow("cut in mid-frame: " + error.message());
                           self->ReadPiece(true);
                       });
}

void Connection::Resume() {
    if (!paused_ || closed_ || pieces_ == nullptr) return;
    paused_ = false;
    SetWatch(Clock::now() + std::chrono::milliseconds(core_.options.stallTimeoutMs));
    ReadNext();
}

void Connection::OnPiece(boost::system::error_code error, std::size_t count, bool fromLeftover) {
    pieceInFlight_ = false;
    // Closed meanwhile: the handler's memory is no longer being read into, so it may go.
    if (closed_) return FinishPieces(false);
    if (error) return CloseNow("cut in mid-frame: " + error.message());
    if (count == 0) return ReadNext();
    if (std::exchange(dropAsked_, false)) {
        // Given up while these bytes were on their way: they count as read, and go.
        if (!fromLeftover) decoder_.Streamed(count);
        DropPieces();
        return ReadNext();
    }
    if (discarding_) {
        const bool complete = decoder_.Streamed(count);
        if (complete) discarding_ = false;
        SetWatch(complete ? Clock::time_point::max()
                          : Clock::now() + std::chrono::milliseconds(core_.options.stallTimeoutMs));
        return ReadNext();
    }
    // As for a whole payload: a NUL would end the handler's text early, so each becomes SUB.
    if (std::memchr(pieceBuffer_, '\0', count) != nullptr) {
        if (!nulLogged_) {
            nulLogged_ = true;
            core_.log.Repeated(Log::Level::Warn, "# messages named @ held NUL bytes",
                               Describe() + ": the payload of a message named " + piecesName_ +
                                   " holds a NUL byte; each is handed on as SUB (0x1a)",
                               piecesName_);
        }
        std::replace(pieceBuffer_, pieceBuffer_ + count, '\0', '\x1a');
    }
    bool complete;
    if (fromLeftover) {
        complete = leftoverAt_ == leftover_.size() && decoder_.PayloadLeft() == 0;
        if (complete) decoder_.Streamed(0);
    } else {
        complete = decoder_.Streamed(count);
    }
    if (complete) {
        leftover_.clear();
        leftover_.shrink_to_fit();
        SetWatch(Clock::time_point::max());
    } else {
        SetWatch(Clock::now() + std::chrono::milliseconds(core_.options.stallTimeoutMs));
    }
    pieces_->PieceRead(count, complete);
    if (complete) FinishPieces(true);
    ReadNext();
}

void Connection::AbandonPieces(const std::shared_ptr<SyncWait>& wait) {
    asio::post(strand_, [self = shared_from_this(), wait] { self->Abandon(wait); });
}

void Connection::Abandon(const std::shared_ptr<SyncWait>& wait) {
    if (closed_) return;
    bool callerReads = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        callerReads = reader_ == Reader::Caller;
    }
    if (callerReads) {
        // Another waiting thread holds the read side: it may be beginning this very delivery,
        // and hands the read side over as soon as it has. Look again then, while the delivery
        // lasts.
        bool delivering = false;
        {
            std::lock_guard<std::mutex> lock(wait->mutex);
            delivering = wait->reply == SyncWait::Reply::Delivering;
        }
        if (delivering) {
            asio::post(strand_, [self = shared_from_this(), wait] { self->Abandon(wait); });
        }
        return;
    }
    if (pieces_ == nullptr || piecesWait_ != wait) return;
    if (pieceInFlight_) {
        dropAsked_ = true;  // OnPiece drops it once those bytes are counted
        return;
    }
    // Paused, or waiting for bytes (the wait goes on and reads for the discarding).
    const bool idle = !pieceWaiting_;
    DropPieces();
    if (idle) ReadNext();
}

void Connection::DropPieces() {
    FinishPieces(false);
    leftover_.clear();
    leftover_.shrink_to_fit();
    leftoverAt_ = 0;
    if (!decoder_.Streaming()) return;  // the payload was complete
    if (decoder_.PayloadLeft() == 0) {
        decoder_.Streamed(0);
        SetWatch(Clock::time_point::max());
        return;
    }
    discarding_ = true;
    SetWatch(Clock::now() + std::chrono::milliseconds(core_.options.stallTimeoutMs));
}

void Connection::FinishPieces(bool complete) {
    if (pieces_ == nullptr) return;
    auto* handler = pieces_;
    pieces_ = nullptr;
    paused_ = false;
    pieceBuffer_ = nullptr;
    if (!complete) handler->PayloadCut();
    core_.EndPieces(piecesWait_, complete);
    piecesWait_.reset();
}

bool Connection::Refuse(const std::string& why) {
    core_.log.Repeated(Log::Level::Warn, "# connections failed authentication: " + why,
                       Describe() + ": authentication failed: " + why + "; closing");
    std::string reason = kAuthenticationFailed;
    reason += why;
    CloseNow(reason);
    return false;
}

bool Connection::OnHello(std::string_view payload) {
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

bool Connection::OnProof(std::string_view payload) {
    const bool proved = handshake::CheckProof(key_, helloPayload_, acceptorNonce_, payload);
    key_.assign(key_.size(), '\0');
    key_.clear();
    if (!proved) return Refuse("the peer does not know the secret");
    Authenticated();
    return true;
}

bool Connection::OnChallenge(std::string_view payload) {
    const auto secret = core_.Secret("to check " + Describe());
    if (!secret) return Refuse("no secret here to check it with");
    const auto nonce = handshake::CheckChallenge(*secret, helloPayload_, payload);
    if (!nonce) return Refuse("the server does not know the secret");
    Enqueue(
        HandshakeFrame(frame::kKindProof, handshake::DiallerProof(*secret, helloPayload_, *nonce)));
    Authenticated();
    SetState(State::Open);
    return true;
}

void Connection::Authenticated() {
    authenticated_ = true;
    watchReason_ =
        "a frame got no further byte for " + std::to_string(core_.options.stallTimeoutMs) + " ms";
    SetWatch(Clock::time_point::max());
    if (!dialled) core_.Vouched(*this);
    core_.log.Repeated(Log::Level::Info, "# connections authenticated",
                       Describe() + ": authenticated");
}

bool Connection::AllWritten(const OutgoingFrame& f) {
    for (const auto& part : f.Rest()) {
        if (part.size() != 0) return false;
    }
    return true;
}

int Connection::WriteDirectly(OutgoingFrame& f) {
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
        const ssize_t sent =
            ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            f.written += static_cast<std::size_t>(sent);
            return 0;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
    }
#endif
}

void Connection::WriteNext() {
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

void Connection::OnWritten(boost::system::error_code error) {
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

void Connection::CloseSocket() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void Connection::CloseNow(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    std::deque<OutgoingFrame> unwritten;
    bool directWrite = false;
    bool readerHere = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        writesClosed_ = true;
        readerHere = reader_ == Reader::Caller;
        directWrite = directWrite_ || readerHere;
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
    // The descriptor must stay valid while a thread sends or reads on it; that thread closes it
    // (the shutdown has woken one that waits to read).
    if (!directWrite) socket_.close(ignored);
    SetState(State::Closed);
    // A read into a reply handler's memory in flight ends the delivery when it completes; a
    // waiting thread that holds the read side ends one it began as it leaves (ReadHere).
    if (!pieceInFlight_ && !readerHere) FinishPieces(false);
    core_.ConnectionEnded(shared_from_this(), why);
}

}  // namespace orvalith
