// What the stand-in takes from libsodium, its one crypto library, besides the
// handshake and the sealing: starting it, random bytes, constant-time
// comparison and wiping.
#pragma once

#include <cstddef>
#include <string>

// Starts libsodium once per process (safe to call from any thread, any number
// of times); false when it cannot start, and then nothing here may be used.
bool sodiumReady();

// count random bytes from the system generator, or "" when it fails.
std::string randomBytes(size_t count);

// Compares two MACs of the same size in time that does not depend on where
// they differ; never equal when empty.
bool sameDigest(const std::string& a, const std::string& b);

// Overwrites a string's bytes with zeros before it is released.
void wipe(std::string& secret);
