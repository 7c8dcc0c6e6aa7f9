#include "tcp/ClientPortListener.h"

#include "common/diag.h"
#include "common/flags.h"

#include <cstring>

namespace {

// Room for several packets' worth in each direction. A local program's bytes
// are read a whole packet (about 30 KB) per tick; with the system's default
// buffer the window opened by such a read is too small to announce, so the
// sender stalls and every few packets leave half empty.
const int kSocketBufferBytes = 256 * 1024;

} // namespace

void ClientPortListener::enlargeBuffers(SOCKET s) {
    int size = kSocketBufferBytes;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

SOCKET ClientPortListener::open(unsigned long address, int port, int* error) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        diagPrintf("socket Error: %d\n", *error);
        return INVALID_SOCKET;
    }
    sockaddr_in bindAddress;
    memset(&bindAddress, 0, sizeof bindAddress);
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(static_cast<u_short>(port));
    bindAddress.sin_addr.s_addr = address;
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    enlargeBuffers(s); // accepted sockets inherit them

    // The system's backlog, not one: a burst of clients waits its turn in the
    // queue while connections are relayed, instead of being reset by a kernel
    // whose queue overflowed.
    const char* failure = nullptr;
    if (port < 0 || port > 65535) {
        WSASetLastError(WSAEADDRNOTAVAIL);
        failure = "bind Error: %d\n";
    } else if (bind(s, reinterpret_cast<sockaddr*>(&bindAddress), sizeof bindAddress) ==
               SOCKET_ERROR) {
        failure = "bind Error: %d\n";
    } else if (::listen(s, SOMAXCONN) == SOCKET_ERROR) {
        failure = "listen Error: %d\n";
    }
    if (failure) {
        *error = WSAGetLastError();
        diagPrintf(failure, *error);
        closeSocketHandle(s);
        WSASetLastError(*error);
        return INVALID_SOCKET;
    }
    // Waiting for clients must never block: a client that vanishes between
    // the readiness and the accept would hold up the caller.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    return s;
}

int ClientPortListener::listen(int port) {
    int error = 0;
    unsigned long address = localOnly ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
    socket.reset(open(address, port, &error));
    if (!socket.valid())
        return 0;
    diagPrintf("サーバソケットを作成しました. port:%d\n", port);
    return 1;
}

SOCKET ClientPortListener::acceptOne(sockaddr_in* from) {
    if (!socket.valid())
        return INVALID_SOCKET;
    int length = sizeof *from;
    SOCKET accepted = accept(socket.get(), reinterpret_cast<sockaddr*>(from), &length);
    if (accepted == INVALID_SOCKET && WSAGetLastError() != WSAEWOULDBLOCK)
        diagPrintf("accept Error: %d\n", WSAGetLastError());
    return accepted;
}
