/*
 * Drives one non-blocking socket for a LinkSession. dial(), accept() or adopt() set up the socket
 * and register it with WSAAsyncSelect. The window's readiness reports reach onSocketEvent(), which
 * calls pump() to feed received bytes to the session and to flush the queue. The session hands its
 * bytes to transmit() and ends the socket with disconnect() through the private LinkTransport
 * interface. While the session is Connecting, bytes only queue. outBuffer and outOffset hold the
 * unsent tail, and once a congested link drains, the owner is told.
 */
#include "standin/tcp/TcpLink.h"

#include <algorithm>

#include "standin/link/LinkOwner.h"
#include "standin/config/StandInConfig.h"
#include "standin/tcp/Resolve.h"

namespace {

// Reads per report are capped so one busy link cannot hold the window's thread; with 16 KiB chunks
// that is at most 256 KiB per pump, and Winsock posts FD_READ again while data remains.
constexpr int kReadsPerPump = 16;

} // namespace

TcpLink::TcpLink(LinkSession::Role role, const StandInConfig& config, LinkOwner& owner)
    : owner(owner), linkSession(role, config, owner, *this) {}

TcpLink::~TcpLink() = default;

bool TcpLink::watch(HWND window, UINT message) {
    // WSAAsyncSelect also makes the socket non-blocking, which connect, recv and send below rely
    // on.
    return WSAAsyncSelect(sock.get(), window, message,
                          FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) == 0;
}

bool TcpLink::dial(const ContactEntry& target, HWND window, UINT message) {
    linkSession.expect(target.handle, target.host);
    sockaddr_in address;
    if (!resolveIpv4(target.host, target.port, address)) {
        linkSession.connectionEnded("cannot resolve " + target.host);
        return false;
    }
    sock.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!sock.valid() || !watch(window, message)) {
        linkSession.connectionEnded("cannot make a socket");
        return false;
    }
    // A non-blocking connect normally reports WSAEWOULDBLOCK here; the outcome arrives later as
    // FD_CONNECT.
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
        linkSession.connectionEnded("connect failed");
        return false;
    }
    return true;
}

bool TcpLink::accept(SOCKET accepted, const std::string& address, HWND window, UINT message) {
    // The acceptor gives no handle, only the peer's address.
    linkSession.expect("", address);
    if (!adopt(accepted, window, message)) {
        return false;
    }
    // The socket is already connected, so the session starts now; a dialer waits for FD_CONNECT
    // instead.
    linkSession.connected();
    return true;
}

bool TcpLink::adopt(SOCKET connected, HWND window, UINT message) {
    sock.reset(connected);
    if (!watch(window, message)) {
        linkSession.connectionEnded("cannot watch the socket");
        return false;
    }
    return true;
}

void TcpLink::onSocketEvent(long event, int error) {
    // Reports that arrive after the session has closed are ignored.
    if (linkSession.closed()) {
        return;
    }
    if (event == FD_CONNECT) {
        if (error != 0) {
            linkSession.connectionEnded("connect failed (" + std::to_string(error) + ")");
            return;
        }
        linkSession.connected();
    }
    // After FD_CONNECT this sends what was queued during Connecting; on FD_CLOSE it reads what is
    // left before the close is handled.
    pump();
    // If reading did not already see the close, the peer's close is reported here.
    if (event == FD_CLOSE && !linkSession.closed()) {
        linkSession.connectionClosedByPeer();
    }
}

void TcpLink::pump() {
    // Nothing is read while the connect is still pending.
    if (!linkSession.closed() && linkSession.state() != LinkSession::State::Connecting) {
        readAvailable();
    }
    if (!linkSession.closed()) {
        flush();
    }
}

void TcpLink::readAvailable() {
    char chunk[16384];
    for (int i = 0; i < kReadsPerPump && !linkSession.closed(); ++i) {
        int got = recv(sock.get(), chunk, sizeof chunk, 0);
        // A return of zero means the peer closed its side in order.
        if (got == 0) {
            linkSession.connectionClosedByPeer();
            return;
        }
        if (got < 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                linkSession.connectionEnded("receive failed (" + std::to_string(WSAGetLastError()) +
                                            ")");
            }
            return;
        }
        // The session may close while handling these bytes, and the loop condition stops further
        // reads when it does.
        linkSession.received(chunk, static_cast<size_t>(got));
    }
}

void TcpLink::flush() {
    while (unsentBytes() > 0 && sock.valid()) {
        // Each send takes at most 64 KiB, which always fits the int that send() expects.
        int chunk = static_cast<int>(std::min<size_t>(unsentBytes(), 64 * 1024));
        int sent = send(sock.get(), outBuffer.data() + outOffset, chunk, 0);
        if (sent <= 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                linkSession.connectionEnded("send failed (" + std::to_string(WSAGetLastError()) +
                                            ")");
            }
            break;
        }
        outOffset += static_cast<size_t>(sent);
    }
    // The buffer is compacted only once at least half of it has been sent, so the erase cost is
    // spread out; for example, an offset of 200 KiB in a 300 KiB buffer triggers it.
    if (outOffset > 0 && outOffset * 2 >= outBuffer.size()) {
        outBuffer.erase(0, outOffset);
        outOffset = 0;
    }
    // linkDrained is called once per congestion episode: transmit() sets wasCongested, and this
    // call clears it after the unsent bytes fall to kCongestedBytes or below, but only while the
    // session is up.
    if (wasCongested && !congested() && linkSession.isUp()) {
        wasCongested = false;
        owner.linkDrained(linkSession);
    }
}

void TcpLink::transmit(const std::string& bytes) {
    outBuffer += bytes;
    // While Connecting, bytes only queue; pump() sends them after FD_CONNECT.
    if (linkSession.state() != LinkSession::State::Connecting) {
        flush();
    }
    // Congestion is recorded even if no flush happened, so the drain is reported later.
    wasCongested = wasCongested || congested();
}

void TcpLink::disconnect() {
    // What the socket took still goes out after the close; the rest is lost.
    flush();
    // Clearing the queue after the reset means bytes that send() did not take are dropped.
    sock.reset();
    outBuffer.clear();
    outOffset = 0;
}
