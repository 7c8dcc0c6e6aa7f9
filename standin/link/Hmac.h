// HMAC-SHA256, random bytes and constant-time comparison from libsodium, the
// one crypto library of the stand-in.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kDigestSize = 32;

// Starts libsodium once per process (safe to call from any thread, any number
// of times); false when it cannot start, and then nothing here may be used.
bool sodiumReady();

// Returns the 32-byte MAC of message under key (any length), or "" when
// libsodium could not start.
std::string hmacSha256(const std::string& key, const std::string& message);

// count random bytes from the system generator, or "" when it fails.
std::string randomBytes(size_t count);

// Compares two MACs in time that does not depend on where they differ.
bool sameDigest(const std::string& a, const std::string& b);

// Overwrites a string's bytes with zeros before it is released.
void wipe(std::string& secret);
