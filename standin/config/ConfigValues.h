// Parsing of the configuration's values, kept apart from the profile-file
// reading so that it can be checked without Windows. No windows.h here.
#pragma once

#include <string>

#include "standin/link/SecretBytes.h"

struct ContactEntry {
    std::string handle;
    std::string jid; // the contact's XMPP account ("xmpp:JID"), or "" for a direct link
    std::string host;
    unsigned short port = 0;
    std::string secret; // as configured; wiped once key is made from it
    SecretBytes key;    // the link key made from secret (deriveLinkKey)
};

// Characters of a secret in the ANSI code page (a double-byte character counts once).
size_t secretLength(const std::string& secret);
// Secrets shorter than this draw a warning at start.
constexpr size_t kShortSecret = 16;

enum class AttachPolicy { Allow, Pending, Refuse, Unavailable };

// "1".."65535", digits only.
bool parsePort(const std::string& text, unsigned short& port);

// "allow", "pending", "refuse" or "unavailable".
bool parseAttachPolicy(const std::string& text, AttachPolicy& policy);

// "host:port", the port 1..65535.
bool parseHostPort(const std::string& text, std::string& host, unsigned short& port);

// "sha256:" and 32 bytes in hex (colons between bytes allowed): the pin in 64
// lower-case hex digits.
bool parseCertificatePin(const std::string& text, std::string& pin);

// A bare XMPP address, "name@domain": no resource, no blanks or control
// characters, at most 256 bytes.
bool isBareJid(const std::string& jid);

// Fills entry from handle and "host:port,secret" or "xmpp:JID,secret"; on
// failure error says why.
bool parseContact(const std::string& handle, const std::string& value, ContactEntry& entry,
                  std::string& error);
