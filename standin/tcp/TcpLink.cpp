#include "standin/tcp/TcpLink.h"

#include <ws2tcpip.h>

#include <algorithm>

#include "standin/link/LinkOwner.h"
#include "standin/config/StandInConfig.h"

namespace {

constexpr int kReadsPerPump = 16;

bool resolve(const std::string& host, unsigned short port, sockaddr_in& address) {
    address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    addrinfo hints = addrinfo();
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        return false;
    }
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

} // namespace

TcpLink::TcpLink(LinkSession::Role role, const StandInConfig& config, LinkOwner& owner)
    : owner(owner), linkSession(role, config, owner, *this) {}

TcpLink::~TcpLink() = default;

bool TcpLink::watch(HWND window, UINT message) {
    return WSAAsyncSelect(sock.get(), window, message,
                          FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) == 0;
}

bool TcpLink::dial(const ContactEntry& target, HWND window, UINT message) {
    linkSession.expect(target.handle, target.host);
    sockaddr_in address;
    if (!resolve(target.host, target.port, address)) {
        linkSession.connectionEnded("cannot resolve " + target.host);
        return false;
    }
    sock.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!sock.valid() || !watch(window, message)) {
        linkSession.connectionEnded("cannot make a socket");
        return false;
    }
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
        linkSession.connectionEnded("connect failed");
        return false;
    }
    return true;
}

bool TcpLink::accept(SOCKET accepted, const std::string& address, HWND window, UINT message) {
    sock.reset(accepted);
    linkSession.expect("", address);
    if (!watch(window, message)) {
        linkSession.connectionEnded("cannot watch the socket");
        return false;
    }
    linkSession.connected();
    return true;
}

void TcpLink::onSocketEvent(long event, int error) {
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
    pump();
    if (event == FD_CLOSE && !linkSession.closed()) {
        linkSession.connectionClosedByPeer();
    }
}

void TcpLink::pump() {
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
        linkSession.received(chunk, static_cast<size_t>(got));
    }
}

void TcpLink::flush() {
    while (unsentBytes() > 0 && sock.valid()) {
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
    if (outOffset > 0 && outOffset * 2 >= outBuffer.size()) {
        outBuffer.erase(0, outOffset);
        outOffset = 0;
    }
    if (wasCongested && !congested() && linkSession.isUp()) {
        wasCongested = false;
        owner.linkDrained(linkSession);
    }
}

void TcpLink::transmit(const std::string& bytes) {
    outBuffer += bytes;
    if (linkSession.state() != LinkSession::State::Connecting) {
        flush();
    }
    wasCongested = wasCongested || congested();
}

void TcpLink::disconnect() {
    // What the socket took still goes out after the close; the rest is lost.
    flush();
    sock.reset();
    outBuffer.clear();
    outOffset = 0;
}
