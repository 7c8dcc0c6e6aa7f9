// What a link's session writes to: the connection that carries its frames,
// whatever it is. The session never names a socket.
#pragma once

#include <cstddef>
#include <string>

class LinkTransport {
  public:
    virtual ~LinkTransport() = default;
    // Queues bytes for the peer, in order.
    virtual void transmit(const std::string& bytes) = 0;
    // Bytes queued and not yet taken by the network.
    virtual size_t unsentBytes() const = 0;
    // Ends the connection (after what transmit queued, as far as it goes).
    virtual void disconnect() = 0;
};
