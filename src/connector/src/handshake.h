// The handshake that opens every connection: each side proves that it knows the user's secret
// without sending it (docs/maintainers/protocol.md).
//
//   dialler  -> acceptor   hello      "<dialler nonce> <endpoint>[ <ticket>]"  (endpoint may be
//                                     empty)
//   acceptor -> dialler    challenge  "<acceptor nonce> <acceptor proof>"
//   dialler  -> acceptor   proof      "<dialler proof>"
//
// Nonces are 32 random bytes and proofs HMAC-SHA-256 digests, all as lower-case hexadecimal.
// ticket         = HMAC(secret, "ORVN2 ticket\n" + dialler nonce + " " + endpoint)
// acceptor proof = HMAC(secret, "ORVN2 acceptor\n" + hello payload + "\n" + acceptor nonce)
// dialler proof  = HMAC(secret, "ORVN2 dialler\n"  + hello payload + "\n" + acceptor nonce)
// The role in each text keeps one side's proof from being replayed as the other's; the fresh
// nonce of each side keeps an old exchange from being replayed at all.
//
// The ticket authenticates nothing (the proofs do); it lets a busy acceptor tell, from the
// first frame, the connections of peers that know the secret from those of peers that do not,
// so that a flood of the latter cannot push the former out before they finish
// (docs/maintainers/security.md). A hello without one is still answered; a hello with a wrong one
// is refused at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalith::handshake {

inline constexpr std::size_t kNonceHexLength = 64;
inline constexpr std::size_t kProofHexLength = 64;
inline constexpr std::size_t kMaxEndpointLength = 300;

// A fresh nonce as hexadecimal text; empty when the system gives no random bytes.
std::string NewNonce();

struct Hello {
    std::string nonce;
    std::string endpoint;
    std::string ticket;  // empty: none
};

// Without a secret: a hello without a ticket.
std::string HelloPayload(const std::string& nonce, const std::string& endpoint);
std::string HelloPayload(std::string_view secret, const std::string& nonce,
                         const std::string& endpoint);
// nullopt unless it is a nonce, a blank, printable ASCII without blanks of at most
// kMaxEndpointLength and, optionally, a blank and a ticket.
std::optional<Hello> ParseHello(std::string_view payload);
// True when the hello carries a ticket and it was made with `secret`.
bool CheckTicket(std::string_view secret, const Hello& hello);

std::string AcceptorProof(std::string_view secret, std::string_view helloPayload,
                          std::string_view acceptorNonce);
std::string DiallerProof(std::string_view secret, std::string_view helloPayload,
                         std::string_view acceptorNonce);

std::string ChallengePayload(std::string_view secret, std::string_view helloPayload,
                             const std::string& acceptorNonce);
// The acceptor's nonce when the challenge proves the acceptor knows `secret`; else nullopt.
std::optional<std::string> CheckChallenge(std::string_view secret, std::string_view helloPayload,
                                          std::string_view challengePayload);
bool CheckProof(std::string_view secret, std::string_view helloPayload,
                std::string_view acceptorNonce, std::string_view proofPayload);

}  // namespace orvalith::handshake
