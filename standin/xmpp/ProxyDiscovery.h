// Finds the bytestream proxy of the account's server after each login: the
// items of the domain (disco#items), the first of them whose identity is a
// bytestreams proxy (disco#info), then its streamhost (jid, host, port).
// PROXY=jid asks that one directly; PROXY=none turns bytestreams off. The
// console says which proxy was found, or that none was.
#pragma once

#include <windows.h>

#include <set>
#include <string>

#include <strophe.h>

#include "standin/xmpp/Streamhost.h"

class IqExchange;

class ProxyDiscovery {
  public:
    // configured: PROXY as read ("" to ask the server, "none", or a JID).
    ProxyDiscovery(IqExchange& iq, const std::string& configured);

    // After a login, on the account's domain.
    void start(const std::string& domain);
    // The connection ended: what was found may be gone with the server.
    void reset();
    // The proxy's streamhost once known, else nullptr.
    const Streamhost* proxy() const { return found.port ? &found : nullptr; }
    // Whether the search since the last login is still waiting for answers,
    // for a few seconds at most: links dialled meanwhile would go in-band.
    bool searching() const;

  private:
    using Then = void (ProxyDiscovery::*)(const std::string& jid, xmpp_stanza_t* answer);
    void ask(const std::string& jid, const char* ns, Then then);
    void onItems(const std::string& jid, xmpp_stanza_t* answer);
    void onInfo(const std::string& jid, xmpp_stanza_t* answer);
    void askStreamhost(const std::string& jid);
    void onStreamhost(const std::string& jid, xmpp_stanza_t* answer);
    void noProxy(const std::string& why);

    IqExchange& iq;
    std::string configured;
    std::string domain;
    std::set<std::string> infoWaiting;
    bool asked = false;  // a streamhost query went out: no other item is asked about
    bool settled = true; // a proxy was found, or none will be
    DWORD startedAt = 0;
    Streamhost found;
    unsigned generation = 0; // answers to a search before the last reset are dropped
};
