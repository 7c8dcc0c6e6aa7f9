#include "standin/Handshake.h"

#include "standin/Hmac.h"
#include "standin/Wire.h"

std::string handshakeProof(const std::string& secret, ProofRole role, const HandshakeFacts& facts) {
    std::string message = role == ProofRole::Dialer ? "standin-link dialer" : "standin-link acceptor";
    putText(message, facts.dialer);
    putText(message, facts.acceptor);
    putText(message, facts.dialerNonce);
    putText(message, facts.acceptorNonce);
    return hmacSha256(secret, message);
}
