/*
 * Checks and splits the text of configuration values: ports, attach policy names, bare XMPP
 * addresses, host:port pairs, certificate pins and contact lines. Each function returns false on
 * bad input. Some of them fill their outputs partly before failing, so callers must not use the
 * outputs after a false result. parseContact builds on parsePort and isBareJid.
 */
#include "standin/config/ConfigValues.h"

#include <cctype>

#include "standin/link/Handle.h"

// Counts characters, not bytes. For the bytes 'a', 0x82, 0xA0 the lead byte 0x82 takes 0xA0 with
// it, giving 2. A lead byte in the last position has no partner and counts alone.
size_t secretLength(const std::string& secret) {
    size_t count = 0;
    for (size_t i = 0; i < secret.size(); ++i, ++count) {
        unsigned char c = static_cast<unsigned char>(secret[i]);
        // cp932 lead bytes: the next byte belongs to the same character.
        if (((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) && i + 1 < secret.size()) {
            ++i;
        }
    }
    return count;
}

bool parsePort(const std::string& text, unsigned short& port) {
    // Anything over five characters is refused before the loop, so value stays at most 99999 and
    // cannot overflow. Leading zeros within five digits pass: "00080" gives 80.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // Zero is refused. port is written only on success.
    if (value == 0 || value > 65535) {
        return false;
    }
    port = static_cast<unsigned short>(value);
    return true;
}

bool parseAttachPolicy(const std::string& text, AttachPolicy& policy) {
    static const struct {
        const char* name;
        AttachPolicy policy;
    } names[] = {{"allow", AttachPolicy::Allow},
                 {"pending", AttachPolicy::Pending},
                 {"refuse", AttachPolicy::Refuse},
                 {"unavailable", AttachPolicy::Unavailable}};
    // The match is exact and case-sensitive, so "Allow" fails.
    for (const auto& entry : names) {
        if (text == entry.name) {
            policy = entry.policy;
            return true;
        }
    }
    return false;
}

bool isBareJid(const std::string& jid) {
    size_t at = jid.find('@');
    // Needs exactly one '@' with text on both sides, and no '/'. "@x", "a@" and "a@b@c" all fail.
    if (jid.empty() || jid.size() > 256 || at == 0 || at == std::string::npos ||
        at + 1 == jid.size() || jid.find('@', at + 1) != std::string::npos ||
        jid.find('/') != std::string::npos) {
        return false;
    }
    for (char c : jid) {
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so non-ASCII addresses are kept. Blanks, control characters and
        // the five characters that XML escapes are refused.
        if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '&' || c == '\'' || c == '"') {
            return false;
        }
    }
    return true;
}

bool parseHostPort(const std::string& text, std::string& host, unsigned short& port) {
    // The last colon splits the text, so "::1:5222" gives host "::1" and port 5222. host is
    // written even when the port then fails.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = text.substr(0, colon);
    return parsePort(text.substr(colon + 1), port);
}

bool parseCertificatePin(const std::string& text, std::string& pin) {
    const std::string prefix = "sha256:";
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    pin.clear();
    // Colons are skipped wherever they stand, and hex letters are folded to lower case. On failure
    // pin holds the digits read so far.
    for (size_t i = prefix.size(); i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        pin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return pin.size() == 64;
}

bool parseContact(const std::string& handle, const std::string& value, ContactEntry& entry,
                  std::string& error) {
    if (!isValidHandle(handle)) {
        error = "contact handle '" + handle + "' must be 1 to 49 letters and digits";
        return false;
    }
    if (value.compare(0, 5, "xmpp:") == 0) {
        size_t comma = value.find(',');
        entry.handle = handle;
        entry.jid = value.substr(5, comma == std::string::npos ? std::string::npos : comma - 5);
        if (comma == std::string::npos || !isBareJid(entry.jid)) {
            error = "contact " + handle + " needs xmpp:name@domain,secret";
            return false;
        }
        entry.secret = value.substr(comma + 1);
        if (entry.secret.empty()) {
            error = "contact " + handle + " has no secret";
            return false;
        }
        return true;
    }
    size_t comma = value.find(',');
    size_t colon = value.rfind(':', comma);
    if (comma == std::string::npos || colon == std::string::npos || colon == 0) {
        error = "contact " + handle + " needs host:port,secret";
        return false;
    }
    entry.handle = handle;
    entry.host = value.substr(0, colon);
    entry.secret = value.substr(comma + 1);
    if (!parsePort(value.substr(colon + 1, comma - colon - 1), entry.port)) {
        error = "contact " + handle + " has a bad port";
        return false;
    }
    if (entry.secret.empty()) {
        error = "contact " + handle + " has no secret";
        return false;
    }
    return true;
}
