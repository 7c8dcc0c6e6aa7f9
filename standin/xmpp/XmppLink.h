// A link to another stand-in through the XMPP account: its session's bytes go
// in headline messages to the contact's stand-in resource, marked with the
// link's session id so that two links with one resource never mix. The
// server sees whom we talk to and how much, never the tunnel's bytes: the
// session seals them as on any other transport.
#pragma once

#include <string>

#include "standin/link/LinkCarrier.h"
#include "standin/link/LinkTransport.h"

class LinkOwner;
class StandInConfig;
class XmppClient;

class XmppLink : public LinkCarrier, private LinkTransport {
  public:
    // Dialer: sid is new; acceptor: sid is the dialer's.
    XmppLink(LinkSession::Role role, const StandInConfig& config, LinkOwner& owner,
             XmppClient& client, const std::string& fullJid, const std::string& sid);

    LinkSession& session() override { return linkSession; }
    bool congested() const override { return false; }
    // The XMPP library queues what is sent; the link holds nothing itself.
    size_t unsentBytes() const override { return 0; }
    bool mayCarry(const ContactEntry& contact) const override;

    const std::string& fullJid() const { return peerJid; }
    const std::string& sessionId() const { return sid; }
    // The connection under the link ended without a word from the peer.
    void carrierEnded(const std::string& why);

  private:
    void transmit(const std::string& bytes) override;
    void disconnect() override;

    XmppClient& client;
    std::string peerJid;
    std::string sid;
    bool ended = false;
    LinkSession linkSession;
};
