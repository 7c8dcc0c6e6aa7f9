#include "standin/LinkHub.h"

#include <ws2tcpip.h>

#include <algorithm>

#include "common/diag.h"
#include "standin/xmpp/BytestreamLink.h"
#include "standin/xmpp/XmppLink.h"
#include "standin/link/HubListener.h"
#include "standin/config/StandInConfig.h"
#include "standin/link/Sodium.h"

namespace {

constexpr DWORD kRedialMs = 3000;
// A contact without a link for this long gets one console line saying why.
constexpr DWORD kTellUnlinkedMs = 60000;
// A contact whose bytestream could not be set up links in-band, and its next
// links do so too for 30 s, doubling up to 10 minutes, before one is tried again.
constexpr DWORD kFirstBytestreamPauseMs = 30000;
constexpr DWORD kLongestBytestreamPauseMs = 10 * 60000;

bool later(DWORD tick, DWORD now) {
    return static_cast<LONG>(tick - now) > 0;
}

// Each contact and the address its own stand-in is found at: a connection
// from there is the genuine peer's usual way in.
std::vector<std::pair<std::string, std::string>> contactAddresses(const StandInConfig& config) {
    std::vector<std::pair<std::string, std::string>> addresses;
    for (const ContactEntry& contact : config.contacts) {
        addresses.emplace_back(contact.handle, contact.jid.empty() ? contact.host : "");
    }
    return addresses;
}

} // namespace

LinkHub::LinkHub(const StandInConfig& config, HubListener& listener)
    : config(config), listener(listener), admission(contactAddresses(config)) {}

LinkHub::~LinkHub() {
    // The listener may be gone by now: close everything without telling it.
    listenSocket.reset();
    links.clear();
}

bool LinkHub::start(HWND target, UINT socketMessage, std::string& error) {
    window = target;
    message = socketMessage;
    // Contacts reached only through the XMPP account need no open port.
    if (config.port != 0 && !listenForDirectContacts(error)) {
        return false;
    }
    if (!config.jid.empty()) {
        xmpp = std::make_unique<XmppClient>(config, *this);
        bytestreams = std::make_unique<Bytestreams>(config, *xmpp, *this);
        bytestreams->setWindow(window, message);
        return xmpp->start(error);
    }
    return true;
}

