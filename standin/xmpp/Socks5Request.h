// The client's side of a SOCKS5 CONNECT without authentication, as a
// bytestream proxy (or a contact's stand-in that offers itself) expects it:
// the destination is a name (for a bytestream, the hex SHA-1 that pairs the
// two parties) and port 0. Bytes in, bytes out, nothing else: no windows.h,
// no socket, so every reply a proxy can send is tested without one.
#pragma once

#include <cstddef>
#include <string>

class Socks5Request {
  public:
    enum class Step { Greeting, Connecting, Done, Failed };

    // destination: up to 255 bytes (longer fails at once).
    explicit Socks5Request(const std::string& destination);

    // What to send first: the greeting that offers "no authentication".
    std::string greeting() const;
    // Bytes from the proxy, in order; returns what to send next (may be "").
    std::string received(const char* data, size_t length);

    Step step() const { return current; }
    const std::string& error() const { return why; }
    // Bytes that came after the proxy's reply: already the other party's.
    const std::string& surplus() const { return pending; }

  private:
    std::string onGreetingReply();
    void onConnectReply();
    void fail(const std::string& reason);

    std::string destination;
    Step current = Step::Greeting;
    std::string pending;
    std::string why;
};
