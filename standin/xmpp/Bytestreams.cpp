#include "standin/xmpp/Bytestreams.h"

#include <cctype>
#include <cstring>

#include "common/diag.h"
#include "standin/config/StandInConfig.h"
#include "standin/link/Sodium.h"
#include "standin/tcp/Resolve.h"
#include "standin/xmpp/BytestreamListener.h"
#include "standin/xmpp/XmppClient.h"

namespace {

const char kBytestreamsNs[] = "http://jabber.org/protocol/bytestreams";
// A contact's stand-in offers a handful of streamhosts; more are not read.
constexpr size_t kMaxHostsTaken = 4;
// Offers being answered at once: only contacts can make them, but a bound
// keeps a misbehaving one from opening sockets without end.
constexpr size_t kMaxSetups = 32;
// This caps the length of a sid accepted from the other side.
constexpr size_t kMaxSessionId = 64;
// This caps the set of logged strangers, so refused offers cannot grow it without end.
constexpr size_t kMaxStrangersReported = 256;
// A streamhost that does not answer within this time is passed over for the
// next one offered (an address of another network never answers at all).
constexpr DWORD kHostMs = 3000;

// A sid must be 1 to kMaxSessionId letters or digits, since it is later put into names and log
// lines.
bool plainSessionId(const std::string& sid) {
    if (sid.empty() || sid.size() > kMaxSessionId) {
        return false;
    }
    for (char c : sid) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char byte : bytes) {
        // The high nibble comes first, so the byte 165 gives "a5".
        out += "0123456789abcdef"[byte >> 4];
        out += "0123456789abcdef"[byte & 15];
    }
    return out;
}

// "item-not-found" from <iq type='error'><error><item-not-found/>...
std::string errorCondition(xmpp_stanza_t* answer) {
    xmpp_stanza_t* error = answer ? xmpp_stanza_get_child_by_name(answer, "error") : nullptr;
    xmpp_stanza_t* condition = error ? xmpp_stanza_get_children(error) : nullptr;
    const char* name = condition ? xmpp_stanza_get_name(condition) : nullptr;
    // Only the first child of the error element is taken as the condition, whatever its type
    // attribute says.
    return name ? name : "no reason given";
}

} // namespace

// arrivals gets three callbacks: one asks whether a pairing name is awaited, one receives a
// matched arrival, and one hands a connection that is not a bytestream to the listener as a direct
// link.
Bytestreams::Bytestreams(const StandInConfig& config, XmppClient& client,
                         BytestreamListener& listener)
    : config(config), client(client), listener(listener), iq(client), discovery(iq, config.proxy),
      arrivals([this](const std::string& name) { return waitingDirect(name) != nullptr; },
               [this](const std::string& name, SOCKET sock, const std::string& surplus) {
                   onDirectArrival(name, sock, surplus);
               },
               [this](SOCKET sock, const std::string& address, const std::string& bytes) {
                   this->listener.directConnection(sock, address, bytes);
               }) {}

Bytestreams::~Bytestreams() {
    // Setups that were never reaped still hold a copied offer stanza, which must be released here.
    for (auto& setup : setups) {
        if (setup->offerIq) {
            xmpp_stanza_release(setup->offerIq);
        }
    }
}

void Bytestreams::setWindow(HWND target, UINT socketMessage) {
    window = target;
    message = socketMessage;
}

void Bytestreams::loggedIn() {
    // The handler returns 1, which keeps it registered for every later offer.
    xmpp_handler_add(client.connection(), onOffer, kBytestreamsNs, "iq", "set", this);
    // The domain is the part after '@'; with no '@', find returns npos, the + 1 makes 0 and the
    // whole JID is used.
    discovery.start(config.jid.substr(config.jid.find('@') + 1));
}

// Setups in progress end quietly: the hub ends every link through the
// server and dials again after the next login.
void Bytestreams::lost() {
    discovery.reset();
    for (auto& setup : setups) {
        setup->done = true;
    }
    iq.forget();
    reap();
}

bool Bytestreams::canOffer() const {
    Streamhost own;
    // A proxy setting of "none" turns bytestreams off in both directions; otherwise we need a
    // discovered proxy or a direct host.
    return config.proxy != "none" && (discovery.proxy() != nullptr || directHost(own));
}

// Our own address as a streamhost, when we listen for direct contacts: the
// address we are bound to, or for all addresses this machine's first one.
bool Bytestreams::directHost(Streamhost& host) const {
    std::string address = config.bind == "0.0.0.0" ? firstLanAddress() : config.bind;
    host = Streamhost{client.boundJid(), address, config.port};
    // A port of 0, no usable address, or no bound JID means there is no direct host to offer.
    return config.port != 0 && !address.empty() && !host.jid.empty();
}

