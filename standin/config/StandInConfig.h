// The stand-in's configuration, read from its profile file: section SELF
// (HANDLE, BIND, PORT, ATTACH, and for an XMPP account JID, PASSWORD or
// PASSWORDFILE, SERVER, SERVERCERT, PROXY) and section CONTACTS (handle=host:port,secret
// or handle=xmpp:JID,secret, in the order the contact list reports them).
#pragma once

#include <string>
#include <vector>

#include "standin/config/ConfigValues.h"
#include "standin/link/ContactBook.h"

class StandInConfig : public ContactBook {
  public:
    StandInConfig() = default;
    ~StandInConfig() override;
    StandInConfig(const StandInConfig&) = delete;
    StandInConfig& operator=(const StandInConfig&) = delete;

    // Reads and checks path (made absolute first); on failure error says why.
    bool load(const std::string& path, std::string& error);

    const ContactEntry* findContact(const std::string& handle) const;
    const std::string& ownHandle() const override { return handle; }
    const SecretBytes* linkKeyOf(const std::string& peer) const override {
        const ContactEntry* contact = findContact(peer);
        return contact ? &contact->key : nullptr;
    }

    std::string handle;
    std::string bind = "127.0.0.1";
    unsigned short port = 0;
    AttachPolicy attach = AttachPolicy::Allow;
    std::vector<ContactEntry> contacts;
    // The XMPP account, when one is configured (jid not empty).
    std::string jid;
    std::string password;   // wiped when the configuration goes
    std::string serverHost; // "" for the domain's own records
    unsigned short serverPort = 5222;
    std::string serverPin; // SERVERCERT as 64 hex digits, or ""
    std::string proxy;     // PROXY: "" to ask the server, "none", or the proxy's JID

    bool hasDirectContacts() const;
    bool hasXmppContacts() const;

  private:
    bool loadSelf(const std::string& file, std::string& error);
    bool loadAccount(const std::string& file, std::string& error);
    bool loadProxy(const std::string& file, std::string& error);
    bool checkTransports(std::string& error);
    bool loadContacts(const std::string& file, std::string& error);
    bool addContact(const std::string& line, std::string& error);
    bool refuseSharedSecrets(std::string& error) const;
    bool deriveKeys(std::string& error);
};
