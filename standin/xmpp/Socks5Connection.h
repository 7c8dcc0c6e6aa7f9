// One SOCKS5 connection to a streamhost (a bytestream proxy, or a contact's
// stand-in that offers itself): a non-blocking connect, the request for the
// destination name, and the connected socket handed on once the proxy has
// said yes. Readiness arrives as window messages, on the stand-in's thread.
#pragma once

#include <winsock2.h>

#include <string>

#include "common/Owners.h"
#include "standin/xmpp/Socks5Request.h"

class Socks5Connection {
  public:
    Socks5Connection(const std::string& host, unsigned short port, const std::string& destination);

    // Starts connecting; readiness comes to window as message. False (and
    // failed()) when it cannot even start.
    bool start(HWND window, UINT message);
    // One readiness report (FD_* event and its error).
    void onSocketEvent(long event, int error);

    bool done() const { return request.step() == Socks5Request::Step::Done && sock.valid(); }
    bool failed() const { return !why.empty(); }
    // Why it failed, with where it was going.
    std::string error() const { return where() + ": " + why; }
    std::string where() const { return host + ":" + std::to_string(port); }
    SOCKET socketHandle() const { return sock.get(); }

    // The connected socket (TCP_NODELAY on), and the bytes that came after
    // the proxy's reply; this object keeps nothing.
    SOCKET release(std::string& surplus);

  private:
    void readReplies();
    void sendAll(const std::string& bytes);
    void fail(const std::string& reason);

    std::string host;
    unsigned short port;
    Socks5Request request;
    ScopedSocket sock;
    std::string why;
};
