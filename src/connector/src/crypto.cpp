/*
 * Hashing, keyed hashing, random bytes and hex text. A private block-buffered SHA-256 state backs
 * both Sha256 and HmacSha256, and HmacSha256 runs it twice: an inner pass over the padded key and
 * the message, then an outer pass over the padded key and the inner digest. RandomBytes asks the
 * operating system for bytes. Hex and FromHex convert between bytes and hex text, and
 * EqualInConstantTime compares two strings without stopping at the first difference.
 */
#include "crypto.h"

#ifdef _WIN32
#include <winsock2.h>
// (winsock2.h must come before windows.h)
#include <windows.h>
#include <bcrypt.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#endif

#include <cstring>

namespace orvalith::crypto {

namespace {

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates right by n; every call here passes a shift from 2 to 25, so neither shift reaches 32.
constexpr std::uint32_t Rotate(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Streaming SHA-256: Update may be called any number of times, then Finish once. Finish pads the
// buffered tail in place, which is why both callers here call it only once, after their last
// Update.
class Sha256State {
  public:
    // Bytes gather in block_; whenever 64 have gathered, Compress folds them into state_ and the
    // buffer restarts. For 100 bytes, one block is compressed and 36 bytes wait. length_ keeps the
    // total for the final length field.
    void Update(std::string_view data) {
        for (const char c : data) {
            block_[filled_++] = static_cast<std::uint8_t>(c);
            if (filled_ == 64) {
                Compress();
                filled_ = 0;
            }
        }
        length_ += data.size();
    }

    Digest Finish() {
        const std::uint64_t bits = length_ * 8;
        block_[filled_++] = 0x80;
        // After the 0x80 byte, the 8-byte length needs bytes 56..63. With 60 bytes buffered,
        // filled_ becomes 61, so zeros finish this block and an extra block carries the length.
        // With 55 bytes buffered, filled_ becomes 56 and one block suffices.
        if (filled_ > 56) {
            while (filled_ < 64) block_[filled_++] = 0;
            Compress();
            filled_ = 0;
        }
        while (filled_ < 56) block_[filled_++] = 0;
        // The bit count goes in most significant byte first, filling bytes 56 to 63.
        for (int i = 7; i >= 0; --i) block_[filled_++] = static_cast<std::uint8_t>(bits >> (8 * i));
        Compress();
        Digest digest;
        // The digest is the eight state words, each written big-endian, giving 32 bytes.
        for (int i = 0; i < 8; ++i) {
            for (int j = 0; j < 4; ++j) {
                digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
            }
        }
        return digest;
    }

  private:
    // Expands the block's 16 big-endian words into a 64-word schedule, runs 64 rounds, and adds
    // the results into state_. All sums wrap modulo 2^32 through unsigned arithmetic.
    void Compress() {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
                   (std::uint32_t{block_[4 * i + 2]} << 8) | std::uint32_t{block_[4 * i + 3]};
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 =
                Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
            const std::uint32_t s0 = Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
        state_[4] += e, state_[5] += f, state_[6] += g, state_[7] += h;
    }

    // Each Sha256State starts from these words, so one object hashes one message.
    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t block_[64] = {};
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

std::string_view View(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

Digest Sha256(std::string_view data) {
    Sha256State state;
    state.Update(data);
    return state.Finish();
}

// Keys longer than 64 bytes are replaced by their 32-byte digest, and shorter keys are
// zero-padded. For example, a 100-byte key becomes its digest plus 32 zero bytes, and an empty key
// becomes all zeros.
Digest HmacSha256(std::string_view key, std::string_view message) {
    constexpr std::size_t kBlock = 64;
    std::string keyBlock(kBlock, '\0');
    if (key.size() > kBlock) {
        const Digest hashed = Sha256(key);
        std::memcpy(keyBlock.data(), hashed.data(), hashed.size());
    } else {
        std::memcpy(keyBlock.data(), key.data(), key.size());
    }
    // The inner and outer pads come from the same key block, XORed with two different bytes.
    std::string inner(kBlock, '\0'), outer(kBlock, '\0');
    for (std::size_t i = 0; i < kBlock; ++i) {
        inner[i] = static_cast<char>(keyBlock[i] ^ 0x36);
        outer[i] = static_cast<char>(keyBlock[i] ^ 0x5c);
    }
    Sha256State innerState;
    innerState.Update(inner);
    innerState.Update(message);
    const Digest innerDigest = innerState.Finish();
    Sha256State outerState;
    outerState.Update(outer);
    // The outer pass hashes the 32 raw digest bytes, not their hex text.
    outerState.Update(View(innerDigest));
    return outerState.Finish();
}

// Returns exactly `count` bytes, or nullopt when they cannot all be filled. A count of zero
// returns an empty string without asking the system.
std::optional<std::string> RandomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (count == 0) return bytes;
#ifdef _WIN32
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                        static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return std::nullopt;
    }
    return bytes;
#else
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so it loops; EINTR retries. Any other failure,
    // or zero, leaves the loop with the bytes already filled, so the fallback below only fills the
    // rest.
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (filled == count) return bytes;
    // A kernel without getrandom: the device gives the same numbers.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    while (filled < count) {
        const ssize_t got = ::read(fd, bytes.data() + filled, count - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (!(got < 0 && errno == EINTR)) {
            break;
        }
    }
    ::close(fd);
    if (filled != count) return std::nullopt;
    return bytes;
#endif
}

// Two lowercase digits per byte, high nibble first: 0xA7 gives "a7".
std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<std::uint8_t>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string Hex(const Digest& digest) {
    return Hex(View(digest));
}

// Accepts either letter case. Odd length or any non-hex character gives nullopt, so "abc" fails,
// while "A7" gives one byte 0xA7 and empty text gives an empty string.
std::optional<std::string> FromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes(text.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = value(text[2 * i]);
        const int low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<char>((high << 4) | low);
    }
    return bytes;
}

// Different sizes return at once, so the length is not hidden. For equal sizes, every byte pair is
// XORed into `difference` with no early exit, so the time depends only on the length.
bool EqualInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace orvalith::crypto
