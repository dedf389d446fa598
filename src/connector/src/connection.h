// One TCP connection of the connector, dialled or accepted, from the handshake to the close.
//
// What it owns: its socket and the strand that serialises the socket's reads, the frame decoder,
// the handshake's state (the nonces, and the secret from the hello to the proof), the queue of
// frames to write, and its state (connecting, open, closed) with the reason it ended. It is
// held by shared_ptr: by the connector's tables while it lives, and by every handler in flight
// on it, so it outlives its own completions. The connector (ConnectorCore) outlives their
// work: its shutdown closes every connection and joins the I/O threads before it goes.
//
// Threads:
// - The strand (on the connector's I/O threads) reads, runs the handshake, dispatches each
//   message to the connector, writes what is queued, and closes. The close is reported to the
//   connector once, from the strand.
// - The read side, too, has one holder at a time: the strand, or (POSIX) a thread waiting for a
//   reply on this connection (ReadHere), which reads and dispatches what arrives on its own
//   thread until its reply is there, instead of being woken by an I/O thread that read it.
//   Between reads the strand of such a connection (POSIX, dialled) only waits for the socket to
//   become readable, so that a waiting thread can take the read side without cancelling
//   anything; elsewhere the strand keeps one read outstanding and is the only reader. Whoever
//   holds the read side owns the decoder; what it cannot finish (an error, the end of the
//   stream, a refused frame) it leaves to the strand, which handles it as its own. A reply
//   whose payload goes to its handler in pieces is read by the strand: a waiting thread that
//   meets its name begins the delivery and hands the read side over; the strand keeps it
//   until the payload is in.
// - Any thread may Enqueue a frame. When nothing is being written, the calling thread writes it
//   at once with a non-blocking send (POSIX); what the socket does not take, and every frame
//   that finds a write in progress, the strand writes in queue order. Whoever holds the write
//   side writes; the others only append. A frame's `done` runs once, with true once it is all
//   on the wire, on whichever thread finished or failed it.
// - The connector's watchdog thread reads the deadline (Overdue) and asks the strand to close a
//   connection that passed it (Expire); the strand checks again first.
//
// What callers may do:
// - Before Start only: use Socket() to connect or accept, and SetState (the accepting side
//   marks the connection open; a dial that failed marks it closed, and never starts it). A
//   dialling side queues its hello before Start and gives Start the hello's payload.
// - From any thread, at any time: Enqueue, Close, WaitOpen, WaitClosed, IsClosed, EndReason.
// - ReadHere from a thread that waits for a reply, never from the connector's own threads.
// - Origin reads what the strand learnt (the remote endpoint, the announced one): call it on
//   the strand (from Dispatch). So does Describe on an accepted connection (on the strand, or
//   before Start); on a dialled connection Describe reads only what was fixed at the dial, and
//   any thread may call it.
// - `sequence` belongs to the connector's mutex.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "frame.h"
#include "orvalith/OrvalithNetworkConnector.h"

namespace orvalith {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// "address:port".
std::string Endpoint(const std::string& address, unsigned port);
// The socket's remote "address:port", or "?" when it has none.
std::string RemoteOf(const tcp::socket& socket);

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
        return payload[0].data() == nullptr ? header.size() + name.size() + ownedPayload.size() : 0;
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
OutgoingFrame OwnedMessage(const std::string& name, std::string payload);

// A step of the handshake: no name, a short text.
OutgoingFrame HandshakeFrame(std::uint8_t kind, std::string payload);

// The start of the reason a connection that failed its handshake was closed with.
inline constexpr char kAuthenticationFailed[] = "authentication failed: ";

class ConnectorCore;
struct SyncWait;

class Connection : public std::enable_shared_from_this<Connection> {
    friend class ConnectorCore;  // the watchdog

  public:
    enum class State { Connecting, Open, Closed };

    const bool dialled;
    const std::string address;  // as dialled (dialled connections only)
    const unsigned port;
    std::atomic<bool> wasOpen{false};
    std::uint64_t sequence = 0;  // accepted: its place in the order of accepting (core's mutex)

    Connection(ConnectorCore& core, bool isDialled, std::string address, unsigned port);

    tcp::socket& Socket() { return socket_; }

    // Starts reading frames (the handshake first, within its time), and writing what was
    // queued before the connection was open. A dialling side has queued its hello by then.
    void Start(std::string helloPayload = {});

    // Queues a frame. When nothing is being written on this connection, the frame is written
    // at once from the calling thread with a non-blocking send, which spares a command the
    // hop to an I/O thread and back; what the socket does not take at once, and every frame
    // that finds a write in progress, is written by the strand in queue order.
    void Enqueue(OutgoingFrame frame);

    void Close(const std::string& why);

    // The waiting send `wait` gives up on its reply (Ctrl-C): if that reply is being delivered
    // in pieces on this connection, its handler is told the payload is cut and let go at once,
    // and the rest of the payload is read and dropped, so the connection stays usable. From any
    // thread; the waiting send then sees the delivery fail.
    void AbandonPieces(const std::shared_ptr<SyncWait>& wait);

    // How a turn at reading on the calling thread (ReadHere) ended.
    enum class ReadTurn {
        Done,        // `done` said so
        Quiet,       // `until` passed, or a signal came, with nothing more to read
        Busy,        // another thread holds the read side (or this platform leaves it to the
                     // strand): nothing was read
        HandedBack,  // something only the strand may handle turned up: it has it now
    };

    // Reads and dispatches this connection's frames on the calling thread until `done()` is
    // true or `until` passed, when nobody else reads it; the strand takes over again after.
    // Dispatch runs here, so one-shot reply handlers may run on this thread; persistent ones
    // still go to the handler pool. For a dialled, open connection only.
    ReadTurn ReadHere(Clock::time_point until, const std::function<bool()>& done);

