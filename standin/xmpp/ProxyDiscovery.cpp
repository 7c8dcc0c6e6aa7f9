/*
 * Looks for a SOCKS5 bytestream proxy after login and keeps its streamhost in found. PROXY=none
 * turns the search off, a configured JID is asked for its streamhost directly, and otherwise the
 * account domain's disco#items list is walked, each item's disco#info checked for a
 * proxy/bytestreams identity, and the first such service asked for its streamhost. Every answer is
 * checked against generation, so a reset or a new start silently drops replies from an earlier
 * search. searching() stays true until a streamhost is found or noProxy settles the search, or at
 * most 5000 ms.
 */
#include "standin/xmpp/ProxyDiscovery.h"

#include <cstring>

#include "common/diag.h"
#include "standin/xmpp/IqExchange.h"

namespace {

const char kItemsNs[] = "http://jabber.org/protocol/disco#items";
const char kInfoNs[] = "http://jabber.org/protocol/disco#info";
const char kBytestreamsNs[] = "http://jabber.org/protocol/bytestreams";
// A server lists a handful of services; more are not asked about.
constexpr size_t kMaxItems = 32;
// A server that does not answer within this time is taken to have no proxy.
constexpr DWORD kSearchMs = 5000;

bool isProxyIdentity(xmpp_stanza_t* child) {
    const char* name = xmpp_stanza_get_name(child);
    return name && std::strcmp(name, "identity") == 0 &&
           IqExchange::attribute(child, "category") == "proxy" &&
           IqExchange::attribute(child, "type") == "bytestreams";
}

} // namespace

ProxyDiscovery::ProxyDiscovery(IqExchange& iq, const std::string& configured)
    : iq(iq), configured(configured) {}

void ProxyDiscovery::reset() {
    // Bumping generation invalidates every callback still pending from the previous search.
    ++generation;
    infoWaiting.clear();
    asked = false;
    settled = true;
    found = Streamhost();
}

bool ProxyDiscovery::searching() const {
    // Unsigned subtraction keeps the elapsed time correct even when the tick count wraps past
    // zero.
    return !settled && GetTickCount() - startedAt < kSearchMs;
}

void ProxyDiscovery::start(const std::string& accountDomain) {
    reset();
    domain = accountDomain;
    startedAt = GetTickCount();
    // Only "none" settles at once; every other case stays searching until an answer or the time
    // limit.
    settled = configured == "none";
    if (configured == "none") {
        diagPrintf("xmpp: bytestreams off (PROXY=none): every link runs in-band\n");
        return;
    }
    if (!configured.empty()) {
        askStreamhost(configured);
        return;
    }
    ask(domain, kItemsNs, &ProxyDiscovery::onItems);
}

// Answers to a search that a reset ended are dropped.
void ProxyDiscovery::ask(const std::string& jid, const char* ns, Then then) {
    unsigned asking = generation;
    iq.request(jid, "get", iq.element("query", ns),
               [this, asking, jid, then](xmpp_stanza_t* answer) {
                   // A nullptr answer from forget() still reaches the handler when the generation
                   // matches, so each handler must treat nullptr as the connection ending.
                   if (asking == generation) {
                       (this->*then)(jid, answer);
                   }
               });
}

void ProxyDiscovery::onItems(const std::string&, xmpp_stanza_t* answer) {
    xmpp_stanza_t* query =
        IqExchange::isResult(answer) ? xmpp_stanza_get_child_by_ns(answer, kItemsNs) : nullptr;
    for (xmpp_stanza_t* item = query ? xmpp_stanza_get_children(query) : nullptr;
         item && infoWaiting.size() < kMaxItems; item = xmpp_stanza_get_next(item)) {
        std::string jid = IqExchange::attribute(item, "jid");
        const char* name = xmpp_stanza_get_name(item);
        if (name && std::strcmp(name, "item") == 0 && !jid.empty() &&
            infoWaiting.insert(jid).second) {
            ask(jid, kInfoNs, &ProxyDiscovery::onInfo);
        }
    }
    if (infoWaiting.empty()) {
        noProxy(answer ? "the server lists no services" : "the connection ended");
    }
}

void ProxyDiscovery::onInfo(const std::string& jid, xmpp_stanza_t* answer) {
    infoWaiting.erase(jid);
    // Once one service has been picked, the remaining info answers only empty infoWaiting.
    if (asked) {
        return;
    }
    xmpp_stanza_t* query =
        IqExchange::isResult(answer) ? xmpp_stanza_get_child_by_ns(answer, kInfoNs) : nullptr;
    for (xmpp_stanza_t* child = query ? xmpp_stanza_get_children(query) : nullptr; child;
         child = xmpp_stanza_get_next(child)) {
        if (isProxyIdentity(child)) {
            askStreamhost(jid);
            return;
        }
    }
    // No proxy is declared only after the last outstanding info answer, since a later one may
    // still name a proxy.
    if (infoWaiting.empty()) {
        noProxy("none of the server's services is a bytestream proxy");
    }
}

void ProxyDiscovery::askStreamhost(const std::string& jid) {
    // Setting asked before the request makes later proxy identities from other services be
    // ignored, so at most one streamhost query goes out per search.
    asked = true;
    ask(jid, kBytestreamsNs, &ProxyDiscovery::onStreamhost);
}

void ProxyDiscovery::onStreamhost(const std::string& jid, xmpp_stanza_t* answer) {
    xmpp_stanza_t* query = IqExchange::isResult(answer)
                               ? xmpp_stanza_get_child_by_ns(answer, kBytestreamsNs)
                               : nullptr;
    xmpp_stanza_t* host = query ? xmpp_stanza_get_child_by_name(query, "streamhost") : nullptr;
    Streamhost offered;
    // A streamhost whose jid differs from the service queried is rejected rather than trusted as
    // that proxy.
    if (!offered.read(host) || offered.jid != jid) {
        noProxy(jid + " gave no usable streamhost");
        return;
    }
    found = offered;
    settled = true;
    diagPrintf("xmpp: bytestream proxy %.300s at %.300s:%u\n", found.jid.c_str(),
               found.host.c_str(), found.port);
}

void ProxyDiscovery::noProxy(const std::string& why) {
    // found keeps the empty value reset() left, so nothing is offered through a proxy.
    settled = true;
    diagPrintf("xmpp: no bytestream proxy on %.300s (%.300s): links run in-band\n", domain.c_str(),
               why.c_str());
}