bool Bytestreams::offering(const std::string& bareJid) const {
    for (const auto& setup : setups) {
        // Only our own offers that are still open count, and they are matched by bare JID.
        if (setup->ours && !setup->done && XmppClient::bareOf(setup->peer) == bareJid) {
            return true;
        }
    }
    return false;
}

bool Bytestreams::offer(const std::string& fullJid) {
    if (!canOffer() || setups.size() >= kMaxSetups) {
        return false;
    }
    auto setup = std::make_unique<Setup>();
    setup->ours = true;
    setup->peer = fullJid;
    setup->sid = hex(randomBytes(8));
    setup->started = GetTickCount();
    Streamhost own;
    setup->direct = directHost(own);
    if (setup->direct) {
        setup->hosts.push_back(own); // first: the bytes then stay off the server
    }
    if (discovery.proxy()) {
        setup->hosts.push_back(*discovery.proxy());
    }
    xmpp_stanza_t* query = iq.element("query", kBytestreamsNs);
    xmpp_stanza_set_attribute(query, "sid", setup->sid.c_str());
    xmpp_stanza_set_attribute(query, "mode", "tcp");
    for (const Streamhost& host : setup->hosts) {
        xmpp_stanza_t* child = iq.element("streamhost", nullptr);
        xmpp_stanza_set_attribute(child, "jid", host.jid.c_str());
        xmpp_stanza_set_attribute(child, "host", host.host.c_str());
        xmpp_stanza_set_attribute(child, "port", std::to_string(host.port).c_str());
        xmpp_stanza_add_child_ex(query, child, 0);
    }
    std::string sid = setup->sid;
    // If the request cannot be sent, the setup is dropped without ever joining setups.
    if (!iq.request(fullJid, "set", query,
                    [this, sid](xmpp_stanza_t* answer) { onOfferAnswer(sid, answer); })) {
        return false;
    }
    setups.push_back(std::move(setup));
    return true;
}

void Bytestreams::onOfferAnswer(const std::string& sid, xmpp_stanza_t* answer) {
    Setup* setup = find(sid, true);
    if (!setup) {
        return;
    }
    // A null answer means the request ended with the server connection.
    if (!answer) {
        fail(*setup, "the server connection ended");
        return;
    }
    if (!IqExchange::isResult(answer)) {
        fail(*setup, "the contact's stand-in could use no streamhost we offered (" +
                         errorCondition(answer) + ")");
        return;
    }
    xmpp_stanza_t* query = xmpp_stanza_get_child_by_ns(answer, kBytestreamsNs);
    xmpp_stanza_t* used = query ? xmpp_stanza_get_child_by_name(query, "streamhost-used") : nullptr;
    std::string jid = IqExchange::attribute(used, "jid");
    // When a direct host was offered it is always hosts[0]. If the contact used it, we open no
    // connection, and ready() runs once both the answer and the arrival are in, in either order.
    if (setup->direct && jid == setup->hosts[0].jid) {
        setup->via = jid;
        setup->directUsed = true;
        if (setup->directSock.valid()) {
            ready(*setup);
        }
        return;
    }
    // Otherwise we connect to the host the contact named, starting at its index.
    for (size_t i = 0; i < setup->hosts.size(); ++i) {
        if (setup->hosts[i].jid == jid) {
            setup->next = i;
            if (!connectNext(*setup)) {
                fail(*setup, "cannot connect to " + jid);
            }
            reap();
            return;
        }
    }
    fail(*setup, "the contact's stand-in named a streamhost we did not offer");
    reap();
}

int Bytestreams::onOffer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* self) {
    static_cast<Bytestreams*>(self)->takeOffer(stanza);
    return 1;
}

void Bytestreams::takeOffer(xmpp_stanza_t* offerIq) {
    std::string from = IqExchange::attribute(offerIq, "from");
    if (!client.isStandIn(from)) {
        refuseStranger(offerIq, from);
        return;
    }
    xmpp_stanza_t* query = xmpp_stanza_get_child_by_ns(offerIq, kBytestreamsNs);
    std::string sid = IqExchange::attribute(query, "sid");
    if (config.proxy == "none") {
        iq.error(offerIq, "cancel", "not-acceptable");
        return;
    }
    // Bad or duplicate sids, UDP mode and a full table are all refused with bad-request.
    if (!plainSessionId(sid) || IqExchange::attribute(query, "mode") == "udp" ||
        setups.size() >= kMaxSetups || find(sid, false)) {
        iq.error(offerIq, "modify", "bad-request");
        return;
    }
    auto setup = std::make_unique<Setup>();
    setup->peer = from;
    setup->sid = sid;
    setup->started = GetTickCount();
    // Children are read until kMaxHostsTaken valid hosts are taken; children that do not read as a
    // host are skipped and do not count.
    for (xmpp_stanza_t* child = xmpp_stanza_get_children(query);
         child && setup->hosts.size() < kMaxHostsTaken; child = xmpp_stanza_get_next(child)) {
        Streamhost host;
        if (host.read(child)) {
            setup->hosts.push_back(host);
        }
    }
    // A copy is kept because the answer goes out later, from onSocksDone() or fail(); reap() or
    // the destructor releases it.
    setup->offerIq = xmpp_stanza_copy(offerIq);
    // The reference taken here stays valid after the move, because unique_ptr keeps the Setup
    // where it is.
    Setup& taken = *setup;
    setups.push_back(std::move(setup));
    if (!connectNext(taken)) {
        fail(taken, taken.hosts.empty() ? "no streamhost in the offer"
                                        : "cannot connect to any streamhost offered");
    }
    reap();
}

