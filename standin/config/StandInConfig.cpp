#include "standin/config/StandInConfig.h"

#include <windows.h>

#include <cctype>
#include <cstring>

#include <sodium.h>

#include "common/Owners.h"
#include "common/diag.h"
#include "standin/link/Handle.h"
#include "standin/link/Handshake.h"
#include "standin/link/Sodium.h"

namespace {

// addContact refuses the 201st contact line.
constexpr size_t kMaxContacts = 200;

std::string readValue(const std::string& file, const char* section, const char* key,
                      const char* fallback) {
    // GetPrivateProfileStringA truncates values longer than 1023 bytes, and returns the fallback
    // when the key is absent.
    char value[1024] = {0};
    GetPrivateProfileStringA(section, key, fallback, value, sizeof value, file.c_str());
    std::string text = value;
    sodium_memzero(value, sizeof value); // it may have held the account's password
    return text;
}

// The first line of a file that holds only the password; its buffer is wiped.
bool readPasswordFile(const std::string& path, std::string& password) {
    HANDLE opened = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return false;
    }
    ScopedHandle file(opened);
    char buffer[1024];
    DWORD got = 0;
    // This is a single read of at most 1023 bytes, so a longer password file is cut. Only its
    // first line is kept.
    bool ok = ReadFile(file.get(), buffer, sizeof buffer - 1, &got, nullptr) != 0;
    std::string text(buffer, ok ? got : 0);
    sodium_memzero(buffer, sizeof buffer);
    // The password ends at the first CR or LF; a file with no line break yields its whole text. A
    // failed read or an empty first line returns false.
    size_t end = text.find_first_of("\r\n");
    password = text.substr(0, end);
    wipe(text);
    return ok && !password.empty();
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    // Only spaces and tabs are trimmed, and an all-blank text becomes empty.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

} // namespace

bool StandInConfig::load(const std::string& path, std::string& error) {
    char full[MAX_PATH] = {0};
    // The profile functions look for a path that is not full in the Windows directory, so the path
    // is made absolute first. A result of MAX_PATH or more means the buffer was too small.
    DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full ||
        GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) {
        error = "cannot read configuration file " + path;
        return false;
    }
    // The order matters. refuseSharedSecrets compares the secret texts, which deriveKeys then
    // wipes. addContact and deriveKeys rely on handle, which loadSelf sets.
    return loadSelf(full, error) && loadAccount(full, error) && loadContacts(full, error) &&
           checkTransports(error) && refuseSharedSecrets(error) && deriveKeys(error);
}

StandInConfig::~StandInConfig() {
    // deriveKeys has normally wiped these already; this covers a load that stopped before it.
    for (ContactEntry& contact : contacts) {
        wipe(contact.secret);
    }
    wipe(password);
}

bool StandInConfig::hasDirectContacts() const {
    for (const ContactEntry& contact : contacts) {
        if (contact.jid.empty()) {
            return true;
        }
    }
    return false;
}

bool StandInConfig::hasXmppContacts() const {
    for (const ContactEntry& contact : contacts) {
        if (!contact.jid.empty()) {
            return true;
        }
    }
    return false;
}

// PORT is needed only for direct contacts, an account only for XMPP ones.
bool StandInConfig::checkTransports(std::string& error) {
    if (hasXmppContacts() && jid.empty()) {
        error = "a contact is reached through XMPP (xmpp:...) but SELF JID is missing";
        return false;
    }
    // A port is needed whenever there is a direct contact, and also when there is no account at
    // all, since then only direct links can exist. So no JID and no contacts still requires PORT.
    if ((hasDirectContacts() || jid.empty()) && port == 0) {
        error = "SELF PORT must be a number from 1 to 65535";
        return false;
    }
    return true;
}

bool StandInConfig::loadAccount(const std::string& file, std::string& error) {
    jid = readValue(file, "SELF", "JID", "");
    // Without a JID there is no account, and PASSWORD, SERVER, SERVERCERT and PROXY are not read.
    if (jid.empty()) {
        return true;
    }
    if (!isBareJid(jid)) {
        error = "SELF JID must be name@domain (no resource)";
        return false;
    }
    password = readValue(file, "SELF", "PASSWORD", "");
    std::string passwordFile = readValue(file, "SELF", "PASSWORDFILE", "");
    // PASSWORD takes precedence over PASSWORDFILE; the file is read only when PASSWORD is empty.
    if (password.empty() && !passwordFile.empty() && !readPasswordFile(passwordFile, password)) {
        error = "SELF PASSWORDFILE cannot be read: " + passwordFile;
        return false;
    }
    if (password.empty()) {
        error = "SELF JID needs PASSWORD or PASSWORDFILE";
        return false;
    }
    std::string server = readValue(file, "SELF", "SERVER", "");
    // Without SERVER, serverHost stays empty and serverPort keeps its default of 5222.
    if (!server.empty() && !parseHostPort(server, serverHost, serverPort)) {
        error = "SELF SERVER must be host:port";
        return false;
    }
    std::string pin = readValue(file, "SELF", "SERVERCERT", "");
    if (!pin.empty() && !parseCertificatePin(pin, serverPin)) {
        error = "SELF SERVERCERT must be sha256: and the certificate's 32-byte SHA-256 in hex";
        return false;
    }
    return loadProxy(file, error);
}

// PROXY names the bytestream proxy instead of asking the server for one;
// "none" keeps every link's bytes in-band.
bool StandInConfig::loadProxy(const std::string& file, std::string& error) {
    proxy = readValue(file, "SELF", "PROXY", "");
    // An empty value passes, and so does "none", which is all letters. A value over 255 bytes or
    // with any other character is refused.
    bool plain = proxy.size() <= 255;
    for (char c : proxy) {
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                          c == '@' || c == '_');
    }
    if (!plain) {
        error = "SELF PROXY must be the proxy's JID (proxy.example.org) or none";
        return false;
    }
    return true;
}

