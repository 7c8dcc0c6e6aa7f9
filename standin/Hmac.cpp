/*
 * Computes HMAC-SHA256 through Windows CNG, draws random bytes from the system generator, and
 * compares digests without an early exit. hmacSha256 opens a SHA-256 provider with the HMAC flag,
 * keys a hash object with it, hashes the message and finishes into a 32-byte string. Both handles
 * are owned by scoped wrappers, so each return path releases them. Any CNG failure gives ""
 * instead of a digest.
 */
#include "standin/Hmac.h"

#include <windows.h>

#include <bcrypt.h>

namespace {

// Owns one CNG algorithm handle for the length of a call.
class AlgorithmHandle {
public:
    AlgorithmHandle(const wchar_t* algorithm, ULONG flags) {
        // CNG calls return an NTSTATUS, which is negative on failure; the handle is reset so get()
        // reports the failure and the destructor closes nothing.
        if (BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags) < 0) {
            handle = nullptr;
        }
    }
    ~AlgorithmHandle() {
        if (handle) {
            BCryptCloseAlgorithmProvider(handle, 0);
        }
    }
    AlgorithmHandle(const AlgorithmHandle&) = delete;
    AlgorithmHandle& operator=(const AlgorithmHandle&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle; }

private:
    BCRYPT_ALG_HANDLE handle = nullptr;
};

// Owns one CNG hash object.
class HashHandle {
public:
    HashHandle(BCRYPT_ALG_HANDLE algorithm, const std::string& key) {
        PUCHAR secret = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
        if (BCryptCreateHash(algorithm, &handle, nullptr, 0, secret, static_cast<ULONG>(key.size()), 0) < 0) {
            handle = nullptr;
        }
    }
    ~HashHandle() {
        if (handle) {
            BCryptDestroyHash(handle);
        }
    }
    HashHandle(const HashHandle&) = delete;
    HashHandle& operator=(const HashHandle&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle; }

private:
    BCRYPT_HASH_HANDLE handle = nullptr;
};

} // namespace

std::string hmacSha256(const std::string& key, const std::string& message) {
    AlgorithmHandle algorithm(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!algorithm.get()) {
        return "";
    }
    // Declared after the provider, so it is destroyed first, before the provider it came from
    // closes.
    HashHandle hash(algorithm.get(), key);
    if (!hash.get()) {
        return "";
    }
    PUCHAR input = reinterpret_cast<PUCHAR>(const_cast<char*>(message.data()));
    if (BCryptHashData(hash.get(), input, static_cast<ULONG>(message.size()), 0) < 0) {
        return "";
    }
    std::string digest(kDigestSize, '\0');
    if (BCryptFinishHash(hash.get(), reinterpret_cast<PUCHAR>(&digest[0]), kDigestSize, 0) < 0) {
        return "";
    }
    return digest;
}

std::string randomBytes(size_t count) {
    std::string bytes(count, '\0');
    if (count > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&bytes[0]), static_cast<ULONG>(count),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        return "";
    }
    return bytes;
}

bool sameDigest(const std::string& a, const std::string& b) {
    // Unequal lengths and empty strings never match, so two failed MACs, both "", are not taken as
    // equal.
    if (a.size() != b.size() || a.empty()) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}