bool LinkHub::listenForDirectContacts(std::string& error) {
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_port = htons(config.port);
    address.sin_addr.s_addr = inet_addr(config.bind.c_str());
    if (address.sin_addr.s_addr == INADDR_NONE && config.bind != "255.255.255.255") {
        error = "SELF BIND '" + config.bind + "' is not an IPv4 address";
        return false;
    }
    listenSocket.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    BOOL exclusive = TRUE;
    setsockopt(listenSocket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (!listenSocket.valid() ||
        bind(listenSocket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenSocket.get(), 8) != 0 ||
        WSAAsyncSelect(listenSocket.get(), window, message, FD_ACCEPT) != 0) {
        error = "cannot listen on " + config.bind + ":" + std::to_string(config.port) + " (error " +
                std::to_string(WSAGetLastError()) + "; is the port in use?)";
        stop();
        return false;
    }
    diagPrintf("listening on %s:%u as %s\n", config.bind.c_str(), config.port,
               config.handle.c_str());
    return true;
}

void LinkHub::stop() {
    listenSocket.reset();
    for (auto& link : links) {
        link->session().close("stand-in stopping");
    }
    reap();
}

void LinkHub::onSocketMessage(WPARAM wParam, LPARAM lParam) {
    SOCKET sock = static_cast<SOCKET>(wParam);
    if (sock == listenSocket.get() && listenSocket.valid()) {
        acceptWaiting();
    } else if (TcpLink* link = bySocket(sock)) {
        link->onSocketEvent(WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
    } else if (bytestreams) {
        bytestreams->onSocketEvent(sock, WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
    }
    reap();
}

void LinkHub::tick() {
    DWORD now = GetTickCount();
    for (auto& link : links) {
        link->session().tick(now);
    }
    if (bytestreams) {
        bytestreams->tick(now);
    }
    reap();
    dialMissing(now);
}

// Readiness messages can lag behind (a write-ready report after a full send
// buffer is not always prompt), so a short timer pushes queued bytes too.
void LinkHub::flushPending() {
    bool any = false;
    for (auto& link : links) {
        if (link->unsentBytes() > 0 && link->session().state() != LinkSession::State::Connecting) {
            link->pump();
            any = true;
        }
    }
    if (any) {
        reap();
    }
}

void LinkHub::acceptWaiting() {
    sockaddr_in from = sockaddr_in();
    int fromSize = sizeof from;
    ScopedSocket accepted(
        accept(listenSocket.get(), reinterpret_cast<sockaddr*>(&from), &fromSize));
    if (!accepted.valid()) {
        return;
    }
    if (!isOnline) {
        diagPrintf("link refused: offline\n");
        return; // the refused connection closes with its owner
    }
    char text[INET_ADDRSTRLEN] = {0};
    std::string address = inet_ntop(AF_INET, &from.sin_addr, text, sizeof text) ? text : "?";
    // While our own address is on offer as a streamhost, the contact's
    // stand-in may be arriving for the bytestream: it sorts that out first.
    if (bytestreams && bytestreams->takeAccepted(accepted.get(), address)) {
        accepted.release();
        return;
    }
    directConnection(accepted.release(), address, "");
}

void LinkHub::directConnection(SOCKET sock, const std::string& address,
                               const std::string& firstBytes) {
    auto link = std::make_unique<TcpLink>(LinkSession::Role::Acceptor, config, *this);
    TcpLink* accepting = link.get();
    links.push_back(std::move(link));
    admit(*accepting, address);
    if (accepting->accept(sock, address, window, message) && !firstBytes.empty()) {
        accepting->session().received(firstBytes.data(), firstBytes.size());
    }
    reapLater();
}

// Connections that have proved nothing yet have a budget of their own, so a
// stranger's connections can never crowd out a proved link or our dials; a
// new one pushes out another instead of being refused, so a stranger who
// keeps opening connections cannot lock a genuine peer out either.
void LinkHub::admit(LinkCarrier& link, const std::string& address) {
    Admission::Slot evicted = admission.arrive(&link.session(), address);
    for (auto& other : links) {
        if (&other->session() == evicted) {
            other->session().close("unproved for too long: a newer connection takes its place");
        }
    }
}

void LinkHub::dialMissing(DWORD now) {
    if (!isOnline) {
        return;
    }
    for (const ContactEntry& contact : config.contacts) {
        tellWhyUnlinked(contact, now);
        auto next = nextDial.find(contact.handle);
        bool due = next == nextDial.end() || static_cast<LONG>(now - next->second) >= 0;
        bool backingOff = admission.dialWaits(contact.handle, now);
        // Only our own dials and proved links count: connections that merely
        // claim to be this contact never hold our dial back.
        bool offering = bytestreams && bytestreams->offering(contact.jid);
        if (!due || backingOff || offering || upLink(contact.handle) ||
            pendingDial(contact.handle)) {
            continue;
        }
        if (!contact.jid.empty()) {
            dialXmpp(contact);
            continue;
        }
        nextDial[contact.handle] = now + kRedialMs;
        auto link = std::make_unique<TcpLink>(LinkSession::Role::Dialer, config, *this);
        TcpLink* dialling = link.get();
        links.push_back(std::move(link));
        dialling->dial(contact, window, message);
    }
    reap();
}

void LinkHub::tellWhyUnlinked(const ContactEntry& contact, DWORD now) {
    if (upLink(contact.handle)) {
        unlinked.erase(contact.handle);
        return;
    }
    Unlinked& state = unlinked.try_emplace(contact.handle, Unlinked{now, false}).first->second;
    if (!state.told && now - state.since >= kTellUnlinkedMs) {
        state.told = true;
        diagPrintf("not linked to %s for a minute: %s\n", contact.handle.c_str(),
                   whyUnlinked(contact, now).c_str());
    }
}

std::string LinkHub::whyUnlinked(const ContactEntry& contact, DWORD now) {
    if (admission.dialWaits(contact.handle, now)) {
        return "our dials back off after a wrong proof";
    }
    auto failure = lastFailure.find(contact.handle);
    if (failure != lastFailure.end()) {
        return "the last dial ended: " + failure->second;
    }
    if (contact.jid.empty()) {
        return "no dial to " + contact.host + ":" + std::to_string(contact.port) +
               " has ended yet, and no dial from it has proved the secret";
    }
    if (!xmpp || !xmpp->loggedIn()) {
        return "not logged in to the XMPP server";
    }
    return xmpp->standInOf(contact.jid) ? "no dial through the XMPP server has got through"
                                        : "its stand-in is not online on the XMPP server";
}

void LinkHub::reap() {
    for (size_t i = 0; i < links.size();) {
        if (!links[i]->session().closed()) {
            ++i;
            continue;
        }
        std::unique_ptr<LinkCarrier> gone = std::move(links[i]);
        links.erase(links.begin() + static_cast<long>(i));
        const LinkSession& link = gone->session();
        admission.leave(&link);
        bool dialled = link.role() == LinkSession::Role::Dialer;
        if (link.wasUp()) {
            diagPrintf("link down: %s (%s)\n", link.peer().c_str(), link.reason().c_str());
            nextDial[link.peer()] = GetTickCount() + kRedialMs;
            listener.linkDown(link.peer());
        } else if (!dialled || lastFailure[link.peer()] != link.reason()) {
            // A contact that is not running is redialled every few seconds:
            // say so once, not on every attempt.
            if (dialled) {
                lastFailure[link.peer()] = link.reason();
            }
            std::string path = pathOf(gone.get());
            diagPrintf("link %s %s not made%s%.300s%s: %s\n", dialled ? "to" : "from",
                       link.peer().empty() ? "?" : link.peer().c_str(), path.empty() ? "" : " (",
                       path.c_str(), path.empty() ? "" : ")", link.reason().c_str());
        }
    }
}

// How a link's bytes travel, for the console: "" for a direct link.
std::string LinkHub::pathOf(LinkCarrier* carrier) {
    if (auto* bytestream = dynamic_cast<BytestreamLink*>(carrier)) {
        return "bytestream via " + bytestream->via();
    }
    return dynamic_cast<XmppLink*>(carrier) ? "in-band" : "";
}

TcpLink* LinkHub::bySocket(SOCKET sock) {
    for (auto& link : links) {
        auto* tcp = dynamic_cast<TcpLink*>(link.get());
        if (tcp && !link->session().closed() && tcp->socketHandle() == sock) {
            return tcp;
        }
    }
    return nullptr;
}

LinkCarrier* LinkHub::carrierOf(const LinkSession& session) {
    for (auto& link : links) {
        if (&link->session() == &session) {
            return link.get();
        }
    }
    return nullptr;
}

XmppLink* LinkHub::xmppLink(const std::string& fullJid, const std::string& sid) {
    for (auto& link : links) {
        auto* xmppLink = dynamic_cast<XmppLink*>(link.get());
        if (xmppLink && !link->session().closed() && xmppLink->fullJid() == fullJid &&
            xmppLink->sessionId() == sid) {
            return xmppLink;
        }
    }
    return nullptr;
}

LinkCarrier* LinkHub::upLink(const std::string& peer) {
    for (auto& link : links) {
        if (link->session().isUp() && link->session().peer() == peer) {
            return link.get();
        }
    }
    return nullptr;
}

LinkCarrier* LinkHub::pendingDial(const std::string& peer) {
    for (auto& link : links) {
        const LinkSession& dial = link->session();
        if (dial.role() == LinkSession::Role::Dialer && !dial.closed() && !dial.isUp() &&
            !dial.abandoned() && dial.peer() == peer) {
            return link.get();
        }
    }
    return nullptr;
}

std::string LinkHub::refuseHandshake(LinkSession& link, const std::string& peer) {
    const ContactEntry* contact = config.findContact(peer);
    LinkCarrier* carrier = carrierOf(link);
    if (!contact || !carrier || !carrier->mayCarry(*contact)) {
        return peer + " is not reached this way (" + link.address() + ")";
    }
    if (upLink(peer)) {
        return "already linked to " + peer;
    }
    return admission.reserve(&link, peer, GetTickCount());
}

// Runs once both sides have proved the secret, so only the genuine peer's
// own links can replace one another.
bool LinkHub::keepProvedLink(LinkSession& link) {
    const std::string& peer = link.peer();
    if (!isOnline || upLink(peer)) {
        return false;
    }
    LinkCarrier* dial = link.role() == LinkSession::Role::Acceptor ? pendingDial(peer) : nullptr;
    if (!dial) {
        return true;
    }
    // Both sides dialled at once: both keep the link dialled by the smaller
    // handle, so they agree without another round trip.
    if (config.handle < peer) {
        return false;
    }
    dial->session().abandon("crossed with " + peer + "'s own dial");
    return true;
}

void LinkHub::proofSucceeded(LinkSession& link) {
    if (link.role() == LinkSession::Role::Dialer) {
        admission.dialProved(link.peer());
    } else {
        admission.proved(&link, GetTickCount());
    }
}

void LinkHub::proofFailed(LinkSession& link) {
    bool dialled = link.role() == LinkSession::Role::Dialer;
    std::string cost = dialled ? admission.dialFailed(link.peer(), GetTickCount())
                               : admission.proofFailed(&link, GetTickCount());
    diagPrintf("wrong proof: %s at %s (%s); %s\n", link.peer().c_str(), link.address().c_str(),
               dialled ? "our dial" : "their dial", cost.c_str());
}

void LinkHub::linkUp(LinkSession& link) {
    lastFailure.erase(link.peer());
    std::string path = pathOf(carrierOf(link));
    diagPrintf("link up: %s (%s%s%.300s)\n", link.peer().c_str(),
               link.role() == LinkSession::Role::Dialer ? "dialled" : "accepted",
               path.empty() ? "" : ", ", path.c_str());
    listener.linkUp(link.peer());
}

void LinkHub::linkFrame(LinkSession& link, const Frame& frame) {
    listener.frameArrived(link.peer(), frame);
}

void LinkHub::linkDrained(LinkSession& link) {
    listener.linkDrained(link.peer());
}

void LinkHub::setOnline(bool online) {
    isOnline = online;
    // Contacts reached through the server see us go and come back too.
    if (xmpp) {
        xmpp->setAvailable(online);
    }
    if (!online) {
        for (auto& link : links) {
            link->session().close("went offline");
        }
        nextDial.clear();
        unlinked.clear();
        reapLater();
    }
}

// May run inside a link's own frame handling (a peer that broke the
// protocol), so the closed link is reaped from the message loop, not here.
void LinkHub::drop(const std::string& peer, const std::string& why) {
    for (auto& link : links) {
        if (link->session().peer() == peer) {
            link->session().close(why);
        }
    }
    reapLater();
}

void LinkHub::reapLater() {
    PostMessageA(window, message, static_cast<WPARAM>(INVALID_SOCKET), 0);
}

bool LinkHub::isUp(const std::string& peer) {
    return upLink(peer) != nullptr;
}

bool LinkHub::sendFrame(const std::string& peer, FrameType type, const std::string& payload) {
    LinkCarrier* link = upLink(peer);
    return link && link->session().sendFrame(type, payload);
}

bool LinkHub::congested(const std::string& peer) {
    LinkCarrier* link = upLink(peer);
    return link && link->congested();
}

// Link sessions through the XMPP account. A contact's stand-in resource that
// comes online is dialled like a direct contact; a session id that a
// contact's stand-in starts is an accepted link with the unproved budget of
// that resource.
void LinkHub::dialXmpp(const ContactEntry& contact) {
    if (!xmpp || !xmpp->loggedIn()) {
        return;
    }
    const std::string* resource = xmpp->standInOf(contact.jid);
    // Right after a login the proxy may not be known yet: the next tick dials.
    if (!resource || bytestreams->searching()) {
        return;
    }
    nextDial[contact.handle] = GetTickCount() + kRedialMs;
    // The bytestream comes first; the link goes in-band when it cannot be
    // set up within its time, so it never waits longer than that.
    if (bytestreamDue(contact.handle) && bytestreams->offer(*resource)) {
        nextDial[contact.handle] += Bytestreams::kSetUpMs;
        return;
    }
    dialInBand(contact, *resource);
}

void LinkHub::dialInBand(const ContactEntry& contact, const std::string& resource) {
    std::string sid;
    for (unsigned char byte : randomBytes(8)) {
        sid += "0123456789abcdef"[byte >> 4];
        sid += "0123456789abcdef"[byte & 15];
    }
    auto link =
        std::make_unique<XmppLink>(LinkSession::Role::Dialer, config, *this, *xmpp, resource, sid);
    XmppLink* dialling = link.get();
    links.push_back(std::move(link));
    dialling->session().connected();
}

void LinkHub::xmppLoggedIn() {
    bytestreams->loggedIn();
    dialMissing(GetTickCount());
}

void LinkHub::xmppLost(const std::string& why) {
    bytestreams->lost();
    endXmppCarried("", "the XMPP server connection ended (" + why + ")");
}

// Links reached through the account end with its connection or with the
// contact's stand-in resource, whichever path their bytes take: the other
// side sees us go and ends its side too.
void LinkHub::endXmppCarried(const std::string& fullJid, const std::string& why) {
    for (auto& link : links) {
        if (auto* inBand = dynamic_cast<XmppLink*>(link.get())) {
            if (fullJid.empty() || inBand->fullJid() == fullJid) {
                inBand->carrierEnded(why);
            }
        } else if (auto* bytestream = dynamic_cast<BytestreamLink*>(link.get())) {
            if (!link->session().closed() &&
                (fullJid.empty() || bytestream->fullJid() == fullJid)) {
                link->session().connectionEnded(why);
            }
        }
    }
    reapLater();
}

void LinkHub::standInSeen(const std::string& fullJid) {
    // Dial at once rather than at the next tick.
    if (const std::string* handle = xmpp->contactHandleOf(fullJid)) {
        nextDial.erase(*handle);
    }
    dialMissing(GetTickCount());
}

void LinkHub::standInGone(const std::string& fullJid) {
    endXmppCarried(fullJid, "the other stand-in went offline");
}

void LinkHub::linkBytes(const std::string& fullJid, const std::string& sid,
                        const std::string& bytes) {
    XmppLink* link = xmppLink(fullJid, sid);
    if (!link) {
        if (!isOnline) {
            return;
        }
        auto accepted = std::make_unique<XmppLink>(LinkSession::Role::Acceptor, config, *this,
                                                   *xmpp, fullJid, sid);
        link = accepted.get();
        links.push_back(std::move(accepted));
        admit(*link, fullJid);
        link->session().connected();
    }
    link->session().received(bytes.data(), bytes.size());
    reapLater();
}

void LinkHub::linkEnded(const std::string& fullJid, const std::string& sid) {
    if (XmppLink* link = xmppLink(fullJid, sid)) {
        link->session().connectionClosedByPeer();
        reapLater();
    }
}

void LinkHub::xmppUnusable(const std::string& why) {
    unusable = why;
    PostQuitMessage(2);
}

bool LinkHub::bytestreamDue(const std::string& handle) const {
    auto backoff = bytestreamBackoffs.find(handle);
    return bytestreams && bytestreams->canOffer() &&
           (backoff == bytestreamBackoffs.end() || !later(backoff->second.until, GetTickCount()));
}

void LinkHub::bytestreamReady(const std::string& fullJid, bool ours, SOCKET sock,
                              const std::string& surplus, const std::string& via) {
    const std::string* handle = xmpp->contactHandleOf(fullJid);
    if (!isOnline || !handle) {
        closesocket(sock);
        return;
    }
    if (ours) {
        bytestreamBackoffs.erase(*handle);
        bytestreamCauseSaid.erase(*handle);
    }
    auto link = std::make_unique<BytestreamLink>(ours ? LinkSession::Role::Dialer
                                                      : LinkSession::Role::Acceptor,
                                                 config, *this, fullJid, via);
    BytestreamLink* starting = link.get();
    links.push_back(std::move(link));
    if (!ours) {
        admit(*starting, fullJid);
    }
    starting->start(sock, surplus, *handle, window, message);
    reapLater();
}

void LinkHub::bytestreamFailed(const std::string& fullJid, const std::string& why) {
    const std::string* handle = xmpp->contactHandleOf(fullJid);
    if (!handle) {
        return;
    }
    BytestreamPause& backoff = bytestreamBackoffs[*handle];
    backoff.failures = std::min(backoff.failures + 1, 16u);
    DWORD pause = std::min<DWORD>(kFirstBytestreamPauseMs << std::min(backoff.failures - 1, 5u),
                                  kLongestBytestreamPauseMs);
    backoff.until = GetTickCount() + pause;
    // Said once per cause, not on every attempt.
    if (bytestreamCauseSaid[*handle] != why) {
        bytestreamCauseSaid[*handle] = why;
        diagPrintf("xmpp: no bytestream to %s (%.300s): the link runs in-band; another is tried "
                   "in %u s\n",
                   handle->c_str(), why.c_str(), static_cast<unsigned>(pause / 1000));
    }
    nextDial.erase(*handle);
    dialMissing(GetTickCount());
}
