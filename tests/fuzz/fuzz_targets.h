// The entry code of the fuzz targets. The libFuzzer builds wrap it in LLVMFuzzerTestOneInput;
// fuzz_seed_tests replays the committed seeds through the same functions with the ordinary
// compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame.h"

namespace fuzz {

// Frame decoder. Input: a flags byte (bit 0: the stream of a dialled connection, which must
// start with a challenge, else of an accepted one, which must start with a hello and a proof;
// bits 1-2: the payload limit, one of
// kDecoderLimits), a chunk size byte (0: each read as large as the decoder asks), then the
// stream. The decoder is fed in chunks of that size and checked against a plain reading of
// the same bytes; any disagreement aborts.
inline constexpr std::uint64_t kDecoderLimits[4] = {0, 16, 1024, 1u << 20};

struct DecodeOutcome {
    std::size_t consumed = 0;  // stream bytes the decoder took before it stopped
    std::size_t streamSize = 0;
    std::size_t handshakeFrames = 0;
    std::size_t messages = 0;
    bool midFrame = false;  // the stream ended inside a frame
    orvalith::frame::HeaderCheck refusal = orvalith::frame::HeaderCheck::Ok;
};

DecodeOutcome DecodeFrames(const std::uint8_t* data, std::size_t size);

// Live server. Input: the first byte says how the connection starts (its low two bits: 0 with
// the input's bytes alone; 1 with a whole handshake made with the server's secret; 2 with a
// valid hello, so that the bytes answer the server's challenge); the rest is written as it is
// to a fresh connection to the server, which is then half-closed. Aborts when the server
// keeps that connection open for seconds after the half-close, or dispatches a message on a
// connection that did not prove it knows the secret.
void FeedLiveServer(const std::uint8_t* data, std::size_t size);

// True when the live server answers a well-formed command on a fresh connection.
bool LiveServerAnswers();

}  // namespace fuzz
