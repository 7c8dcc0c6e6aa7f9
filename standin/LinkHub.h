// All links of this stand-in: the listening socket, the dials to contacts
// (again every few seconds while a contact is not linked), the choice between
// two links that cross, and the reaping of closed links; who may start a
// handshake, and at what cost in guesses, it asks its Admission. Runs on the
// window's thread; socket readiness arrives as window messages.
#pragma once

#include <winsock2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Owners.h"
#include "standin/link/Admission.h"
#include "standin/link/LinkCarrier.h"
#include "standin/tcp/TcpLink.h"
#include "standin/xmpp/BytestreamListener.h"
#include "standin/xmpp/Bytestreams.h"
#include "standin/xmpp/XmppClient.h"
#include "standin/link/LinkOwner.h"
#include "standin/link/LinkPeers.h"

class HubListener;
class XmppLink;
class StandInConfig;

class LinkHub : public LinkOwner, public LinkPeers, public XmppListener, public BytestreamListener {
  public:
    LinkHub(const StandInConfig& config, HubListener& listener);
    ~LinkHub() override;

    // Listens on BIND:PORT when there are direct contacts, logs in to the
    // XMPP account when there is one; socket events come to window as message.
    bool start(HWND window, UINT message, std::string& error);
    // The XMPP account, when one is configured (for the message loop).
    XmppClient* xmppClient() { return xmpp.get(); }
    // Set when the XMPP account cannot be used as configured.
    const std::string& fatalError() const { return unusable; }
    void stop();

    void onSocketMessage(WPARAM wParam, LPARAM lParam);
    // Every second: dials, timeouts, keep-alives.
    void tick();
    // Often: sends what waits in the links' buffers.
    void flushPending();

    void setOnline(bool online) override;
    bool online() const { return isOnline; }
    void drop(const std::string& peer, const std::string& why) override;
    bool isUp(const std::string& peer) override;
    bool sendFrame(const std::string& peer, FrameType type, const std::string& payload) override;
    bool congested(const std::string& peer) override;

    std::string refuseHandshake(LinkSession& link, const std::string& peer) override;
    bool keepProvedLink(LinkSession& link) override;
    void proofSucceeded(LinkSession& link) override;
    void proofFailed(LinkSession& link) override;
    void linkUp(LinkSession& link) override;
    void linkFrame(LinkSession& link, const Frame& frame) override;
    void linkDrained(LinkSession& link) override;

    void xmppLoggedIn() override;
    void xmppLost(const std::string& why) override;
    void standInSeen(const std::string& fullJid) override;
    void standInGone(const std::string& fullJid) override;
    void linkBytes(const std::string& fullJid, const std::string& sid,
                   const std::string& bytes) override;
    void linkEnded(const std::string& fullJid, const std::string& sid) override;
    void xmppUnusable(const std::string& why) override;

    void bytestreamReady(const std::string& fullJid, bool ours, SOCKET sock,
                         const std::string& surplus, const std::string& via) override;
    void bytestreamFailed(const std::string& fullJid, const std::string& why) override;
    void directConnection(SOCKET sock, const std::string& address,
                          const std::string& firstBytes) override;

  private:
    bool listenForDirectContacts(std::string& error);
    static std::string pathOf(LinkCarrier* carrier);
    TcpLink* bySocket(SOCKET sock);
    LinkCarrier* carrierOf(const LinkSession& session);
    XmppLink* xmppLink(const std::string& fullJid, const std::string& sid);
    LinkCarrier* upLink(const std::string& peer);
    LinkCarrier* pendingDial(const std::string& peer);
    void dialXmpp(const ContactEntry& contact);
    void dialInBand(const ContactEntry& contact, const std::string& resource);
    bool bytestreamDue(const std::string& handle) const;
    void endXmppCarried(const std::string& fullJid, const std::string& why);
    void acceptWaiting();
    void admit(LinkCarrier& link, const std::string& address);
    void dialMissing(DWORD now);
    void tellWhyUnlinked(const ContactEntry& contact, DWORD now);
    std::string whyUnlinked(const ContactEntry& contact, DWORD now);
    void reap();
    void reapLater();

    const StandInConfig& config;
    HubListener& listener;
    HWND window = nullptr;
    UINT message = 0;
    ScopedSocket listenSocket;
    bool isOnline = true;
    std::vector<std::unique_ptr<LinkCarrier>> links;
    std::unique_ptr<XmppClient> xmpp;
    std::unique_ptr<Bytestreams> bytestreams;
    std::string unusable;
    std::map<std::string, DWORD> nextDial;
    Admission admission;
    std::map<std::string, std::string> lastFailure;
    // Per contact: failed bytestream set-ups so far and the tick before which
    // its links go in-band without trying one; the last cause said.
    struct BytestreamPause {
        unsigned failures = 0;
        DWORD until = 0;
    };
    std::map<std::string, BytestreamPause> bytestreamBackoffs;
    std::map<std::string, std::string> bytestreamCauseSaid;
    // Since when each contact has had no link, and whether the console was told why.
    struct Unlinked {
        DWORD since = 0;
        bool told = false;
    };
    std::map<std::string, Unlinked> unlinked;
};
