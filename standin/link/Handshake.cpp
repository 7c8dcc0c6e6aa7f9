#include "standin/link/Handshake.h"

#include <sodium.h>

#include "standin/link/Sodium.h"
#include "standin/link/Wire.h"

static_assert(kSessionKeySize == crypto_secretstream_xchacha20poly1305_KEYBYTES, "stream key size");
static_assert(kConfirmationSize == crypto_auth_BYTES, "confirmation size");
static_assert(kSessionKeySize == crypto_auth_KEYBYTES, "confirmation key size");

namespace {

// The channel identifier: the version and both handles in their roles, so a
// run between other users, other roles or another version agrees on nothing.
std::string channelId(const HelloFacts& facts) {
    std::string id;
    // Every field carries its length prefix, so different handle pairs never give the same bytes.
    appendLengthValue(id, "dranvel-link");
    std::string version;
    putU16(version, facts.version);
    appendLengthValue(id, version);
    appendLengthValue(id, facts.dialer);
    appendLengthValue(id, facts.acceptor);
    return id;
}

// A key of its own for each use, from the intermediate session key.
SecretBytes subkey(const SecretBytes& isk, const char* label) {
    SecretBytes key(kSessionKeySize);
    if (!key.empty()) {
        std::string text = label;
        // This keyed hash uses the 64-byte isk as key and the label as message, giving one 32-byte
        // key per label; a key left empty makes agree return false.
        crypto_generichash(key.data(), key.size(),
                           reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                           isk.data(), isk.size());
    }
    return key;
}

} // namespace

SecretBytes deriveLinkKey(const std::string& secret, const std::string& ownHandle,
                          const std::string& peerHandle) {
    SecretBytes key(kSessionKeySize);
    if (key.empty()) {
        return key;
    }
    // Sorting makes both sides build the same salt: own "bob" with peer "alice", or the reverse,
    // both give alice then bob.
    const std::string& first = ownHandle < peerHandle ? ownHandle : peerHandle;
    const std::string& second = ownHandle < peerHandle ? peerHandle : ownHandle;
    std::string salted = "dranvel-link-key";
    putText(salted, first);
    putText(salted, second);
    unsigned char salt[crypto_pwhash_SALTBYTES];
    crypto_generichash(salt, sizeof salt, reinterpret_cast<const unsigned char*>(salted.data()),
                       salted.size(), nullptr, 0);
    if (crypto_pwhash(key.data(), key.size(), secret.data(), secret.size(), salt,
                      crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        // An empty key is how callers learn that stretching failed.
        key.reset();
    }
    return key;
}

std::string helloPayload(const HelloFacts& facts) {
    std::string payload;
    putU16(payload, facts.version);
    putText(payload, facts.dialer);
    putText(payload, facts.acceptor);
    // Session id and point go in unprefixed; parseHello reads them back by their fixed sizes.
    payload += facts.sessionId;
    payload += facts.dialerPoint;
    return payload;
}

HelloCheck parseHello(const std::string& payload, HelloFacts& facts) {
    WireReader reader(payload);
    if (!reader.u16(facts.version)) {
        return HelloCheck::Malformed;
    }
    // The version is checked first, so another version is reported as such even when the rest
    // would not parse.
    if (facts.version != kLinkProtocol) {
        return HelloCheck::OtherVersion;
    }
    // Handles are capped at kMaxHelloHandle, the id and point must be their exact sizes, and
    // trailing bytes are refused; facts may be partly filled on failure.
    if (!reader.text(facts.dialer, kMaxHelloHandle) ||
        !reader.text(facts.acceptor, kMaxHelloHandle) ||
        !reader.bytes(facts.sessionId, kCpaceSessionIdSize) ||
        !reader.bytes(facts.dialerPoint, kCpacePointSize) || !reader.atEnd()) {
        return HelloCheck::Malformed;
    }
    return HelloCheck::Ok;
}

bool HandshakeKeys::begin(ProofRole role, const SecretBytes& linkKey, const HelloFacts& facts) {
    forget();
    self = role;
    if (facts.sessionId.size() != kCpaceSessionIdSize ||
        !cpace.start(linkKey, channelId(facts), facts.sessionId)) {
        return false;
    }
    (role == ProofRole::Dialer ? dialerPoint : acceptorPoint) = cpace.point();
    return true;
}

bool HandshakeKeys::agree(const std::string& peerPoint) {
    SecretBytes isk;
    bool dialer = self == ProofRole::Dialer;
    if (!cpace.finish(peerPoint, dialer, isk)) {
        return false;
    }
    (dialer ? acceptorPoint : dialerPoint) = peerPoint;
    dialerConfirms = subkey(isk, "dranvel-link dialer confirms");
    acceptorConfirms = subkey(isk, "dranvel-link acceptor confirms");
    SecretBytes toAcceptor = subkey(isk, "dranvel-link dialer to acceptor");
    SecretBytes toDialer = subkey(isk, "dranvel-link acceptor to dialer");
    // Keys are crossed by role: the dialer sends with the dialer-to-acceptor key, which the
    // acceptor receives with, and the reverse for the other direction.
    sending = std::move(dialer ? toAcceptor : toDialer);
    receiving = std::move(dialer ? toDialer : toAcceptor);
    cpace.forget(); // the scalar is not needed again
    // Any subkey left empty fails the run even though CPace agreed.
    return !dialerConfirms.empty() && !acceptorConfirms.empty() && !sending.empty() &&
           !receiving.empty();
}

std::string HandshakeKeys::confirmation(ProofRole role, ReadyStatus status,
                                        const std::string& streamHeader) const {
    const SecretBytes& key = role == ProofRole::Dialer ? dialerConfirms : acceptorConfirms;
    if (key.empty()) {
        return "";
    }
    // The role's label and both points; the acceptor's also covers what it
    // says of the link, so nobody else can tell a dialer to give way.
    std::string message = role == ProofRole::Dialer ? "dialer" : "acceptor";
    // The dialer's message always carries Keep whatever status is passed; the acceptor's carries
    // its real status.
    message.push_back(static_cast<char>(role == ProofRole::Dialer ? ReadyStatus::Keep : status));
    message += dialerPoint;
    message += acceptorPoint;
    message += streamHeader;
    std::string mac(kConfirmationSize, '\0');
    // Each role's MAC uses that role's own key, so the MAC one side sends never checks as the
    // other role's.
    crypto_auth(reinterpret_cast<unsigned char*>(&mac[0]),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data());
    return mac;
}

bool HandshakeKeys::confirms(ProofRole role, ReadyStatus status, const std::string& streamHeader,
                             const std::string& mac) const {
    return mac.size() == kConfirmationSize &&
           sameDigest(mac, confirmation(role, status, streamHeader));
}

void HandshakeKeys::forget() {
    // Wipes the CPace state and every derived key, so one object can start again with begin.
    cpace.forget();
    dialerPoint.clear();
    acceptorPoint.clear();
    dialerConfirms.reset();
    acceptorConfirms.reset();
    sending.reset();
    receiving.reset();
}
