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

// Checks a received header. `expectHello`: this is the first frame of an accepted connection.
// `helloAllowed`: a hello may come now (the first frame of an accepted connection only).
HeaderCheck Decode(const std::uint8_t* bytes, std::uint64_t maxPayload, bool expectHello,
                   HeaderFields& fields);

}  // namespace orvalith::frame
