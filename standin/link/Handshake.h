// The handshake of link protocol 3, a CPace exchange (see Cpace.h) with key
// confirmation. The dialer sends Hello (version, both handles, a fresh session
// id and its CPace point); the acceptor answers Challenge (its point); the
// dialer answers Proof (its confirmation and the header of its sealed stream);
// the acceptor checks it and answers Ready (whether it keeps this link, its
// confirmation and the header of its sealed stream). The dialer confirms
// first, so an acceptor never tells a stranger anything before the stranger
// has spent its one guess. Every key of the link comes from CPace's session
// key under its own label: the two confirmations, one secret-stream key per
// direction. The handles and the version are bound through the channel
// identifier, the points through the session key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "standin/link/Cpace.h"
#include "standin/link/SecretBytes.h"

constexpr uint16_t kLinkProtocol = 3;
constexpr size_t kSessionKeySize = 32;
constexpr size_t kConfirmationSize = 32;
constexpr size_t kStreamHeaderSize = 24;
// The longest handle a Hello may carry.
constexpr size_t kMaxHelloHandle = 64;

enum class ProofRole { Dialer, Acceptor };

// What the acceptor's Ready says of the link it confirms.
enum class ReadyStatus : uint8_t {
    Keep = 0,    // the link is up
    Crossed = 1, // both dialled at once: this one gives way to the other
};

struct HelloFacts {
    uint16_t version = kLinkProtocol;
    std::string dialer;   // handle of the side that dialled
    std::string acceptor; // handle of the side that accepted
    std::string sessionId;
    std::string dialerPoint;
};

// The contact's link key: its configured secret text stretched with
// libsodium's password hashing (Argon2id, 64 MiB), salted with both handles,
// so a secret configured on several stand-ins of one user still gives each
// pair its own key. Both sides get the same key whichever way round the
// handles are given. Done once per contact at start; empty when it fails (no
// memory). CPace then never lets the network test a guess of it.
SecretBytes deriveLinkKey(const std::string& secret, const std::string& ownHandle,
                          const std::string& peerHandle);

std::string helloPayload(const HelloFacts& facts);

enum class HelloCheck { Ok, Malformed, OtherVersion };
// Reads a Hello into facts. A version other than ours is reported before
// anything else is read, since its layout may differ; facts.version holds it.
HelloCheck parseHello(const std::string& payload, HelloFacts& facts);

// One side of the handshake's key schedule. Every key is in guarded memory
// and is wiped by forget() or when the object goes.
class HandshakeKeys {
  public:
    // Fixes the session (handles, version, session id in facts) and makes our
    // CPace point under linkKey.
    bool begin(ProofRole self, const SecretBytes& linkKey, const HelloFacts& facts);
    const std::string& ownPoint() const {
        return self == ProofRole::Dialer ? dialerPoint : acceptorPoint;
    }
    // Agrees on the session's keys with the peer's point; false when the point
    // is unusable (not on the group, or a product of the identity).
    bool agree(const std::string& peerPoint);
    // The confirmation that role sends (Dialer: status Keep), covering the
    // header of the sealed stream it starts, so no byte of the handshake can
    // be changed without the link failing before it is up.
    std::string confirmation(ProofRole role, ReadyStatus status,
                             const std::string& streamHeader) const;
    bool confirms(ProofRole role, ReadyStatus status, const std::string& streamHeader,
                  const std::string& mac) const;
    const unsigned char* sendKey() const { return sending.data(); }
    const unsigned char* receiveKey() const { return receiving.data(); }
    void forget();

  private:
    ProofRole self = ProofRole::Dialer;
    CpaceParty cpace;
    std::string dialerPoint;
    std::string acceptorPoint;
    SecretBytes dialerConfirms;
    SecretBytes acceptorConfirms;
    SecretBytes sending;
    SecretBytes receiving;
};
