/*
 * Builds and checks the three handshake payloads. Every ticket and proof is an HMAC-SHA-256, under
 * the shared secret, of a text with a fixed prefix, rendered as hex. The dialler makes the hello,
 * and the acceptor parses it, may check its ticket and answers with ChallengePayload. The dialler
 * verifies that answer with CheckChallenge and replies with DiallerProof, which the acceptor
 * checks with CheckProof. Both sides must pass the same hello payload bytes, because the proofs
 * cover them verbatim.
 */
#include "handshake.h"

#include "crypto.h"

namespace orvalith::handshake {

namespace {

constexpr std::size_t kNonceBytes = 32;

bool IsLowerHex(std::string_view text, std::size_t length) {
    // Only exact length and lower case pass, so an upper-case nonce or ticket is refused even
    // though it spells the same bytes.
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string Proof(std::string_view role, std::string_view secret, std::string_view helloPayload,
                  std::string_view acceptorNonce) {
    std::string text = "ORVN2 ";
    text += role;
    text += '\n';
    text += helloPayload;
    text += '\n';
    text += acceptorNonce;
    return crypto::Hex(crypto::HmacSha256(secret, text));
}

}  // namespace

std::string NewNonce() {
    const auto bytes = crypto::RandomBytes(kNonceBytes);
    // 32 random bytes give 64 hex characters, matching kNonceHexLength; an empty string means the
    // generator failed.
    return bytes ? crypto::Hex(*bytes) : std::string();
}

std::string HelloPayload(const std::string& nonce, const std::string& endpoint) {
    return nonce + " " + endpoint;
}

namespace {

std::string Ticket(std::string_view secret, std::string_view nonce, std::string_view endpoint) {
    std::string text = "ORVN2 ticket\n";
    text += nonce;
    text += ' ';
    text += endpoint;
    return crypto::Hex(crypto::HmacSha256(secret, text));
}

}  // namespace

std::string HelloPayload(std::string_view secret, const std::string& nonce,
                         const std::string& endpoint) {
    return HelloPayload(nonce, endpoint) + " " + Ticket(secret, nonce, endpoint);
}

bool CheckTicket(std::string_view secret, const Hello& hello) {
    // A hello without a ticket fails here just as a wrong ticket does; hello.ticket.empty() tells
    // the two apart.
    return !hello.ticket.empty() &&
           crypto::EqualInConstantTime(hello.ticket, Ticket(secret, hello.nonce, hello.endpoint));
}

std::optional<Hello> ParseHello(std::string_view payload) {
    if (payload.size() < kNonceHexLength + 1 || payload[kNonceHexLength] != ' ') {
        return std::nullopt;
    }
    Hello hello;
    hello.nonce = std::string(payload.substr(0, kNonceHexLength));
    std::string_view endpoint = payload.substr(kNonceHexLength + 1);
    // Everything after the first blank of the rest is the ticket. "<64 hex> host:1 <64 hex>"
    // splits into nonce, "host:1" and ticket, while "<64 hex> " leaves an empty endpoint and no
    // ticket.
    if (const auto blank = endpoint.find(' '); blank != std::string_view::npos) {
        hello.ticket = std::string(endpoint.substr(blank + 1));
        endpoint = endpoint.substr(0, blank);
        if (!IsLowerHex(hello.ticket, kProofHexLength)) return std::nullopt;
    }
    if (!IsLowerHex(hello.nonce, kNonceHexLength) || endpoint.size() > kMaxEndpointLength) {
        return std::nullopt;
    }
    for (const char c : endpoint) {
        // Only 0x21 to 0x7E pass, which excludes blanks, controls and bytes above ASCII.
        if (c <= ' ' || c > '~') return std::nullopt;
    }
    hello.endpoint = std::string(endpoint);
    return hello;
}

std::string AcceptorProof(std::string_view secret, std::string_view helloPayload,
                          std::string_view acceptorNonce) {
    return Proof("acceptor", secret, helloPayload, acceptorNonce);
}

std::string DiallerProof(std::string_view secret, std::string_view helloPayload,
                         std::string_view acceptorNonce) {
    return Proof("dialler", secret, helloPayload, acceptorNonce);
}

std::string ChallengePayload(std::string_view secret, std::string_view helloPayload,
                             const std::string& acceptorNonce) {
    return acceptorNonce + " " + AcceptorProof(secret, helloPayload, acceptorNonce);
}

std::optional<std::string> CheckChallenge(std::string_view secret, std::string_view helloPayload,
                                          std::string_view challengePayload) {
    // The payload must be exactly 64 + 1 + 64 = 129 characters, with the blank at index 64.
    if (challengePayload.size() != kNonceHexLength + 1 + kProofHexLength ||
        challengePayload[kNonceHexLength] != ' ') {
        return std::nullopt;
    }
    const std::string_view nonce = challengePayload.substr(0, kNonceHexLength);
    const std::string_view proof = challengePayload.substr(kNonceHexLength + 1);
    // A nonce that is not 64 lower-case hex characters is refused before any HMAC is computed. The
    // proof comparison then takes the same time wherever a mismatch lies.
    if (!IsLowerHex(nonce, kNonceHexLength)) return std::nullopt;
    if (!crypto::EqualInConstantTime(proof, AcceptorProof(secret, helloPayload, nonce))) {
        return std::nullopt;
    }
    return std::string(nonce);
}

bool CheckProof(std::string_view secret, std::string_view helloPayload,
                std::string_view acceptorNonce, std::string_view proofPayload) {
    // The length is checked first; only a 64-character payload reaches the constant-time
    // comparison.
    return proofPayload.size() == kProofHexLength &&
           crypto::EqualInConstantTime(proofPayload,
                                       DiallerProof(secret, helloPayload, acceptorNonce));
}

}  // namespace orvalith::handshake
