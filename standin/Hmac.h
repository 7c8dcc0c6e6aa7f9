// HMAC-SHA256 and random nonces through Windows CNG, for the link handshake.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kDigestSize = 32;

// Returns the 32-byte MAC of message under key, or "" when CNG fails.
std::string hmacSha256(const std::string& key, const std::string& message);

// count random bytes from the system generator, or "" when it fails.
std::string randomBytes(size_t count);

// Compares two MACs in time that does not depend on where they differ.
bool sameDigest(const std::string& a, const std::string& b);
