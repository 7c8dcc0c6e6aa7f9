/*
 * Sets up an authenticated link from a shared secret. Argon2id turns the secret into a link key
 * salted by both handles. The Hello payload carries the dialer's nonce and ephemeral key, each
 * side proves the secret by an HMAC over the handshake transcript, and libsodium's key exchange
 * gives per-direction session keys bound to the link key and transcript. Both sides must hold
 * identical HandshakeFacts before proofs or keys can agree.
 */
#include "standin/Handshake.h"

#include <sodium.h>

#include <algorithm>

#include "standin/Hmac.h"
#include "standin/Wire.h"

static_assert(kPublicKeySize == crypto_kx_PUBLICKEYBYTES, "ephemeral key size");
static_assert(kSessionKeySize == crypto_kx_SESSIONKEYBYTES, "session key size");

namespace {

// A fixed label, then every fact in a fixed order; any field that differs between the two sides
// changes every proof and key made from it.
std::string transcript(const HandshakeFacts& facts) {
    std::string message = "dranvel-link";
    putU16(message, facts.version);
    putText(message, facts.dialer);
    putText(message, facts.acceptor);
    putText(message, facts.dialerNonce);
    putText(message, facts.acceptorNonce);
    putText(message, facts.dialerKey);
    putText(message, facts.acceptorKey);
    return message;
}

// One direction's key: the exchange's key for it, bound to the link key and
// to this handshake's transcript.
void bindKey(const std::string& linkKey, const char* direction, const unsigned char* exchanged,
             const std::string& facts, unsigned char* out) {
    // Direction label, then the exchanged key, then the transcript, all keyed by the link key, so
    // each direction gets a distinct key.
    std::string message = direction;
    message.append(reinterpret_cast<const char*>(exchanged), kSessionKeySize);
    message += facts;
    std::string key = hmacSha256(linkKey, message);
    wipe(message);
    // If the HMAC has an unexpected size, out is left as it was.
    if (key.size() == kSessionKeySize) {
        std::copy(key.begin(), key.end(), out);
    }
    wipe(key);
}

} // namespace

