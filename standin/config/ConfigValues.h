// Parsing of the configuration's values, kept apart from the profile-file
// reading so that it can be checked without Windows. No windows.h here.
#pragma once

#include <string>

#include "standin/link/SecretBytes.h"

struct ContactEntry {
    std::string handle;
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

// Fills entry from handle and "host:port,secret"; on failure error says why.
bool parseContact(const std::string& handle, const std::string& value, ContactEntry& entry,
                  std::string& error);
