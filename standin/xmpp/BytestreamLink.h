// A link to a contact's stand-in over a SOCKS5 bytestream (through the
// server's proxy, or straight to a stand-in that listens): a TCP connection
// like a direct link's, reached through the XMPP account, so it stands only
// for the contact whose account set it up. The session's handshake and
// sealing run over it unchanged: the proxy sees sealed bytes only.
#pragma once

#include <string>

#include "standin/tcp/TcpLink.h"

class BytestreamLink : public TcpLink {
  public:
    BytestreamLink(LinkSession::Role role, const StandInConfig& config, LinkOwner& owner,
                   const std::string& fullJid, const std::string& via);

    // Takes over the bytestream's socket with the bytes that already came
    // through it; ours dials (says Hello), theirs waits for the Hello.
    bool start(SOCKET sock, const std::string& surplus, const std::string& handle, HWND window,
               UINT message);

    bool mayCarry(const ContactEntry& contact) const override;
    const std::string& fullJid() const { return peerJid; }
    const std::string& via() const { return streamhost; }

  private:
    std::string peerJid;
    std::string streamhost;
};
