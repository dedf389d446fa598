#include "frame.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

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

StreamDecoder::StreamDecoder(bool accepted, std::uint64_t maxPayload)
    : accepted_(accepted), maxPayload_(maxPayload) {}

std::uint8_t* StreamDecoder::Next() {
    if (finished_) return nullptr;
    return inHeader_ ? header_.data() + filled_
                     : reinterpret_cast<std::uint8_t*>(body_->data()) + filled_;
}

std::size_t StreamDecoder::Missing() const {
    if (finished_) return 0;
    return (inHeader_ ? kHeaderSize : bodyLength_) - filled_;
}

std::uint64_t StreamDecoder::AnnouncedBodyLength() const {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return fields_.payloadLength > max - fields_.nameLength ? max
                                                            : fields_.nameLength + fields_.payloadLength;
}

StreamDecoder::Event StreamDecoder::Advance(std::size_t count) {
    if (finished_) return refusal_ != HeaderCheck::Ok ? Event::Refused : Event::OutOfMemory;
    filled_ += std::min(count, Missing());
    if (Missing() > 0) return Event::NeedMore;
    if (inHeader_) return HeaderComplete();
    // The body is complete; the next bytes start a header.
    inHeader_ = true;
    filled_ = 0;
    return Event::Frame;
}

StreamDecoder::Event StreamDecoder::HeaderComplete() {
    const bool expectHello = accepted_ && !helloSeen_;
    refusal_ = Decode(header_.data(), maxPayload_, expectHello, fields_);
    if (refusal_ != HeaderCheck::Ok) {
        finished_ = true;
        return Event::Refused;
    }
    if (IsHello()) helloSeen_ = true;
    filled_ = 0;
    // A limit set near 2^64 could announce a body whose length (plus the NUL) wraps around.
    if (fields_.payloadLength > std::numeric_limits<std::size_t>::max() - kMaxNameLength - 1) {
        finished_ = true;
        return Event::OutOfMemory;
    }
    bodyLength_ = fields_.nameLength + static_cast<std::size_t>(fields_.payloadLength);
    body_ = std::make_shared<std::string>();
    try {
        body_->resize(bodyLength_ + 1);
    } catch (const std::bad_alloc&) {
        body_.reset();
        finished_ = true;
        return Event::OutOfMemory;
    } catch (const std::length_error&) {
        body_.reset();
        finished_ = true;
        return Event::OutOfMemory;
    }
    (*body_)[bodyLength_] = '\0';
    if (bodyLength_ == 0) {  // an empty hello
        return Event::Frame;
    }
    inHeader_ = false;
    return Event::NeedMore;
}

}  // namespace orvalith::frame
