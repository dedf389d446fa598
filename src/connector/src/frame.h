// The frame header of the wire protocol: 16 bytes, integers unsigned big-endian.
//   0  4  magic "ORVN"
//   4  1  version (1)
//   5  1  kind: 0 message, 1 hello
//   6  2  name length
//   8  8  payload length
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvalith::frame {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kKindMessage = 0;
inline constexpr std::uint8_t kKindHello = 1;
inline constexpr std::size_t kMaxNameLength = 1024;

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
    BadNameLength,     // a message without a name or with one over the limit, or a named hello
    PayloadTooLarge,
    HelloExpected,     // the first frame of an accepted connection must be a hello
    UnexpectedHello,   // a hello after the first frame
};

const char* Describe(HeaderCheck check);

Header Encode(std::uint8_t kind, std::size_t nameLength, std::uint64_t payloadLength);

// Checks a received header. `expectHello`: this is the first frame of an accepted connection;
// a hello is allowed then only.
HeaderCheck Decode(const std::uint8_t* bytes, std::uint64_t maxPayload, bool expectHello,
                   HeaderFields& fields);

// The frames of one connection's incoming stream, without the socket: it says where the next
// bytes go and how many it still needs (the rest of a header, then the frame's body), checks
// each header, and hands out each complete frame. The connector reads into Next() and the
// fuzz targets feed it bytes in any chunks; both run the same checks.
class StreamDecoder {
public:
    enum class Event {
        NeedMore,     // the bytes so far are fine; read Missing() more into Next()
        Frame,        // a frame is complete: IsHello(), NameLength(), TakeBody()
        Refused,      // the header broke a rule, Refusal() says which; the stream is finished
        OutOfMemory,  // no memory for the body the header announced; the stream is finished
    };

    // `accepted`: the stream of a connection this side accepted, whose first frame must be a
    // hello; on a dialled connection every hello is refused.
    StreamDecoder(bool accepted, std::uint64_t maxPayload);

    std::uint8_t* Next();
    std::size_t Missing() const;
    bool InHeader() const { return inHeader_; }
    // `count` bytes (at most Missing()) were written at Next().
    Event Advance(std::size_t count);

    bool IsHello() const { return fields_.kind == kKindHello; }
    std::size_t NameLength() const { return fields_.nameLength; }
    // The complete frame's name and payload, then a NUL, so handlers get C text.
    std::shared_ptr<std::string> TakeBody() { return std::move(body_); }
    HeaderCheck Refusal() const { return refusal_; }
    // The body length the refused or unallocatable header announced (for logs).
    std::uint64_t AnnouncedBodyLength() const;

private:
    Event HeaderComplete();

    const bool accepted_;
    const std::uint64_t maxPayload_;
    bool helloSeen_ = false;
    bool finished_ = false;
    bool inHeader_ = true;
    Header header_{};
    std::size_t filled_ = 0;  // of the header or of the body
    std::size_t bodyLength_ = 0;
    HeaderFields fields_;
    HeaderCheck refusal_ = HeaderCheck::Ok;
    std::shared_ptr<std::string> body_;
};

}  // namespace orvalith::frame