void Bytestreams::refuseStranger(xmpp_stanza_t* offerIq, const std::string& from) {
    iq.error(offerIq, "auth", "forbidden");
    // insert() reports true only for a JID not seen yet, so each stranger is logged once, up to
    // kMaxStrangersReported.
    if (strangersReported.size() < kMaxStrangersReported && strangersReported.insert(from).second) {
        diagPrintf("xmpp: refused a bytestream offer from %.300s (not a contact's stand-in)\n",
                   from.c_str());
    }
}

// Tries the streamhosts from setup.next on, in the offered order.
bool Bytestreams::connectNext(Setup& setup) {
    while (setup.next < setup.hosts.size()) {
        // next advances before the attempt, so a host that fails is never tried again.
        const Streamhost& host = setup.hosts[setup.next++];
        // Each attempt replaces the previous connection object.
        setup.socks = std::make_unique<Socks5Connection>(host.host, host.port, pairing(setup));
        setup.via = host.jid;
        setup.hostStarted = GetTickCount();
        if (setup.socks->start(window, message)) {
            return true;
        }
        diagPrintf("xmpp: bytestream %s: %.300s\n", setup.sid.c_str(),
                   setup.socks->error().c_str());
    }
    setup.socks.reset();
    return false;
}

bool Bytestreams::takeAccepted(SOCKET sock, const std::string& address) {
    for (auto& setup : setups) {
        // An accepted socket goes to arrivals only while one of our direct offers is open;
        // otherwise the caller keeps it.
        if (setup->ours && setup->direct && !setup->done) {
            arrivals.take(sock, address, window, message);
            return true;
        }
    }
    return false;
}

Bytestreams::Setup* Bytestreams::waitingDirect(const std::string& name) {
    for (auto& setup : setups) {
        if (setup->ours && setup->direct && !setup->done && !setup->directSock.valid() &&
            pairing(*setup) == name) {
            return setup.get();
        }
    }
    return nullptr;
}

void Bytestreams::onDirectArrival(const std::string& name, SOCKET sock,
                                  const std::string& surplus) {
    Setup* setup = waitingDirect(name);
    if (!setup) {
        closesocket(sock);
        return;
    }
    setup->directSock.reset(sock);
    setup->directSurplus = surplus;
    if (setup->directUsed) {
        ready(*setup);
    }
}

bool Bytestreams::onSocketEvent(SOCKET sock, long event, int error) {
    // Sockets of arrivals are checked before the SOCKS connections.
    if (arrivals.onSocketEvent(sock, event)) {
        reap();
        return true;
    }
    Setup* setup = nullptr;
    for (auto& candidate : setups) {
        // Sockets are matched by handle, among setups that are not done.
        if (!candidate->done && candidate->socks && candidate->socks->socketHandle() == sock) {
            setup = candidate.get();
        }
    }
    if (!setup) {
        return false;
    }
    setup->socks->onSocketEvent(event, error);
    if (setup->socks->done()) {
        onSocksDone(*setup);
    } else if (setup->socks->failed()) {
        std::string why = setup->socks->error();
        // Ours connects only to the host the contact named, so a failure ends it; theirs moves on
        // to the next offered host.
        if (setup->ours || !connectNext(*setup)) {
            fail(*setup, why);
        }
    }
    reap();
    return true;
}

void Bytestreams::onSocksDone(Setup& setup) {
    if (setup.ours) {
        // The proxy is reached, but it relays only after activation.
        activate(setup);
        return;
    }
    xmpp_stanza_t* query = iq.element("query", kBytestreamsNs);
    xmpp_stanza_set_attribute(query, "sid", setup.sid.c_str());
    xmpp_stanza_t* used = iq.element("streamhost-used", nullptr);
    xmpp_stanza_set_attribute(used, "jid", setup.via.c_str());
    xmpp_stanza_add_child_ex(query, used, 0);
    // The offer is answered with the host used before the socket is handed over.
    iq.result(setup.offerIq, query);
    ready(setup);
}

