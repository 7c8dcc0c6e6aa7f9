/*
 * Owns a buffer from sodium_malloc: the constructor allocates and zeroes it, a move passes the
 * pointer on and leaves the source empty, and reset() frees it through sodium_free, both when it
 * is called directly and from the destructor and move assignment.
 */
#include "standin/link/SecretBytes.h"

#include <sodium.h>

#include <utility>

#include "standin/link/Sodium.h"

SecretBytes::SecretBytes(size_t size) {
    // A size of zero, or a libsodium that cannot start, leaves the object empty, so callers must
    // check empty() rather than data().
    if (size == 0 || !sodiumReady()) {
        return;
    }
    bytes = static_cast<unsigned char*>(sodium_malloc(size));
    if (bytes) {
        length = size;
        sodium_memzero(bytes, size);
    }
}

SecretBytes::~SecretBytes() {
    reset();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes(std::exchange(other.bytes, nullptr)), length(std::exchange(other.length, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // A self-move would otherwise free the buffer it is about to keep.
    if (this != &other) {
        reset();
        bytes = std::exchange(other.bytes, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

void SecretBytes::reset() {
    if (bytes) {
        sodium_free(bytes); // wipes before it frees
    }
    bytes = nullptr;
    length = 0;
}

bool SecretBytes::sameAs(const SecretBytes& other) const {
    // Two empty buffers never compare equal, because length must be non-zero.
    return length != 0 && length == other.length && sodium_memcmp(bytes, other.bytes, length) == 0;
}
