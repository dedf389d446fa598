// The few primitives the handshake needs: SHA-256 and HMAC-SHA-256, random bytes from the
// operating system, hexadecimal text and a comparison whose time does not depend on where two
// byte strings first differ. Written here so that the connector needs no crypto library on
// either platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalith::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view message);

// `count` bytes from the system's cryptographic generator (getrandom or /dev/urandom on POSIX,
// BCryptGenRandom on Windows); nullopt when it cannot deliver them.
std::optional<std::string> RandomBytes(std::size_t count);

std::string Hex(std::string_view bytes);
std::string Hex(const Digest& digest);
// Lower- or upper-case hexadecimal text to bytes; nullopt for an odd length or another
// character.
std::optional<std::string> FromHex(std::string_view text);

bool EqualInConstantTime(std::string_view a, std::string_view b);

}  // namespace orvalith::crypto
