// The streamhost's side of a SOCKS5 CONNECT, for a stand-in that offers its
// own listening port as a bytestream's meeting place: it takes the greeting
// (only "no authentication"), reads the destination name, and answers yes or
// no once the owner knows whether the name is one it waits for. Bytes in,
// bytes out: no windows.h, no socket.
#pragma once

#include <cstddef>
#include <string>

class Socks5Answer {
  public:
    enum class Step { Greeting, Request, Named, Done, Failed };

    // Bytes from the client, in order; returns what to send back (may be "").
    // At Named, name() says what the client asks for.
    std::string received(const char* data, size_t length);
    // At Named: the answer that pairs the client (Done), or refuses it (Failed).
    std::string accept();
    std::string refuse();

    Step step() const { return current; }
    const std::string& name() const { return requested; }
    const std::string& error() const { return why; }
    // Bytes that came after the request (already the other party's).
    const std::string& surplus() const { return pending; }
    // Whether the first byte said this is no SOCKS5 client at all.
    bool notSocks() const { return notSocks5; }

  private:
    std::string onGreeting();
    void onRequest();
    std::string reply(unsigned char code) const;
    void fail(const std::string& reason);

    Step current = Step::Greeting;
    std::string pending;
    std::string requested;
    std::string why;
    bool notSocks5 = false;
};
