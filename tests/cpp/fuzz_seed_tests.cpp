// The fuzz targets' committed seeds (tests/fuzz/seeds), replayed through the same entry code
// with the ordinary compiler: nothing crashes, the decoder reads each seed as its name says,
// and the live server keeps answering after every seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace {

namespace fs = std::filesystem;
using orvalith::frame::HeaderCheck;

// Replays the committed seed files of each fuzz target through the fuzz entry functions. Seeds
// loads every file under FUZZ_SEEDS_DIR/<target> into memory and sorts them by file name, so each
// run goes in a fixed order. The decoder test checks that consumed bytes never pass the stream
// size, and reach it when the stream was accepted and ended on a frame boundary. For names listed
// in kDecoderSeeds, it also compares the frame counts, the midFrame flag and the refusal. The
// live-server test requires the server to answer before any seed, then again after each seed.
struct Seed {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// directory_iterator gives no set order, hence the sort by name, and it throws if the target's
// folder is missing.
std::vector<Seed> Seeds(const std::string& target) {
    std::vector<Seed> seeds;
    for (const auto& entry : fs::directory_iterator(fs::path(FUZZ_SEEDS_DIR) / target)) {
        std::ifstream file(entry.path(), std::ios::binary);
        seeds.push_back({entry.path().filename().string(),
                         {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()}});
    }
    std::sort(seeds.begin(), seeds.end(),
              [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return seeds;
}

// Per seed: handshake frames decoded, messages decoded, whether the bytes ended inside a frame,
// and the refusal reported (Ok when the stream was accepted).
struct Expected {
    std::size_t handshakeFrames;
    std::size_t messages;
    bool midFrame;
    HeaderCheck refusal;
};

// What the seeds written by make_seeds.py hold. Seeds added from findings need no entry.
const std::map<std::string, Expected> kDecoderSeeds = {
    {"valid_handshake", {2, 0, false, HeaderCheck::Ok}},
    {"empty_endpoint", {2, 0, false, HeaderCheck::Ok}},
    {"handshake_then_message", {2, 1, false, HeaderCheck::Ok}},
    {"dialled_challenge_then_frames", {1, 2, false, HeaderCheck::Ok}},
    {"byte_by_byte", {2, 1, false, HeaderCheck::Ok}},
    {"chunks_of_7", {2, 2, false, HeaderCheck::Ok}},
    {"truncated_header", {2, 0, true, HeaderCheck::Ok}},
    {"cut_in_body", {2, 0, true, HeaderCheck::Ok}},
    {"wrong_magic", {0, 0, false, HeaderCheck::BadMagic}},
    {"wrong_version", {0, 0, false, HeaderCheck::BadVersion}},
    {"wrong_kind", {0, 0, false, HeaderCheck::BadKind}},
    {"message_before_hello", {0, 0, false, HeaderCheck::HandshakeExpected}},
    {"message_before_proof", {1, 0, false, HeaderCheck::HandshakeExpected}},
    {"message_before_challenge", {0, 0, false, HeaderCheck::HandshakeExpected}},
    {"named_hello", {0, 0, false, HeaderCheck::BadNameLength}},
    {"second_hello", {1, 0, false, HeaderCheck::HandshakeExpected}},
    {"proof_after_handshake", {2, 0, false, HeaderCheck::UnexpectedHandshake}},
    {"hello_on_dialled", {0, 0, false, HeaderCheck::HandshakeExpected}},
    {"hello_over_handshake_limit", {0, 0, false, HeaderCheck::PayloadTooLarge}},
    {"name_length_0", {2, 0, false, HeaderCheck::BadNameLength}},
    {"name_length_1024", {2, 1, false, HeaderCheck::Ok}},
    {"name_length_1025", {2, 0, false, HeaderCheck::BadNameLength}},
    {"payload_at_limit", {2, 1, false, HeaderCheck::Ok}},
    {"payload_over_limit", {2, 0, false, HeaderCheck::PayloadTooLarge}},
    {"payload_length_max", {2, 0, false, HeaderCheck::PayloadTooLarge}},
    {"limit_zero", {2, 1, false, HeaderCheck::Ok}},
};

TEST(FuzzSeeds, FrameDecoderReadsEverySeedAsItsNameSays) {
    const auto seeds = Seeds("frame_decoder");
    std::size_t checked = 0;
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.name);
        const auto outcome = fuzz::DecodeFrames(seed.bytes.data(), seed.bytes.size());
        EXPECT_LE(outcome.consumed, outcome.streamSize);
        // Only an accepted stream that stopped on a frame boundary must be read to its last byte;
        // a refused or cut-off stream may leave bytes unread.
        if (outcome.refusal == HeaderCheck::Ok && !outcome.midFrame) {
            EXPECT_EQ(outcome.consumed, outcome.streamSize);
        }
        const auto expected = kDecoderSeeds.find(seed.name);
        // Seeds without an entry, such as those added from findings, get only the bound checks
        // above.
        if (expected == kDecoderSeeds.end()) continue;
        ++checked;
        EXPECT_EQ(outcome.handshakeFrames, expected->second.handshakeFrames);
        EXPECT_EQ(outcome.messages, expected->second.messages);
        EXPECT_EQ(outcome.midFrame, expected->second.midFrame);
        EXPECT_EQ(outcome.refusal, expected->second.refusal)
            << orvalith::frame::Describe(outcome.refusal);
    }
    // File names in one folder and map keys are both unique, so this count equals the map's size
    // only if every listed seed was found.
    EXPECT_EQ(checked, kDecoderSeeds.size()) << "a seed named above is missing from the folder";
}

TEST(FuzzSeeds, LiveServerAnswersAfterEverySeed) {
    const auto seeds = Seeds("live_server");
    // With no seeds the loop would pass without testing anything.
    ASSERT_FALSE(seeds.empty());
    ASSERT_TRUE(fuzz::LiveServerAnswers());
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.name);
        // The SCOPED_TRACE above names the seed in any failure, so a server that stops answering
        // points to the seed fed just before.
        fuzz::FeedLiveServer(seed.bytes.data(), seed.bytes.size());
        EXPECT_TRUE(fuzz::LiveServerAnswers());
    }
}

}  // namespace