std::string deriveLinkKey(const std::string& secret, const std::string& ownHandle,
                          const std::string& peerHandle) {
    if (!sodiumReady()) {
        return "";
    }
    // Sorting makes both ends build the same salt: "bob" calling "alice" and "alice" calling "bob"
    // both put "alice" first.
    const std::string& first = ownHandle < peerHandle ? ownHandle : peerHandle;
    const std::string& second = ownHandle < peerHandle ? peerHandle : ownHandle;
    std::string salted = "dranvel-link-key";
    putText(salted, first);
    putText(salted, second);
    unsigned char salt[crypto_pwhash_SALTBYTES];
    // The labeled handles are hashed down to the salt size Argon2id needs.
    crypto_generichash(salt, sizeof salt, reinterpret_cast<const unsigned char*>(salted.data()),
                       salted.size(), nullptr, 0);
    std::string key(kSessionKeySize, '\0');
    // A pwhash failure, like libsodium not being ready, returns an empty string, so an empty key
    // means failure.
    if (crypto_pwhash(reinterpret_cast<unsigned char*>(&key[0]), key.size(), secret.data(),
                      secret.size(), salt, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                      crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        wipe(key);
        return "";
    }
    return key;
}

// Nonce and key are appended raw, without length, since their sizes are fixed; parseHello reads
// exactly this layout.
std::string helloPayload(const HandshakeFacts& facts) {
    std::string payload;
    putU16(payload, facts.version);
    putText(payload, facts.dialer);
    putText(payload, facts.acceptor);
    payload += facts.dialerNonce;
    payload += facts.dialerKey;
    return payload;
}

HelloCheck parseHello(const std::string& payload, HandshakeFacts& facts) {
    WireReader reader(payload);
    if (!reader.u16(facts.version)) {
        return HelloCheck::Malformed;
    }
    // Checked before the rest, so another version is reported as such even if its layout differs.
    if (facts.version != kLinkProtocol) {
        return HelloCheck::OtherVersion;
    }
    // Trailing bytes make the hello malformed. The acceptor's nonce and key are not touched here.
    if (!reader.text(facts.dialer, 64) || !reader.text(facts.acceptor, 64) ||
        !reader.bytes(facts.dialerNonce, kNonceSize) ||
        !reader.bytes(facts.dialerKey, kPublicKeySize) || !reader.atEnd()) {
        return HelloCheck::Malformed;
    }
    return HelloCheck::Ok;
}

std::string handshakeProof(const std::string& linkKey, ProofRole role,
                           const HandshakeFacts& facts) {
    // Distinct role labels make the two proofs differ over the same transcript, so neither side's
    // proof stands in for the other's.
    std::string message =
        role == ProofRole::Dialer ? "standin-link dialer" : "standin-link acceptor";
    message += transcript(facts);
    return hmacSha256(linkKey, message);
}

bool EphemeralKey::make() {
    return sodiumReady() && crypto_kx_keypair(pub, secret) == 0;
}

void EphemeralKey::forget() {
    sodium_memzero(secret, sizeof secret);
}

std::string EphemeralKey::publicKey() const {
    return std::string(reinterpret_cast<const char*>(pub), sizeof pub);
}

void SessionKeys::forget() {
    sodium_memzero(send, sizeof send);
    sodium_memzero(receive, sizeof receive);
}

bool deriveSessionKeys(const std::string& linkKey, ProofRole self, const EphemeralKey& mine,
                       const HandshakeFacts& facts, SessionKeys& keys) {
    // Both public keys must have the exact exchange size before their bytes are handed to
    // libsodium.
    if (!sodiumReady() || facts.dialerKey.size() != kPublicKeySize ||
        facts.acceptorKey.size() != kPublicKeySize) {
        return false;
    }
    const auto* dialerKey = reinterpret_cast<const unsigned char*>(facts.dialerKey.data());
    const auto* acceptorKey = reinterpret_cast<const unsigned char*>(facts.acceptorKey.data());
    unsigned char fromDialer[kSessionKeySize];
    unsigned char fromAcceptor[kSessionKeySize];
    // The dialer is the exchange's client: its "tx" key is the dialer-to-acceptor one.
    int failed = self == ProofRole::Dialer
                     ? crypto_kx_client_session_keys(fromAcceptor, fromDialer, dialerKey,
                                                     mine.secretKey(), acceptorKey)
                     : crypto_kx_server_session_keys(fromDialer, fromAcceptor, acceptorKey,
                                                     mine.secretKey(), dialerKey);
    bool ok = failed == 0;
    if (ok) {
        std::string seen = transcript(facts);
        unsigned char dialerToAcceptor[kSessionKeySize];
        unsigned char acceptorToDialer[kSessionKeySize];
        bindKey(linkKey, "dialer to acceptor", fromDialer, seen, dialerToAcceptor);
        bindKey(linkKey, "acceptor to dialer", fromAcceptor, seen, acceptorToDialer);
        // The dialer sends with the dialer-to-acceptor key and the acceptor receives with it; the
        // other key swaps the same way.
        bool dialer = self == ProofRole::Dialer;
        std::copy(dialerToAcceptor, dialerToAcceptor + kSessionKeySize,
                  dialer ? keys.send : keys.receive);
        std::copy(acceptorToDialer, acceptorToDialer + kSessionKeySize,
                  dialer ? keys.receive : keys.send);
        sodium_memzero(dialerToAcceptor, sizeof dialerToAcceptor);
        sodium_memzero(acceptorToDialer, sizeof acceptorToDialer);
    }
    // The raw exchange keys are zeroed on both paths; on failure keys is left untouched.
    sodium_memzero(fromDialer, sizeof fromDialer);
    sodium_memzero(fromAcceptor, sizeof fromAcceptor);
    return ok;
}
