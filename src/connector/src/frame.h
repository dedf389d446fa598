// The frame header of the wire protocol: 16 bytes, integers unsigned big-endian.
//   0  4  magic "ORVN"
//   4  1  version (2)
//   5  1  kind: 0 message, 1 hello, 2 challenge, 3 proof
//   6  2  name length
//   8  8  payload length
//
// A connection starts with a handshake of three frames (docs/maintainers/protocol.md): the side
// that dialled sends a hello, the side that accepted answers with a challenge, the dialling side
// sends its proof. Only then do messages pass, in both directions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvalith::frame {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::uint8_t kKindMessage = 0;
inline constexpr std::uint8_t kKindHello = 1;
inline constexpr std::uint8_t kKindChallenge = 2;
inline constexpr std::uint8_t kKindProof = 3;
inline constexpr std::size_t kMaxNameLength = 1024;
// The payload of a handshake frame is a few nonces and digests as text.
inline constexpr std::uint64_t kMaxHandshakePayload = 512;
// The first piece of a body's buffer; it grows (doubling) as the bytes arrive, so that an
// announced length alone never allocates more than this.
inline constexpr std::size_t kFirstBodyChunk = std::size_t{64} << 10;

using Header = std::array<std::uint8_t, kHeaderSize>;

struct HeaderFields {
    std::uint8_t kind = kKindMessage;
    std::uint16_t nameLength = 0;
    std::uint64_t payloadLength = 0;
};

enum class HeaderCheck {
    Ok,
    BadMagic,
    BadVersion,
    BadKind,
    BadNameLength,  // a message without a name or with one over the limit, or a named
                    // handshake frame
    PayloadTooLarge,
    HandshakeExpected,    // the handshake is not finished: a message came, or the wrong step
    UnexpectedHandshake,  // a handshake frame after the handshake
};

const char* Describe(HeaderCheck check);

Header Encode(std::uint8_t kind, std::size_t nameLength, std::uint64_t payloadLength);

// Checks a received header. `expected` is the kind the stream must carry now: a step of the
// handshake, or kKindMessage once it is done.
HeaderCheck Decode(const std::uint8_t* bytes, std::uint64_t maxPayload, std::uint8_t expected,
                   HeaderFields& fields);

// A received frame's name and payload, then a NUL, so that handlers get C text.
class Body {
  public:
    Body() = default;
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    // Name, payload and the NUL.
    std::size_t size() const { return size_; }

  private:
    friend class StreamDecoder;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The frames of one connection's incoming stream, without the socket: it says where the next
// bytes go and how many it still needs (the rest of a header, then the frame's body), checks
// each header, and hands out each complete frame. The connector reads into Next() and the
// fuzz targets feed it bytes in any chunks; both run the same checks.
class StreamDecoder {
  public:
    enum class Event {
        NeedMore,  // the bytes so far are fine; read at most Missing() more into Next()
        Name,      // (ReportNames only) a message's name is complete and a payload follows: Name(),
                   // then StreamPayload(), or Advance(0) to go on keeping the body
        Frame,     // a frame is complete: Kind(), NameLength(), TakeBody()
        Refused,   // the header broke a rule, Refusal() says which; the stream is finished
        OutOfMemory,  // no memory for the body's next piece; the stream is finished
    };

    // `accepted`: the stream of a connection this side accepted (it carries hello, proof, then
    // messages); else a dialled one (challenge, then messages).
    StreamDecoder(bool accepted, std::uint64_t maxPayload);

    std::uint8_t* Next();
    // How many bytes may be written at Next() now: the rest of the header, or of the body's
    // buffer as far as it has grown.
    std::size_t Missing() const;
    // Between frames: no byte of the next frame has arrived.
    bool AtBoundary() const { return inHeader_ && filled_ == 0; }
    bool InHandshake() const { return stage_ < (accepted_ ? 2 : 1); }
    // `count` bytes (at most Missing()) were written at Next().
    Event Advance(std::size_t count);

    // Messages: stop after the name (Event::Name), so that the payload may go elsewhere.
    void ReportNames() { reportNames_ = true; }
    // After Event::Name: the name, and what arrived of the payload with it so far.
    std::string_view Name() const;
    std::string_view PayloadSoFar() const;
    // After Event::Name: the payload is not kept here; the caller reads its remaining
    // PayloadLeft() bytes itself and reports them with Streamed. What PayloadSoFar showed
    // counts as streamed already, and stays readable until the first Streamed call.
    void StreamPayload();
    bool Streaming() const { return streaming_; }
    std::uint64_t PayloadLeft() const { return payloadLeft_; }
    // `count` bytes of a streamed payload were read; true when that completes it (the next
    // bytes start a header).
    bool Streamed(std::size_t count);

    std::uint8_t Kind() const { return fields_.kind; }
    std::size_t NameLength() const { return fields_.nameLength; }
    std::shared_ptr<Body> TakeBody() { return std::move(body_); }
    HeaderCheck Refusal() const { return refusal_; }
    // The body length the refused or unallocatable header announced (for logs).
    std::uint64_t AnnouncedBodyLength() const;

  private:
    Event HeaderComplete();
    bool Grow();
    std::uint8_t Expected() const;

    const bool accepted_;
    const std::uint64_t maxPayload_;
    int stage_ = 0;  // frames received so far, up to the end of the handshake
    bool finished_ = false;
    bool inHeader_ = true;
    Header header_{};
    std::size_t filled_ = 0;  // of the header or of the body
    std::size_t bodyLength_ = 0;
    std::size_t capacity_ = 0;  // of the body's buffer, not counting the NUL
    HeaderFields fields_;
    HeaderCheck refusal_ = HeaderCheck::Ok;
    std::shared_ptr<Body> body_;
    bool reportNames_ = false;
    bool nameReported_ = false;
    bool streaming_ = false;
    std::uint64_t payloadLeft_ = 0;
};

}  // namespace orvalith::frame
