/*
 * Wraps libsodium for HMAC-SHA256, random bytes, constant-time MAC comparison and wiping strings;
 * the functions that use the library first check sodiumReady and give an empty result when it
 * could not start.
 */
#include "standin/link/Hmac.h"

#include <sodium.h>

bool sodiumReady() {
    // A function-local static is initialised once per process, so sodium_init runs once and a
    // failed start stays failed.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string hmacSha256(const std::string& key, const std::string& message) {
    if (!sodiumReady()) {
        return "";
    }
    crypto_auth_hmacsha256_state state;
    std::string digest(kDigestSize, '\0');
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(&digest[0]));
    sodium_memzero(&state, sizeof state);
    return digest;
}

std::string randomBytes(size_t count) {
    if (!sodiumReady()) {
        return "";
    }
    std::string bytes(count, '\0');
    if (count > 0) {
        randombytes_buf(&bytes[0], count);
    }
    return bytes;
}

bool sameDigest(const std::string& a, const std::string& b) {
    // Empty input is rejected, so two failed hmacSha256 results, both "", never count as a match.
    if (a.size() != b.size() || a.empty()) {
        return false;
    }
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& secret) {
    if (!secret.empty()) {
        sodium_memzero(&secret[0], secret.size());
    }
    secret.clear();
}
