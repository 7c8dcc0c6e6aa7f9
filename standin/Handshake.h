// The proofs exchanged when two stand-ins link. Each side proves that it holds
// the secret both configured for the other, over both nonces and both handles,
// with a role label so that one side's proof can never be replayed as the
// other's.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kNonceSize = 32;

enum class ProofRole { Dialer, Acceptor };

struct HandshakeFacts {
    std::string dialer;   // handle of the side that dialled
    std::string acceptor; // handle of the side that accepted
    std::string dialerNonce;
    std::string acceptorNonce;
};

// The 32-byte proof of role over facts, or "" when CNG fails.
std::string handshakeProof(const std::string& secret, ProofRole role, const HandshakeFacts& facts);
