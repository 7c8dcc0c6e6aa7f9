/*
 * Runs one side of a CPace exchange over ristretto255 with SHA-512 on libsodium. start hashes the
 * domain string, the password-related string, zero padding, the channel identifier and the session
 * id into a generator, draws a random scalar and keeps the scalar times the generator as this
 * side's point. finish multiplies the peer's point by that scalar and hashes the result with both
 * points into the intermediate session key. start must come before finish, and forget wipes the
 * scalar, point and session id between runs.
 */
#include "standin/link/Cpace.h"

#include <sodium.h>

namespace {

// The domain string's length without its NUL goes into the generator hash; with "_ISK" appended,
// it goes into the key hash.
const char kDsi[] = "CPaceRistretto255";
// SHA-512's input block: the generator string pads the password to fill one.
constexpr size_t kHashBlockSize = 128;

// Counts the bytes of the 7-bit length prefix that appendLengthValue writes: 127 takes 1, 128
// takes 2, 16384 takes 3.
size_t lengthPrefixSize(size_t size) {
    size_t bytes = 1;
    while (size >= 0x80) {
        size >>= 7;
        ++bytes;
    }
    return bytes;
}

void hashLengthValue(crypto_hash_sha512_state& state, const unsigned char* data, size_t size) {
    std::string prefixed;
    // Only the prefix is written here because data is null; the bytes are hashed from their own
    // buffer, so secret input is never copied into a std::string.
    appendLengthValue(prefixed, nullptr, size);
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(prefixed.data()),
                              prefixed.size());
    if (size > 0) {
        crypto_hash_sha512_update(&state, data, size);
    }
}

void hashLengthValue(crypto_hash_sha512_state& state, const std::string& data) {
    hashLengthValue(state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// generator_string(DSI, PRS, CI, sid) hashed and mapped onto the group. The
// password goes into the hash straight from guarded memory.
bool calculateGenerator(const SecretBytes& prs, const std::string& channelId,
                        const std::string& sessionId, unsigned char* generator) {
    const size_t dsiSize = sizeof kDsi - 1;
    // This sums the DSI and PRS fields plus the 1-byte prefix of the padding field. With a 32-byte
    // PRS that is 1+1+32+1+17 = 52, so 76 zeros bring the first three fields to exactly 128 bytes;
    // past 128 the padding is empty but still hashed with its 0 prefix.
    size_t used =
        1 + lengthPrefixSize(prs.size()) + prs.size() + lengthPrefixSize(dsiSize) + dsiSize;
    size_t padding = used < kHashBlockSize ? kHashBlockSize - used : 0;
    std::string zeros(padding, '\0');
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    hashLengthValue(state, reinterpret_cast<const unsigned char*>(kDsi), dsiSize);
    hashLengthValue(state, prs.data(), prs.size());
    hashLengthValue(state, zeros);
    hashLengthValue(state, channelId);
    hashLengthValue(state, sessionId);
    unsigned char hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&state, hash);
    sodium_memzero(&state, sizeof state);
    // Maps the 64-byte digest onto a group element; this function always returns true.
    crypto_core_ristretto255_from_hash(generator, hash);
    sodium_memzero(hash, sizeof hash);
    return true;
}

} // namespace

void appendLengthValue(std::string& out, const unsigned char* data, size_t size) {
    size_t rest = size;
    // Writes the low 7 bits first, with the high bit set on every byte but the last: 300 gives
    // 0xAC 0x02, and 0 gives the single byte 0x00.
    do {
        unsigned char byte = rest & 0x7F;
        rest >>= 7;
        out.push_back(static_cast<char>(rest ? byte | 0x80 : byte));
    } while (rest);
    if (data && size > 0) {
        out.append(reinterpret_cast<const char*>(data), size);
    }
}

void appendLengthValue(std::string& out, const std::string& data) {
    appendLengthValue(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

bool CpaceParty::start(const SecretBytes& prs, const std::string& channelId,
                       const std::string& id) {
    // Clears any earlier run, so a failed start leaves no scalar, point or session id behind.
    forget();
    static_assert(kCpacePointSize == crypto_core_ristretto255_BYTES, "point size");
    unsigned char generator[crypto_core_ristretto255_BYTES];
    scalar = SecretBytes(crypto_core_ristretto255_SCALARBYTES);
    if (prs.empty() || scalar.empty() || !calculateGenerator(prs, channelId, id, generator)) {
        forget();
        return false;
    }
    crypto_core_ristretto255_scalar_random(scalar.data());
    ownPoint.assign(kCpacePointSize, '\0');
    // libsodium returns nonzero when the product is the identity, and that is refused.
    bool ok = crypto_scalarmult_ristretto255(reinterpret_cast<unsigned char*>(&ownPoint[0]),
                                             scalar.data(), generator) == 0;
    sodium_memzero(generator, sizeof generator);
    if (!ok) {
        forget();
        return false;
    }
    sessionId = id;
    return true;
}

bool CpaceParty::finish(const std::string& peerPoint, bool weInitiated, SecretBytes& isk) {
    // Resetting isk first means every false return leaves it empty; finish before a successful
    // start fails because the scalar is empty.
    isk.reset();
    if (scalar.empty() || peerPoint.size() != kCpacePointSize) {
        return false;
    }
    // scalar_mult_vfy: the peer's point must decode, and the product must not
    // be the identity (libsodium refuses both).
    SecretBytes shared(crypto_core_ristretto255_BYTES);
    if (shared.empty() || crypto_scalarmult_ristretto255(
                              shared.data(), scalar.data(),
                              reinterpret_cast<const unsigned char*>(peerPoint.data())) != 0) {
        return false;
    }
    // Ordering the points by role, not by who computes, makes both sides hash the same transcript.
    const std::string& initiator = weInitiated ? ownPoint : peerPoint;
    const std::string& responder = weInitiated ? peerPoint : ownPoint;
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    std::string dsi = std::string(kDsi) + "_ISK";
    hashLengthValue(state, dsi);
    hashLengthValue(state, sessionId);
    hashLengthValue(state, shared.data(), shared.size());
    // transcript_ir(Ya, ADa, Yb, ADb); both associated data are empty here,
    // since the channel identifier already binds the handles and the version.
    hashLengthValue(state, initiator);
    hashLengthValue(state, std::string());
    hashLengthValue(state, responder);
    hashLengthValue(state, std::string());
    isk = SecretBytes(kCpaceIskSize);
    static_assert(kCpaceIskSize == crypto_hash_sha512_BYTES, "isk size");
    if (isk.empty()) {
        sodium_memzero(&state, sizeof state);
        return false;
    }
    crypto_hash_sha512_final(&state, isk.data());
    sodium_memzero(&state, sizeof state);
    return true;
}

void CpaceParty::forget() {
    scalar.reset();
    ownPoint.clear();
    sessionId.clear();
}
