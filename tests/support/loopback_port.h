// Ports on 127.0.0.1 that stay the test's own from the moment the test learns
// the number. Asking the system for a free port and closing it again leaves a
// window in which any other process on the machine (a test program running
// beside this one, a gate of the end-to-end run) may be given the same port.
#pragma once

#include <winsock2.h>

// Binds s to a port of the system's choosing on 127.0.0.1 and returns that
// port, 0 when the bind fails. A test that needs a listening port listens on s
// and keeps it.
inline int bindLoopbackPort(SOCKET s) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A loopback port held for code under test that binds it itself, as the gate
// binds its Client port. The holding socket is bound with SO_REUSEADDR and never
// listens, so:
//   - the system hands the port to no other socket that asks for a free port,
//     nor to an outgoing connection;
//   - a connect to it is refused until the code under test listens there (a
//     port that "nobody listens on");
//   - the code under test, binding with SO_REUSEADDR as the gate's listening
//     socket does, gets the port and listens on it.
// What remains open is a program that binds this very number with SO_REUSEADDR
// of its own accord between our bind and the code's listen.
class HeldLoopbackPort {
  public:
    HeldLoopbackPort() {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        BOOL on = TRUE;
        setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        number = bindLoopbackPort(holder);
    }
    ~HeldLoopbackPort() {
        if (holder != INVALID_SOCKET)
            closesocket(holder);
        if (started)
            WSACleanup();
    }
    HeldLoopbackPort(const HeldLoopbackPort&) = delete;
    HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

    int port() const { return number; } // 0 when no port could be taken

  private:
    bool started = false;
    SOCKET holder = INVALID_SOCKET;
    int number = 0;
};