// The proxy relays only once the initiator asks it to, naming the target.
void Bytestreams::activate(Setup& setup) {
    xmpp_stanza_t* query = iq.element("query", kBytestreamsNs);
    xmpp_stanza_set_attribute(query, "sid", setup.sid.c_str());
    xmpp_stanza_t* target = iq.element("activate", nullptr);
    xmpp_stanza_t* text = xmpp_stanza_new(client.context());
    xmpp_stanza_set_text(text, setup.peer.c_str());
    xmpp_stanza_add_child_ex(target, text, 0);
    xmpp_stanza_add_child_ex(query, target, 0);
    std::string sid = setup.sid;
    bool sent = iq.request(setup.via, "set", query, [this, sid](xmpp_stanza_t* answer) {
        if (Setup* waiting = find(sid, true)) {
            if (IqExchange::isResult(answer)) {
                ready(*waiting);
            } else {
                fail(*waiting, waiting->via + " did not activate the bytestream (" +
                                   errorCondition(answer) + ")");
            }
            // reap() runs inside the callback, because no socket event follows an answer.
            reap();
        }
    });
    if (!sent) {
        fail(setup, "the server connection ended");
    }
}

void Bytestreams::ready(Setup& setup) {
    setup.done = true;
    // A direct arrival brings the bytes that arrivals read; a SOCKS connection gives up its socket
    // through release(), which is handed surplus.
    std::string surplus = setup.directSurplus;
    SOCKET sock = setup.socks ? setup.socks->release(surplus) : setup.directSock.release();
    setup.socks.reset();
    // done is already set when the listener runs, so anything it starts does not see this setup as
    // still in progress.
    listener.bytestreamReady(setup.peer, setup.ours, sock, surplus, setup.via);
}

void Bytestreams::fail(Setup& setup, const std::string& why) {
    // A second call does nothing, so a setup that has failed is never reported twice.
    if (setup.done) {
        return;
    }
    setup.done = true;
    setup.socks.reset();
    if (setup.ours) {
        listener.bytestreamFailed(setup.peer, why);
        return;
    }
    // For theirs, the offer is answered with an error instead of streamhost-used.
    iq.error(setup.offerIq, "cancel", "item-not-found");
    diagPrintf("xmpp: cannot take the bytestream that %.300s offered (%.300s)\n",
               setup.peer.c_str(), why.c_str());
}

// What fail() tells the hub may start a new offer, so the late ones are
// picked first and failed after.
void Bytestreams::tick(DWORD now) {
    arrivals.tick(now);
    std::vector<Setup*> late;
    for (auto& setup : setups) {
        // Unsigned subtraction spans a wrap of GetTickCount: a start of 0xFFFFFF00 and a now of
        // 0x100 give 512 ms.
        if (!setup->done && now - setup->started > kSetUpMs) {
            late.push_back(setup.get());
        } else if (!setup->done && !setup->ours && setup->socks &&
                   now - setup->hostStarted > kHostMs && !connectNext(*setup)) {
            late.push_back(setup.get());
        }
    }
    for (Setup* setup : late) {
        fail(*setup, "no bytestream within " + std::to_string(kSetUpMs / 1000) + " s");
    }
    reap();
}

// Done setups are never found, so late answers to them are dropped.
Bytestreams::Setup* Bytestreams::find(const std::string& sid, bool ours) {
    for (auto& setup : setups) {
        if (!setup->done && setup->ours == ours && setup->sid == sid) {
            return setup.get();
        }
    }
    return nullptr;
}

// The proxy pairs the two connections whose names match.
std::string Bytestreams::pairing(const Setup& setup) const {
    std::string own = client.boundJid();
    // The text is the sid, then the initiator's JID, then the target's. Each side puts whoever
    // offered first, so both sides hash the same text.
    std::string text = setup.sid + (setup.ours ? own + setup.peer : setup.peer + own);
    char* digest = xmpp_sha1(client.context(), reinterpret_cast<const unsigned char*>(text.data()),
                             text.size());
    // If the hash fails the name is empty.
    std::string name = digest ? digest : "";
    if (digest) {
        xmpp_free(client.context(), digest);
    }
    return name;
}

void Bytestreams::reap() {
    for (size_t i = 0; i < setups.size();) {
        if (!setups[i]->done) {
            ++i;
            continue;
        }
        if (setups[i]->offerIq) {
            xmpp_stanza_release(setups[i]->offerIq);
        }
        // i is not advanced after an erase, because the next setup moves into place i.
        setups.erase(setups.begin() + static_cast<long>(i));
    }
}
