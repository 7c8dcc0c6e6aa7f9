// Ports on 127.0.0.1 for the tests, the one place that hands them out. A port
// asked of the system and closed again at once leaves a window in which any
// other process on the machine (a test program running beside this one, a
// gate of the end-to-end run) may be given the same port. So a port stays the
// test's own from the moment the test learns the number:
//   - code under test that binds with SO_REUSEADDR (the gate's Client port)
//     takes it from a HeldLoopbackPort, held until the test program ends;
//   - a child program that binds with exclusive use (the stand-in) cannot
//     share it: the port is held until just before the child starts, and the
//     start is retried on a new port when the child reports it in use
//     (startOnHeldPort).
#pragma once

#include "common/Owners.h"

#include <winsock2.h>

#include <memory>
#include <vector>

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
    HeldLoopbackPort() : holder(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
        BOOL on = TRUE;
        setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                   sizeof on);
        number = bindLoopbackPort(holder.get());
    }

    int port() const { return number; } // 0 when no port could be taken

    // Lets the port go, for a program that binds it with exclusive use; the
    // number stays readable.
    void release() { holder.reset(); }

  private:
    ScopedSocket holder;
    int number = 0;
};

// A loopback port that nobody listens on, held until the test program ends: a
// connect to it is refused until the code under test listens there, and no
// other program is given it in between.
inline int freePort() {
    static std::vector<std::unique_ptr<HeldLoopbackPort>> held;
    held.emplace_back(new HeldLoopbackPort);
    return held.back()->port();
}

// What a child program made of the port it was started on.
enum class PortStart { Bound, InUse, Failed };

// Starts a child program that binds a port of its own with exclusive use, so
// that no port can be held for it: each attempt takes a held port, lets it go
// and calls start(port) at once. start returns InUse when the child reports the
// port taken by someone else in that moment; then the next attempt has a new
// port. Returns the port the child bound, 0 when it failed or never got one.
template <typename Start> int startOnHeldPort(Start start, int attempts = 5) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        HeldLoopbackPort held;
        if (held.port() == 0)
            return 0;
        held.release();
        switch (start(held.port())) {
        case PortStart::Bound:
            return held.port();
        case PortStart::InUse:
            continue;
        case PortStart::Failed:
            return 0;
        }
    }
    return 0;
}
