/*
 * Makes a random secret of seven dash-joined groups of four symbols drawn uniformly from kSymbols,
 * or "" when libsodium cannot start.
 */
#include "standin/link/NewSecret.h"

#include <sodium.h>

#include "standin/link/Sodium.h"

namespace {

const char kSymbols[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
constexpr size_t kGroups = 7;
constexpr size_t kGroupSize = 4;

} // namespace

std::string newSecret() {
    if (!sodiumReady()) {
        return "";
    }
    std::string secret;
    for (size_t group = 0; group < kGroups; ++group) {
        if (group > 0) {
            secret.push_back('-');
        }
        for (size_t i = 0; i < kGroupSize; ++i) {
            // sizeof counts the terminating NUL, so 31 symbols can be drawn.
            secret.push_back(kSymbols[randombytes_uniform(sizeof kSymbols - 1)]);
        }
    }
    return secret;
}
