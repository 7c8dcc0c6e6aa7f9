/*
 * Thin wrappers over libsodium that check sodiumReady() before they draw random bytes.
 */
#include "standin/link/Sodium.h"

#include <sodium.h>

bool sodiumReady() {
    // The local static is set once, on the first call; sodium_init() also returns a non-negative
    // value when libsodium has already started.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string randomBytes(size_t count) {
    if (!sodiumReady()) {
        return "";
    }
    std::string bytes(count, '\0');
    // No write is done for a zero count, because &bytes[0] of an empty string must not be written.
    if (count > 0) {
        randombytes_buf(&bytes[0], count);
    }
    return bytes;
}

bool sameDigest(const std::string& a, const std::string& b) {
    // Empty digests never match, so an absent MAC cannot pass as equal to another absent one.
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
