#include "frame.h"

namespace orvalith::frame {

namespace {
constexpr std::uint8_t kMagic[4] = {'O', 'R', 'V', 'N'};
}

const char* Describe(HeaderCheck check) {
    switch (check) {
        case HeaderCheck::Ok: return "ok";
        case HeaderCheck::BadMagic: return "wrong magic";
        case HeaderCheck::BadVersion: return "unsupported protocol version";
        case HeaderCheck::BadKind: return "unknown frame kind";
        case HeaderCheck::BadNameLength: return "name length out of range";
        case HeaderCheck::PayloadTooLarge: return "payload larger than the limit";
        case HeaderCheck::HelloExpected: return "first frame is not a hello";
        case HeaderCheck::UnexpectedHello: return "hello after the first frame";
    }
    return "unknown";
}

Header Encode(std::uint8_t kind, std::size_t nameLength, std::uint64_t payloadLength) {
    Header header{};
    for (int i = 0; i < 4; ++i) header[i] = kMagic[i];
    header[4] = kVersion;
    header[5] = kind;
    header[6] = static_cast<std::uint8_t>(nameLength >> 8);
    header[7] = static_cast<std::uint8_t>(nameLength);
    for (int i = 0; i < 8; ++i) {
        header[8 + i] = static_cast<std::uint8_t>(payloadLength >> (8 * (7 - i)));
    }
    return header;
}

HeaderCheck Decode(const std::uint8_t* bytes, std::uint64_t maxPayload, bool expectHello,
                   HeaderFields& fields) {
    for (int i = 0; i < 4; ++i) {
        if (bytes[i] != kMagic[i]) return HeaderCheck::BadMagic;
    }
    if (bytes[4] != kVersion) return HeaderCheck::BadVersion;
    fields.kind = bytes[5];
    if (fields.kind != kKindMessage && fields.kind != kKindHello) return HeaderCheck::BadKind;
    fields.nameLength = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    fields.payloadLength = 0;
    for (int i = 0; i < 8; ++i) fields.payloadLength = (fields.payloadLength << 8) | bytes[8 + i];

    if (expectHello && fields.kind != kKindHello) return HeaderCheck::HelloExpected;
    if (!expectHello && fields.kind == kKindHello) return HeaderCheck::UnexpectedHello;
    if (fields.kind == kKindHello ? fields.nameLength != 0
                                  : (fields.nameLength == 0 || fields.nameLength > kMaxNameLength)) {
        return HeaderCheck::BadNameLength;
    }
    if (fields.payloadLength > maxPayload) return HeaderCheck::PayloadTooLarge;
    return HeaderCheck::Ok;
}

}  // namespace orvalith::frame
