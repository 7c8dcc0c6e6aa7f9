// The handshake of link protocol 2. The dialer sends Hello (version, both
// handles, its nonce and ephemeral X25519 key); the acceptor answers Challenge
// (its nonce, its ephemeral key, its proof); the dialer answers Proof (its
// proof, the header of its sealed stream); the acceptor answers Ready (the
// header of its sealed stream). Each proof is an HMAC under the contact's link
// key over the whole transcript (version, handles, nonces, ephemeral keys) with
// the prover's role in front, so a replayed or spliced handshake, a substituted
// key or a proof reflected back to its maker fails. The session keys, one per
// direction, come from the key exchange and the link key together: someone who
// has only one of them learns nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint16_t kLinkProtocol = 2;
constexpr size_t kNonceSize = 32;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kProofSize = 32;
constexpr size_t kSessionKeySize = 32;
constexpr size_t kStreamHeaderSize = 24;

enum class ProofRole { Dialer, Acceptor };

struct HandshakeFacts {
    uint16_t version = kLinkProtocol;
    std::string dialer;   // handle of the side that dialled
    std::string acceptor; // handle of the side that accepted
    std::string dialerNonce;
    std::string acceptorNonce;
    std::string dialerKey; // ephemeral public keys
    std::string acceptorKey;
};

// The contact's link key: its configured secret text stretched with
// libsodium's password hashing (Argon2id, 64 MiB), salted with both handles,
// so that each guess at a short secret costs an attacker who recorded a
// handshake real time and memory, and one guess serves one pair of users
// only. Both sides get the same key whichever way round the handles are
// given. Done once per contact at start; "" when it fails (no memory).
std::string deriveLinkKey(const std::string& secret, const std::string& ownHandle,
                          const std::string& peerHandle);

// The Hello payload of facts (version, handles, dialer's nonce and key).
std::string helloPayload(const HandshakeFacts& facts);

enum class HelloCheck { Ok, Malformed, OtherVersion };
// Reads a Hello into facts. A version other than ours is reported before
// anything else is read, since its layout may differ; facts.version holds it.
HelloCheck parseHello(const std::string& payload, HandshakeFacts& facts);

// The 32-byte proof of role over the transcript of facts, or "".
std::string handshakeProof(const std::string& linkKey, ProofRole role, const HandshakeFacts& facts);

// One side's ephemeral key pair; the secret half is wiped when it goes.
class EphemeralKey {
  public:
    EphemeralKey() = default;
    ~EphemeralKey() { forget(); }
    EphemeralKey(const EphemeralKey&) = delete;
    EphemeralKey& operator=(const EphemeralKey&) = delete;

    bool make();
    void forget();
    std::string publicKey() const;
    const unsigned char* secretKey() const { return secret; }

  private:
    unsigned char pub[kPublicKeySize] = {0};
    unsigned char secret[32] = {0};
};

// The keys of one link, one per direction; wiped when they go.
struct SessionKeys {
    unsigned char send[kSessionKeySize] = {0};
    unsigned char receive[kSessionKeySize] = {0};
    ~SessionKeys() { forget(); }
    void forget();
};

// Derives self's session keys from its ephemeral key, the peer's public key in
// facts and the link key; false when the peer's key is unusable (a point of
// small order, which would make the exchange worthless).
bool deriveSessionKeys(const std::string& linkKey, ProofRole self, const EphemeralKey& mine,
                       const HandshakeFacts& facts, SessionKeys& keys);
