/*
 * Walks a gate command line in place. word() skips blanks and takes text up to the next blank, and
 * rest() hands back what remains after one blank. parseStreamKey splits a user:id word into a
 * handle and a positive 31-bit id.
 */
#include "standin/gate/LineWords.h"

std::string LineWords::word() {
    while (pos < line.size() && line[pos] == ' ') {
        ++pos;
    }
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) {
        end = line.size();
    }
    std::string result = line.substr(pos, end - pos);
    pos = end;
    return result;
}

std::string LineWords::rest() {
    // Only one blank is skipped, so a WRITE text that starts with blanks keeps them: after the key
    // "a:1" in "WRITE a:1  x", rest() returns " x".
    if (pos < line.size() && line[pos] == ' ') {
        ++pos;
    }
    std::string result = line.substr(pos);
    pos = line.size();
    return result;
}

bool LineWords::atEnd() {
    return line.find_first_not_of(' ', pos) == std::string::npos;
}

bool parseStreamKey(const std::string& text, std::string& user, uint32_t& id) {
    size_t colon = text.find(':');
    // At most 10 digits may follow the colon, so value cannot overflow before the range test;
    // "bob:" and ":5" fail here.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
        text.size() - colon > 11) {
        return false;
    }
    uint64_t value = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (value == 0 || value > 0x7FFFFFFF) {
        return false;
    }
    user = text.substr(0, colon);
    id = static_cast<uint32_t>(value);
    return true;
}
