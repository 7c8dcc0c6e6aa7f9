/*
 * Accepts 1 to kMaxHandleLength bytes, each an ASCII digit or letter, tested by explicit ranges so
 * no locale widens the set.
 */
#include "standin/link/Handle.h"

static bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isValidHandle(const std::string& handle) {
    if (handle.empty() || handle.size() > kMaxHandleLength) {
        return false;
    }
    for (unsigned char c : handle) {
        if (!isAsciiAlnum(c)) {
            return false;
        }
    }
    return true;
}
