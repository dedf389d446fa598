// Fuzz target: the connector's stream decoder (frame::StreamDecoder, the code every connection
// reads through), fed across arbitrary chunk boundaries and compared with a plain reading of
// the frame layout.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_targets.h"

namespace fuzz {

namespace {

using orvalith::frame::HeaderCheck;
using orvalith::frame::StreamDecoder;

[[noreturn]] void Fail(const char* what, std::size_t at) {
    std::fprintf(stderr, "frame decoder: %s (stream offset %zu)\n", what, at);
    std::abort();
}

// Folds `count` bytes most significant first; for example, the bytes 0x01 0x02 give 258.
std::uint64_t BigEndian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// The frame layout read directly off the whole stream: what the decoder should report.
DecodeOutcome PlainReading(const std::uint8_t* stream, std::size_t size, bool accepted,
                           std::uint64_t limit) {
    DecodeOutcome outcome;
    outcome.streamSize = size;
    std::size_t at = 0;
    while (at < size) {
        // A frame header is 16 bytes, so a shorter remainder means the stream ends inside a
        // header.
        if (size - at < 16) {
            outcome.midFrame = true;
            break;
        }
        const std::uint8_t* header = stream + at;
        // Header layout as read here: bytes 0-3 are the magic, byte 4 is the version, byte 5 is
        // the kind, bytes 6-7 are the name length and bytes 8-15 are the payload length.
        const std::uint8_t kind = header[5];
        const std::uint64_t nameLength = BigEndian(header + 6, 2);
        const std::uint64_t payloadLength = BigEndian(header + 8, 8);
        // Accepted: hello (1), proof (3), then messages; dialled: challenge (2), then messages.
        const std::size_t step = outcome.handshakeFrames;
        // Kind 0 means a message is expected. For an accepted stream, one handshake frame so far
        // expects kind 3; after two, only messages are allowed.
        const int expected = accepted ? (step == 0 ? 1 : step == 1 ? 3 : 0) : (step == 0 ? 2 : 0);
        HeaderCheck check = HeaderCheck::Ok;
        // The checks run in this order, so the first failing one is the refusal the decoder must
        // also report.
        if (std::memcmp(header, "ORVN", 4) != 0) {
            check = HeaderCheck::BadMagic;
        } else if (header[4] != 2) {
            check = HeaderCheck::BadVersion;
        } else if (kind > 3) {
            check = HeaderCheck::BadKind;
        } else if (kind != expected) {
            // A wrong kind is reported as HandshakeExpected while a handshake frame is still due,
            // and as UnexpectedHandshake once messages are due.
            check = expected != 0 ? HeaderCheck::HandshakeExpected : HeaderCheck::UnexpectedHandshake;
        } else if (kind != 0 ? nameLength != 0 : nameLength == 0 || nameLength > 1024) {
            check = HeaderCheck::BadNameLength;
        } else if (payloadLength > (kind != 0 ? 512 : limit)) {
            check = HeaderCheck::PayloadTooLarge;
        }
        if (check != HeaderCheck::Ok) {
            outcome.refusal = check;
            // A refused frame counts only its 16 header bytes as consumed, matching a decoder that
            // stops once the header is read.
            outcome.consumed = at + 16;
            return outcome;
        }
        // The sum stays in 64 bits because the payload limit caps `payloadLength` at most at 1 <<
        // 20 before this point.
        const std::uint64_t frameSize = 16 + nameLength + payloadLength;
        if (size - at < frameSize) {
            outcome.midFrame = true;
            break;
        }
        (kind != 0 ? outcome.handshakeFrames : outcome.messages)++;
        at += frameSize;
    }
    outcome.consumed = size;
    return outcome;
}

}  // namespace

DecodeOutcome DecodeFrames(const std::uint8_t* data, std::size_t size) {
    // Fewer than two bytes leave no room for the flags and chunk bytes, so the input is skipped.
    if (size < 2) return {};
    const bool accepted = (data[0] & 1) == 0;
    // For example, a flags byte of 0x05 selects a dialled stream (bit 0 set) and
    // `kDecoderLimits[2]`, a limit of 1024.
    const std::uint64_t limit = kDecoderLimits[(data[0] >> 1) & 3];
    const std::size_t chunk = data[1];
    const std::uint8_t* stream = data + 2;
    size -= 2;

    DecodeOutcome outcome;
    outcome.streamSize = size;
    StreamDecoder decoder(accepted, limit);
    std::size_t at = 0;
    std::size_t frameStart = 0;
    bool stopped = false;
    while (at < size && !stopped) {
        const std::size_t missing = decoder.Missing();
        // While bytes remain and nothing was refused, the decoder must always offer a buffer that
        // wants bytes.
        if (missing == 0 || decoder.Next() == nullptr) Fail("nothing to read into", at);
        // A chunk of 0 feeds exactly what the decoder asks for. A chunk of 3 against 16 missing
        // header bytes feeds 3 bytes.
        std::size_t count = chunk == 0 ? missing : std::min<std::size_t>(chunk, missing);
        count = std::min(count, size - at);
        std::memcpy(decoder.Next(), stream + at, count);
        at += count;
        switch (decoder.Advance(count)) {
            case StreamDecoder::Event::NeedMore:
                if (decoder.Missing() == 0) Fail("needs more but misses nothing", at);
                break;
            case StreamDecoder::Event::Frame: {
                const auto body = decoder.TakeBody();
                // The body carries one extra NUL byte after the frame's name and payload, so
                // `bodyLength` excludes it.
                if (!body || body->size() == 0 || body->data()[body->size() - 1] != '\0') {
                    Fail("body not NUL-terminated", at);
                }
                const std::size_t bodyLength = body->size() - 1;
                // The bytes fed since the previous frame boundary must be exactly the header plus
                // the body.
                if (at - frameStart != 16 + bodyLength) Fail("frame size differs from its bytes", at);
                if (std::memcmp(body->data(), stream + frameStart + 16, bodyLength) != 0) {
                    Fail("body differs from the stream", at);
                }
                // The name and payload rules here mirror those in `PlainReading`, applied to what
                // the decoder reports.
                if (decoder.NameLength() > bodyLength) Fail("name longer than the body", at);
                const bool handshake = decoder.Kind() != orvalith::frame::kKindMessage;
                if (bodyLength - decoder.NameLength() > (handshake ? 512 : limit)) {
                    Fail("payload over the limit", at);
                }
                if (handshake ? decoder.NameLength() != 0
                              : decoder.NameLength() == 0 || decoder.NameLength() > 1024) {
                    Fail("name length out of range", at);
                }
                (handshake ? outcome.handshakeFrames : outcome.messages)++;
                // Marks the next frame boundary, used for the body comparison and for `midFrame`.
                frameStart = at;
                break;
            }
            case StreamDecoder::Event::Refused:
                outcome.refusal = decoder.Refusal();
                if (outcome.refusal == HeaderCheck::Ok) Fail("refused without a reason", at);
                // After a refusal the decoder must ask for nothing more, and the loop stops
                // feeding it.
                if (decoder.Missing() != 0) Fail("still reading after a refusal", at);
                stopped = true;
                break;
            case StreamDecoder::Event::OutOfMemory:
                Fail("out of memory under a small limit", at);
            // This decoder was never asked to report names, so a Name event is a failure.
            case StreamDecoder::Event::Name:  // only for a decoder asked to (ReportNames)
                Fail("a name reported unasked", at);
        }
    }
    if (at > size) Fail("consumed more than the stream", at);
    outcome.consumed = at;
    // The stream ended inside a frame when it was not refused and bytes arrived after the last
    // whole frame.
    outcome.midFrame = !stopped && at != frameStart;

    // The same bytes, read in one piece, must give identical counts, refusal and end state.
    const DecodeOutcome plain = PlainReading(stream, size, accepted, limit);
    if (plain.consumed != outcome.consumed || plain.handshakeFrames != outcome.handshakeFrames ||
        plain.messages != outcome.messages || plain.midFrame != outcome.midFrame ||
        plain.refusal != outcome.refusal) {
        Fail("decoder and plain reading disagree", at);
    }
    return outcome;
}

}  // namespace fuzz

#ifdef RADUVIRODA_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DecodeFrames(data, size);
    return 0;
}
#endif
