#include "standin/LinkHub.h"

#include "common/diag.h"
#include "standin/HubListener.h"
#include "standin/StandInConfig.h"

namespace {

constexpr DWORD kRedialMs = 3000;
constexpr size_t kMaxLinks = 64;

} // namespace

LinkHub::LinkHub(const StandInConfig& config, HubListener& listener)
    : config(config), listener(listener) {}

LinkHub::~LinkHub() {
    // The listener may be gone by now: close everything without telling it.
    listenSocket.reset();
    links.clear();
}

bool LinkHub::start(HWND target, UINT socketMessage, std::string& error) {
    window = target;
    message = socketMessage;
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
        link->close("stand-in stopping");
    }
    reap();
}

void LinkHub::onSocketMessage(WPARAM wParam, LPARAM lParam) {
    SOCKET sock = static_cast<SOCKET>(wParam);
    if (sock == listenSocket.get() && listenSocket.valid()) {
        acceptWaiting();
    } else if (Link* link = bySocket(sock)) {
        link->onSocketEvent(WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
    }
    reap();
}

void LinkHub::tick() {
    DWORD now = GetTickCount();
    for (auto& link : links) {
        link->tick(now);
    }
    reap();
    dialMissing(now);
}

// Readiness messages can lag behind (a write-ready report after a full send
// buffer is not always prompt), so a short timer pushes queued bytes too.
void LinkHub::flushPending() {
    bool any = false;
    for (auto& link : links) {
        if (link->pendingBytes() > 0 && link->state() != Link::State::Connecting) {
            link->pump();
            any = true;
        }
    }
    if (any) {
        reap();
    }
}

void LinkHub::acceptWaiting() {
    ScopedSocket accepted(accept(listenSocket.get(), nullptr, nullptr));
    if (!accepted.valid()) {
        return;
    }
    if (!isOnline || links.size() >= kMaxLinks) {
        diagPrintf("link refused: %s\n", isOnline ? "too many connections" : "offline");
        return; // the refused connection closes with its owner
    }
    links.push_back(std::make_unique<Link>(Link::Role::Acceptor, config, *this));
    links.back()->accept(accepted.release(), window, message);
}

void LinkHub::dialMissing(DWORD now) {
    if (!isOnline) {
        return;
    }
    for (const ContactEntry& contact : config.contacts) {
        auto next = nextDial.find(contact.handle);
        bool due = next == nextDial.end() || static_cast<LONG>(now - next->second) >= 0;
        if (!due || upLink(contact.handle) || pendingLink(contact.handle, nullptr)) {
            continue;
        }
        nextDial[contact.handle] = now + kRedialMs;
        links.push_back(std::make_unique<Link>(Link::Role::Dialer, config, *this));
        links.back()->dial(contact, window, message);
    }
    reap();
}

void LinkHub::reap() {
    for (size_t i = 0; i < links.size();) {
        if (!links[i]->closed()) {
            ++i;
            continue;
        }
        std::unique_ptr<Link> link = std::move(links[i]);
        links.erase(links.begin() + static_cast<long>(i));
        if (link->wasUp()) {
            diagPrintf("link down: %s (%s)\n", link->peer().c_str(), link->reason().c_str());
            nextDial[link->peer()] = GetTickCount() + kRedialMs;
            listener.linkDown(link->peer());
        } else if (link->role() == Link::Role::Acceptor ||
                   lastFailure[link->peer()] != link->reason()) {
            // A contact that is not running is redialled every few seconds:
            // say so once, not on every attempt.
            if (link->role() == Link::Role::Dialer) {
                lastFailure[link->peer()] = link->reason();
            }
            diagPrintf("link %s %s not made: %s\n",
                       link->role() == Link::Role::Dialer ? "to" : "from",
                       link->peer().empty() ? "?" : link->peer().c_str(), link->reason().c_str());
        }
    }
}

Link* LinkHub::bySocket(SOCKET sock) {
    for (auto& link : links) {
        if (!link->closed() && link->socketHandle() == sock) {
            return link.get();
        }
    }
    return nullptr;
}

Link* LinkHub::upLink(const std::string& peer) {
    for (auto& link : links) {
        if (link->isUp() && link->peer() == peer) {
            return link.get();
        }
    }
    return nullptr;
}

Link* LinkHub::pendingLink(const std::string& peer, const Link* except) {
    for (auto& link : links) {
        if (link.get() != except && !link->closed() && !link->isUp() && link->peer() == peer) {
            return link.get();
        }
    }
    return nullptr;
}

bool LinkHub::admitPeer(Link& link, const std::string& peer) {
    if (!isOnline || upLink(peer)) {
        return false;
    }
    Link* other = pendingLink(peer, &link);
    if (!other) {
        return true;
    }
    // Both sides dialled at once: both keep the link dialled by the smaller
    // handle, so they agree without another round trip.
    if (other->role() == Link::Role::Dialer && config.handle < peer) {
        return false;
    }
    other->close("crossed with " + peer + "'s own dial");
    return true;
}

void LinkHub::linkUp(Link& link) {
    for (auto& other : links) {
        if (other.get() != &link && other->isUp() && other->peer() == link.peer()) {
            link.close("already linked");
            return;
        }
    }
    lastFailure.erase(link.peer());
    diagPrintf("link up: %s (%s)\n", link.peer().c_str(),
               link.role() == Link::Role::Dialer ? "dialled" : "accepted");
    listener.linkUp(link.peer());
}

void LinkHub::linkFrame(Link& link, const Frame& frame) {
    listener.frameArrived(link.peer(), frame);
}

void LinkHub::linkDrained(Link& link) {
    listener.linkDrained(link.peer());
}

void LinkHub::setOnline(bool online) {
    isOnline = online;
    if (!online) {
        for (auto& link : links) {
            link->close("went offline");
        }
        nextDial.clear();
        reapLater();
    }
}

// May run inside a link's own frame handling (a peer that broke the
// protocol), so the closed link is reaped from the message loop, not here.
void LinkHub::drop(const std::string& peer, const std::string& why) {
    for (auto& link : links) {
        if (link->peer() == peer) {
            link->close(why);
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
    Link* link = upLink(peer);
    return link && link->sendFrame(type, payload);
}

bool LinkHub::congested(const std::string& peer) {
    Link* link = upLink(peer);
    return link && link->congested();
}

void LinkHub::pauseReading(const std::string& peer, bool paused) {
    if (Link* link = upLink(peer)) {
        link->setReadPaused(paused);
        if (!paused) {
            // Read again from the message loop, not from inside the caller.
            PostMessageA(window, message, static_cast<WPARAM>(link->socketHandle()), FD_READ);
        }
    }
}
