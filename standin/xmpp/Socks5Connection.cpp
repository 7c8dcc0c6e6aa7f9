/*
 * Drives a Socks5Request over a non-blocking Winsock socket. start() resolves and connects,
 * FD_CONNECT sends the greeting, and each FD_READ or FD_CLOSE drains the socket into the request
 * and sends what it answers. The first failure reason sticks and closes the socket. After Done,
 * the owner takes the socket and surplus bytes with release().
 */
#include "standin/xmpp/Socks5Connection.h"

#include "standin/tcp/Resolve.h"

Socks5Connection::Socks5Connection(const std::string& host, unsigned short port,
                                   const std::string& destination)
    : host(host), port(port), request(destination) {}

bool Socks5Connection::start(HWND window, UINT message) {
    // A destination the request already rejected, outside 1 to 255 bytes, fails before any socket
    // is made.
    if (request.step() == Socks5Request::Step::Failed) {
        fail(request.error());
        return false;
    }
    sockaddr_in address;
    if (!resolveIpv4(host, port, address)) {
        fail("cannot resolve the host");
        return false;
    }
    sock.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    BOOL on = TRUE;
    // The link's small frames would otherwise wait for delayed acknowledgements.
    if (!sock.valid() ||
        setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0 ||
        WSAAsyncSelect(sock.get(), window, message, FD_CONNECT | FD_READ | FD_CLOSE) != 0) {
        fail("cannot make a socket");
        return false;
    }
    // A non-blocking connect normally reports WSAEWOULDBLOCK; its outcome then arrives as
    // FD_CONNECT.
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
        fail("cannot connect (error " + std::to_string(WSAGetLastError()) + ")");
        return false;
    }
    return true;
}

void Socks5Connection::onSocketEvent(long event, int error) {
    // Events still queued for a socket that already failed or finished are ignored.
    if (failed() || done()) {
        return;
    }
    if (event == FD_CONNECT) {
        if (error != 0) {
            fail("cannot connect (error " + std::to_string(error) + ")");
            return;
        }
        sendAll(request.greeting());
        return;
    }
    readReplies();
    // A close that came after the last readable bytes, with no complete reply among them, means
    // the proxy gave up.
    if (event == FD_CLOSE && !failed() && !done()) {
        fail("the connection closed before the proxy's answer");
    }
}

void Socks5Connection::readReplies() {
    char chunk[512];
    while (!failed() && !done()) {
        int got = recv(sock.get(), chunk, sizeof chunk, 0);
        // Zero from recv is an orderly close; WSAEWOULDBLOCK means the socket is drained for now,
        // and the next FD_READ resumes the loop.
        if (got <= 0) {
            if (got == 0) {
                fail("the connection closed before the proxy's answer");
            } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
                fail("receive failed (error " + std::to_string(WSAGetLastError()) + ")");
            }
            return;
        }
        std::string next = request.received(chunk, static_cast<size_t>(got));
        if (request.step() == Socks5Request::Step::Failed) {
            fail(request.error());
            return;
        }
        if (!next.empty()) {
            sendAll(next);
        }
    }
}

// Only a few dozen bytes go out on a fresh connection: the socket's buffer
// always takes them at once, so what it does not take is a broken connection.
void Socks5Connection::sendAll(const std::string& bytes) {
    if (send(sock.get(), bytes.data(), static_cast<int>(bytes.size()), 0) !=
        static_cast<int>(bytes.size())) {
        fail("send failed (error " + std::to_string(WSAGetLastError()) + ")");
    }
}

void Socks5Connection::fail(const std::string& reason) {
    // Only the first reason is kept, because later errors follow from it; the socket is closed on
    // each failure.
    if (why.empty()) {
        why = reason;
    }
    sock.reset();
}

SOCKET Socks5Connection::release(std::string& surplus) {
    // Bytes read past the proxy's reply in the same chunk belong to the stream and go to the new
    // owner with the socket.
    surplus = request.surplus();
    return sock.release();
}