    // Waits until the dial finished; true when the connection is open.
    bool WaitOpen(Clock::time_point deadline);

    void SetState(State state);

    bool IsClosed();

    // Why the connection was closed (empty while it is not).
    std::string EndReason();

    // Bounded: a connector shutting down may no longer run the close.
    void WaitClosed();

    std::string Describe() const;

    MessageOrigin Origin() { return MessageOrigin{weak_from_this(), announced_, remote_}; }

  private:
    // Strand only: reading goes on (a payload in pieces: ReadPiece; a dialled connection on
    // POSIX: Pump reads the next bytes; otherwise the next read is started).
    void ReadNext();
#if !defined(_WIN32)
    // Strand, holding the read side: reads what the socket has without blocking and hands it
    // to OnRead, until it would block; then waits for the socket to become readable.
    void Pump();
    void WaitReadable();
    void AwaitReadable();  // the strand's wait for readability, unless one is out
    // The socket became readable, or a waiting thread gave the read side back: the strand
    // takes it unless that thread still holds it.
    void OnReadable();
    void OnWaited(boost::system::error_code error);
#endif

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
    void Expire();

    void OnRead(boost::system::error_code error, std::size_t count);

    // A reply whose waiting send takes its payload in pieces (IPayloadPieces): the payload goes
    // into the handler's memory as it arrives. Whoever holds the read side may begin it
    // (StartPieces); the rest is the strand's.
    bool StartPieces();
    // Reads the next piece into the handler's memory (or, discarding, into scratch_); once
    // `readable`, the socket has bytes for it.
    void ReadPiece(bool readable = false);
    void OnPiece(boost::system::error_code error, std::size_t count, bool fromLeftover);
    void Resume();
    // Ends the delivery: the waiting send learns that the reply came (or not).
    void FinishPieces(bool complete);
    // Strand: AbandonPieces' work.
    void Abandon(const std::shared_ptr<SyncWait>& wait);
    // Ends the delivery as cut and lets the handler go; the rest of the payload, if any, is then
    // read and thrown away (discarding_), and the connection carries on after it.
    void DropPieces();

    // Refuses the connection: logged, closed, nothing sent back.
    bool Refuse(const std::string& why);

    // Accepting side: the hello opens the handshake; the challenge answers it.
    bool OnHello(std::string_view payload);

    // Accepting side: the dialler's proof ends the handshake; only then is a message read.
    bool OnProof(std::string_view payload);

    // Dialling side: the challenge proves the server knows the secret; our proof answers it.
    bool OnChallenge(std::string_view payload);

    void Authenticated();

    static bool AllWritten(const OutgoingFrame& f);

    // One non-blocking send of what the frame still holds: 0, or the error that ended the
    // connection (a full socket buffer is not one).
    int WriteDirectly(OutgoingFrame& f);

    // Strand only, while this strand owns the write side: writes the queue's front.
    void WriteNext();

    void OnWritten(boost::system::error_code error);

    // Strand only: closes the socket once no thread writes to it directly.
    void CloseSocket();

    void CloseNow(const std::string& why);

    ConnectorCore& core_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::socket socket_;
    std::string remote_;
    std::string announced_;
    std::atomic<Clock::rep> watchDeadline_{Clock::time_point::max().time_since_epoch().count()};
    std::string watchReason_;  // strand only
    frame::StreamDecoder decoder_;
    bool closed_ = false;  // strand only
    // The payload being read in pieces (the read side's, so the strand's once under way): its
    // handler and wait, the bytes that came with the name (handed on first), the handler's
    // buffer being read into.
    OrvalithNetworkConnector::IPayloadPieces* pieces_ = nullptr;
    std::shared_ptr<SyncWait> piecesWait_;
    std::string piecesName_;
    std::string leftover_;
    std::size_t leftoverAt_ = 0;
    char* pieceBuffer_ = nullptr;
    bool pieceInFlight_ = false;  // a read (or a hand-on of leftover) into pieceBuffer_
    bool paused_ = false;         // the handler had no memory free; waits for its resume
    bool pieceWaiting_ = false;   // a wait for the socket's next bytes is out
    bool dropAsked_ = false;      // given up while a piece was on its way (AbandonPieces)
    bool discarding_ = false;     // the rest of a payload given up is read into scratch_
    static constexpr std::size_t kScratchBytes = std::size_t{64} << 10;
    std::unique_ptr<char[]> scratch_;
    bool nulLogged_ = false;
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
    bool open_ = false;  // connected: direct writes may start

    // The read side (with writeMutex_, which also tells a close whether a thread still uses the
    // descriptor): who holds it, and whether the strand found it taken when the socket became
    // readable, so that the thread holding it must hand it back.
    enum class Reader { None, Strand, Caller };
    // The strand's from the start until its first wait for readability; for good where it keeps
    // a read outstanding (readsWithoutBlocking_ false).
    Reader reader_ = Reader::Strand;
    bool readerParked_ = false;
    bool readWaitPending_ = false;  // strand only: an async_wait is outstanding
    bool readOn_ = false;           // strand only: OnRead asked for more (ReadNext)
    bool pumping_ = false;          // strand only: inside Pump's loop
    // Strand only, from Start: the socket does not block and the strand reads by Pump (POSIX,
    // dialled connections); otherwise one asynchronous read is kept outstanding.
    bool readsWithoutBlocking_ = false;

    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    State state_ = State::Connecting;
    std::string endReason_;
};

}  // namespace orvalith
