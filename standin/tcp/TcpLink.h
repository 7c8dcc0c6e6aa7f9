// A link to another stand-in over a direct TCP connection: the socket, its
// send buffer and its readiness reports, under the link's session. Sockets
// are non-blocking and report readiness to a window (WSAAsyncSelect), so all
// of it runs on the window's thread.
#pragma once

#include <winsock2.h>

#include <string>

#include "common/Owners.h"
#include "standin/config/ConfigValues.h"
#include "standin/link/LinkCarrier.h"
#include "standin/link/LinkSession.h"
#include "standin/link/LinkTransport.h"

class LinkOwner;
class StandInConfig;
struct ContactEntry;

class TcpLink : public LinkCarrier, private LinkTransport {
  public:
    // Above this many unsent bytes the link counts as congested.
    static constexpr size_t kCongestedBytes = 256 * 1024;

    TcpLink(LinkSession::Role role, const StandInConfig& config, LinkOwner& owner);
    ~TcpLink() override;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    // Dialer: starts a non-blocking connect to contact.
    bool dial(const ContactEntry& contact, HWND window, UINT message);
    // Acceptor: takes over a socket accepted from address.
    bool accept(SOCKET accepted, const std::string& address, HWND window, UINT message);
    // Takes over a socket connected by someone else (a bytestream); the
    // caller says whom it expects and starts the session.
    bool adopt(SOCKET connected, HWND window, UINT message);

    // One readiness report (FD_* event and its error).
    void onSocketEvent(long event, int error);
    // Reads what is waiting and sends what is queued.
    void pump() override;

    LinkSession& session() override { return linkSession; }
    bool congested() const override { return unsentBytes() > kCongestedBytes; }
    bool mayCarry(const ContactEntry& contact) const override { return contact.jid.empty(); }
    size_t unsentBytes() const override { return outBuffer.size() - outOffset; }
    SOCKET socketHandle() const { return sock.get(); }

  private:
    void transmit(const std::string& bytes) override;
    void disconnect() override;
    bool watch(HWND window, UINT message);
    void readAvailable();
    void flush();

    LinkOwner& owner;
    LinkSession linkSession;
    ScopedSocket sock;
    std::string outBuffer;
    size_t outOffset = 0;
    bool wasCongested = false;
};
