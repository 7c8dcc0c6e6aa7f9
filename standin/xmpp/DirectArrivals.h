// Connections to our listening port while our own address is on offer as a
// bytestream's streamhost. A SOCKS5 client among them is asked which name it
// wants and paired with the offer of that name, if one waits; a connection
// that does not open with SOCKS5 is a contact's direct link and goes back to
// the hub with the bytes read so far. Runs on the stand-in's thread.
#pragma once

#include <winsock2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Owners.h"
#include "standin/xmpp/Socks5Answer.h"

class DirectArrivals {
  public:
    // Whether an offer of ours waits for a SOCKS5 client asking for name.
    using Wanted = std::function<bool(const std::string& name)>;
    // Takes the connection paired for name: its socket and the bytes after
    // the request.
    using Paired =
        std::function<void(const std::string& name, SOCKET sock, const std::string& surplus)>;
    // A connection that is no SOCKS5 client, with what it sent so far.
    using NotSocks =
        std::function<void(SOCKET sock, const std::string& address, const std::string& bytes)>;

    DirectArrivals(Wanted wanted, Paired paired, NotSocks notSocks);

    // Takes over an accepted connection; readiness comes to window as message.
    void take(SOCKET sock, const std::string& address, HWND window, UINT message);
    // One readiness report; false when sock is not one of ours.
    bool onSocketEvent(SOCKET sock, long event);
    // Connections that said nothing useful for too long are closed.
    void tick(DWORD now);

  private:
    struct Arrival {
        ScopedSocket sock;
        std::string address;
        Socks5Answer answer;
        DWORD started = 0;
        bool settled = false;
    };
    void read(Arrival& arrival);
    void settle(Arrival& arrival);
    void reap();

    Wanted wanted;
    Paired paired;
    NotSocks notSocks;
    std::vector<std::unique_ptr<Arrival>> arrivals;
};
