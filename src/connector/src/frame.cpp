/*
 * Turns the 16-byte frame header to and from bytes and decodes one connection's incoming stream.
 * StreamDecoder alternates between filling header_ and filling a heap body. HeaderComplete calls
 * Decode with the kind that Expected() derives from stage_, so each handshake step is enforced in
 * order before any message is allowed. Body buffers grow by realloc and keep one spare byte for a
 * closing NUL. Once a header is refused or memory runs out, finished_ stays set and every later
 * Advance repeats that outcome.
 */
#include "frame.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace orvalith::frame {

namespace {
constexpr std::uint8_t kMagic[4] = {'O', 'R', 'V', 'N'};

// Any kind other than a message counts as a handshake step; callers rely on Decode having already
// refused kinds above kKindProof.
bool IsHandshake(std::uint8_t kind) {
    return kind != kKindMessage;
}
}  // namespace

const char* Describe(HeaderCheck check) {
    switch (check) {
        case HeaderCheck::Ok:
            return "ok";
        case HeaderCheck::BadMagic:
            return "wrong magic";
        case HeaderCheck::BadVersion:
            return "unsupported protocol version";
        case HeaderCheck::BadKind:
            return "unknown frame kind";
        case HeaderCheck::BadNameLength:
            return "name length out of range";
        case HeaderCheck::PayloadTooLarge:
            return "payload larger than the limit";
        case HeaderCheck::HandshakeExpected:
            return "not the expected step of the handshake";
        case HeaderCheck::UnexpectedHandshake:
            return "handshake frame after the handshake";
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

HeaderCheck Decode(const std::uint8_t* bytes, std::uint64_t maxPayload, std::uint8_t expected,
                   HeaderFields& fields) {
    for (int i = 0; i < 4; ++i) {
        if (bytes[i] != kMagic[i]) return HeaderCheck::BadMagic;
    }
    if (bytes[4] != kVersion) return HeaderCheck::BadVersion;
    fields.kind = bytes[5];
    if (fields.kind > kKindProof) return HeaderCheck::BadKind;
    fields.nameLength = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    fields.payloadLength = 0;
    for (int i = 0; i < 8; ++i) fields.payloadLength = (fields.payloadLength << 8) | bytes[8 + i];

    // A kind mismatch is reported before the name and payload checks. When a handshake step is
    // expected, any other kind gives HandshakeExpected, even a different step. Once messages are
    // expected, any handshake kind gives UnexpectedHandshake.
    if (fields.kind != expected) {
        return IsHandshake(expected) ? HeaderCheck::HandshakeExpected
                                     : HeaderCheck::UnexpectedHandshake;
    }
    // Handshake frames carry no name; a message needs 1 to kMaxNameLength bytes of name.
    if (IsHandshake(fields.kind) ? fields.nameLength != 0
                                 : (fields.nameLength == 0 || fields.nameLength > kMaxNameLength)) {
        return HeaderCheck::BadNameLength;
    }
    const std::uint64_t limit = IsHandshake(fields.kind) ? kMaxHandshakePayload : maxPayload;
    if (fields.payloadLength > limit) return HeaderCheck::PayloadTooLarge;
    return HeaderCheck::Ok;
}

Body::~Body() {
    std::free(data_);
}

StreamDecoder::StreamDecoder(bool accepted, std::uint64_t maxPayload)
    : accepted_(accepted), maxPayload_(maxPayload) {}

// Maps stage_ to the kind the next header must carry: an accepted stream wants hello and then
// proof, a dialled one wants challenge; after those steps, messages.
std::uint8_t StreamDecoder::Expected() const {
    if (accepted_) {
        if (stage_ == 0) return kKindHello;
        if (stage_ == 1) return kKindProof;
    } else if (stage_ == 0) {
        return kKindChallenge;
    }
    return kKindMessage;
}

std::uint8_t* StreamDecoder::Next() {
    if (finished_) return nullptr;
    return inHeader_ ? header_.data() + filled_
                     : reinterpret_cast<std::uint8_t*>(body_->data_) + filled_;
}

std::size_t StreamDecoder::Missing() const {
    if (finished_) return 0;
    // Bounded by capacity_, not bodyLength_, so a peer's announced length never lets a write run
    // past the allocated part.
    return (inHeader_ ? kHeaderSize : capacity_) - filled_;
}

std::uint64_t StreamDecoder::AnnouncedBodyLength() const {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Adds with saturation: if nameLength + payloadLength would pass 2^64 - 1, the maximum is
    // returned instead of a small wrapped number.
    return fields_.payloadLength > max - fields_.nameLength
               ? max
               : fields_.nameLength + fields_.payloadLength;
}

// Makes room for more of the body: the buffer doubles, up to the body's length. realloc keeps
// what arrived (and, for large blocks, usually remaps instead of copying).
bool StreamDecoder::Grow() {
    // For a 200000-byte body this gives 65536, then 131072, then 200000 rather than 262144. A
    // zero-length body gets 0 here and still one byte for the NUL.
    const std::size_t wanted =
        capacity_ == 0 ? std::min(bodyLength_, kFirstBodyChunk)
                       : std::min(bodyLength_, std::max(capacity_ * 2, kFirstBodyChunk));
    void* grown = std::realloc(body_->data_, wanted + 1);
    if (grown == nullptr) return false;
    body_->data_ = static_cast<char*>(grown);
    capacity_ = wanted;
    return true;
}

StreamDecoder::Event StreamDecoder::Advance(std::size_t count) {
    if (finished_) return refusal_ != HeaderCheck::Ok ? Event::Refused : Event::OutOfMemory;
    filled_ += std::min(count, Missing());
    if (inHeader_) {
        if (filled_ < kHeaderSize) return Event::NeedMore;
        return HeaderComplete();
    }
    // Fires once per message, as soon as the whole name has arrived. With an empty payload there
    // is nothing to redirect, so the frame simply completes.
    if (reportNames_ && !nameReported_ && fields_.kind == kKindMessage &&
        fields_.payloadLength > 0 && filled_ >= fields_.nameLength) {
        nameReported_ = true;
        return Event::Name;
    }
    if (filled_ < bodyLength_) {
        if (filled_ < capacity_) return Event::NeedMore;
        if (Grow()) return Event::NeedMore;
        body_.reset();
        finished_ = true;
        return Event::OutOfMemory;
    }
    // The body is complete; the next bytes start a header.
    body_->data_[bodyLength_] = '\0';
    body_->size_ = bodyLength_ + 1;
    inHeader_ = true;
    filled_ = 0;
    return Event::Frame;
}

StreamDecoder::Event StreamDecoder::HeaderComplete() {
    refusal_ = Decode(header_.data(), maxPayload_, Expected(), fields_);
    if (refusal_ != HeaderCheck::Ok) {
        finished_ = true;
        return Event::Refused;
    }
    // stage_ advances only after an accepted header, so Expected() moves on exactly one step per
    // handshake frame.
    if (InHandshake()) ++stage_;
    filled_ = 0;
    // A limit set near 2^64 could announce a body whose length (plus the NUL) wraps around.
    if (fields_.payloadLength > std::numeric_limits<std::size_t>::max() - kMaxNameLength - 1) {
        finished_ = true;
        return Event::OutOfMemory;
    }
    // This sum cannot wrap: after Decode, nameLength is at most kMaxNameLength, and the check
    // above leaves room for it and the NUL.
    bodyLength_ = fields_.nameLength + static_cast<std::size_t>(fields_.payloadLength);
    capacity_ = 0;
    nameReported_ = false;
    body_ = std::make_shared<Body>();
    if (!Grow()) {
        body_.reset();
        finished_ = true;
        return Event::OutOfMemory;
    }
    if (bodyLength_ == 0) {  // an empty handshake frame
        body_->data_[0] = '\0';
        body_->size_ = 1;
        return Event::Frame;
    }
    inHeader_ = false;
    return Event::NeedMore;
}

std::string_view StreamDecoder::Name() const {
    return body_ ? std::string_view(body_->data_, fields_.nameLength) : std::string_view();
}

std::string_view StreamDecoder::PayloadSoFar() const {
    if (!body_ || filled_ <= fields_.nameLength) return {};
    return std::string_view(body_->data_ + fields_.nameLength, filled_ - fields_.nameLength);
}

void StreamDecoder::StreamPayload() {
    streaming_ = true;
    // With a 5-byte name, a 100-byte payload and filled_ 20, 15 payload bytes have arrived,
    // leaving 85 for the caller.
    payloadLeft_ = fields_.payloadLength - (filled_ - fields_.nameLength);
}

bool StreamDecoder::Streamed(std::size_t count) {
    // The name and the first bytes were only kept for the caller to copy.
    if (body_) {
        body_.reset();
        capacity_ = 0;
    }
    payloadLeft_ -= std::min<std::uint64_t>(count, payloadLeft_);
    if (payloadLeft_ > 0) return false;
    streaming_ = false;
    inHeader_ = true;
    filled_ = 0;
    return true;
}

}  // namespace orvalith::frame
