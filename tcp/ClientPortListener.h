// The Client port of a stream that carries many connections at once. The
// user-interface thread takes each waiting client from it on its ticks, as
// long as the stream has room for another connection; the others wait in the
// system's backlog. open() is also how the one-connection worker makes its
// listening socket, so both listen alike.
#pragma once

#include "common/Owners.h"

class ClientPortListener {
  public:
    // A non-blocking socket listening with the system's backlog at port on
    // address (network order), with buffers that accepted sockets inherit.
    // INVALID_SOCKET on failure, *error then holds the socket error number.
    static SOCKET open(unsigned long address, int port, int* error);
    // Socket buffers large enough for several packets each way.
    static void enlargeBuffers(SOCKET s);

    // Listens on the port (127.0.0.1 while localOnly is set, every interface
    // otherwise). 0 on failure.
    int listen(int port);
    void close() { socket.reset(); }
    // The listening socket leaves with its waiting clients, or comes in with them.
    SOCKET release() { return socket.release(); }
    void adopt(SOCKET listening) { socket.reset(listening); }
    bool isListening() const { return socket.valid(); }
    // A waiting client, INVALID_SOCKET when none waits (or on error); from
    // names the client's address.
    SOCKET acceptOne(sockaddr_in* from);

  private:
    ScopedSocket socket;
};