// One secret on two contacts would let each of them pose as the other to us.
bool StandInConfig::refuseSharedSecrets(std::string& error) const {
    for (size_t i = 0; i < contacts.size(); ++i) {
        for (size_t j = i + 1; j < contacts.size(); ++j) {
            // Lengths are compared first, so only secrets of equal length reach sameDigest. Each
            // pair is checked once, which is up to 19 900 pairs for 200 contacts.
            if (contacts[i].secret.size() == contacts[j].secret.size() &&
                sameDigest(contacts[i].secret, contacts[j].secret)) {
                error = "contacts " + contacts[i].handle + " and " + contacts[j].handle +
                        " have the same secret: each of them could pose as the other; give "
                        "every contact a secret of its own (SkypeStandIn.exe -newsecret makes one)";
                return false;
            }
        }
    }
    return true;
}

// Once at start: the secret texts are stretched into link keys and then
// forgotten, so a link never handles the text itself.
bool StandInConfig::deriveKeys(std::string& error) {
    for (ContactEntry& contact : contacts) {
        // A short secret only draws a warning. secretLength counts a double-byte character once.
        if (secretLength(contact.secret) < kShortSecret) {
            diagPrintf("warning: the secret for contact %s is shorter than %u characters: someone "
                       "who dials this stand-in again and again may guess it in time; choose a "
                       "longer one (SkypeStandIn.exe -newsecret makes one)\n",
                       contact.handle.c_str(), static_cast<unsigned>(kShortSecret));
        }
        // The key depends on the own handle and the contact's handle as well as on the secret. The
        // secret is wiped whether or not derivation worked, and an empty key counts as failure.
        contact.key = deriveLinkKey(contact.secret, handle, contact.handle);
        wipe(contact.secret);
        if (contact.key.empty()) {
            error = "cannot make the link key for contact " + contact.handle + " (out of memory?)";
            return false;
        }
    }
    return true;
}

bool StandInConfig::loadSelf(const std::string& file, std::string& error) {
    handle = readValue(file, "SELF", "HANDLE", "");
    if (handle.empty()) {
        error = "SELF HANDLE is missing";
        return false;
    }
    if (!isValidHandle(handle)) {
        error = "SELF HANDLE '" + handle + "' must be 1 to 49 letters and digits";
        return false;
    }
    bind = readValue(file, "SELF", "BIND", "127.0.0.1");
    std::string portText = readValue(file, "SELF", "PORT", "");
    if (!portText.empty() && !parsePort(portText, port)) {
        error = "SELF PORT must be a number from 1 to 65535";
        return false;
    }
    // ATTACH defaults to allow, and the name must match exactly.
    if (!parseAttachPolicy(readValue(file, "SELF", "ATTACH", "allow"), attach)) {
        error = "SELF ATTACH must be allow, pending, refuse or unavailable";
        return false;
    }
    return true;
}

bool StandInConfig::loadContacts(const std::string& file, std::string& error) {
    std::vector<char> section(64 * 1024);
    DWORD length = GetPrivateProfileSectionA("CONTACTS", section.data(),
                                             static_cast<DWORD>(section.size()), file.c_str());
    // GetPrivateProfileSectionA returns the buffer size minus two when the section does not fit,
    // so a result that large or larger is treated as overflow.
    if (length >= section.size() - 2) {
        error = "CONTACTS section is too large";
        return false;
    }
    bool ok = true;
    // The section is a run of NUL-terminated key=value strings closed by an empty one. The loop
    // stops at that empty string or at the first bad line.
    for (const char* line = section.data(); ok && *line; line += strlen(line) + 1) {
        std::string text = line;
        ok = addContact(text, error);
        wipe(text);
    }
    // The section held every secret in clear.
    sodium_memzero(section.data(), section.size());
    return ok;
}

bool StandInConfig::addContact(const std::string& line, std::string& error) {
    // Lines passed in are never empty, because the loop in loadContacts stops at an empty string.
    // A leading ';' or '#' marks a comment line.
    if (line[0] == ';' || line[0] == '#') {
        return true;
    }
    size_t equals = line.find('=');
    ContactEntry entry;
    if (equals == std::string::npos) {
        // The line may be a secret that lost its handle: it is not printed.
        error = "a contact line has no '=' (each needs handle=host:port,secret)";
        return false;
    }
    std::string rest = line.substr(equals + 1);
    std::string value = trimmed(rest);
    wipe(rest);
    // Handle and value are both trimmed of blanks, and each temporary copy that held the secret is
    // wiped.
    bool ok = parseContact(trimmed(line.substr(0, equals)), value, entry, error);
    wipe(value);
    // findContact sees only the contacts already added, so of two equal handles the second is
    // refused. The own handle is refused too. Both comparisons are exact and case-sensitive.
    if (ok && (entry.handle == handle || findContact(entry.handle))) {
        error = "contact " + entry.handle + " is listed twice or is the own handle";
        ok = false;
    }
    if (ok && contacts.size() >= kMaxContacts) {
        error = "too many contacts";
        ok = false;
    }
    if (!ok) {
        wipe(entry.secret);
        return false;
    }
    contacts.push_back(std::move(entry));
    return true;
}

const ContactEntry* StandInConfig::findContact(const std::string& name) const {
    // This is a linear search with an exact, case-sensitive match. The pointer points into
    // contacts and stays valid only until the vector changes.
    for (const ContactEntry& contact : contacts) {
        if (contact.handle == name) {
            return &contact;
        }
    }
    return nullptr;
}
