// The SOCKS5 bytestreams that carry links off the server's message path. As
// initiator we offer our streamhosts to a contact's stand-in resource; it
// connects to one and says which, we connect to the same (a proxy's) and
// activate it. As target we take offers only from a contact's stand-in
// resource: anyone else's is refused with an iq error and never connected
// to. A stand-in that listens for direct contacts offers its own address
// first, so two PCs that reach each other keep the bytes off the server
// altogether. The pairing address is SHA-1(sid, initiator's JID, target's JID). A
// bytestream that is ready goes to the hub as a socket; the link's handshake
// and sealing then run over it as over any connection.
#pragma once

#include <winsock2.h>

#include <strophe.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/Owners.h"
#include "standin/xmpp/DirectArrivals.h"
#include "standin/xmpp/IqExchange.h"
#include "standin/xmpp/ProxyDiscovery.h"
#include "standin/xmpp/Socks5Connection.h"
#include "standin/xmpp/Streamhost.h"

class BytestreamListener;
class StandInConfig;
class XmppClient;

class Bytestreams {
  public:
    // How long a bytestream may take to come up before the link goes in-band.
    static constexpr DWORD kSetUpMs = 8000;

    Bytestreams(const StandInConfig& config, XmppClient& client, BytestreamListener& listener);
    ~Bytestreams();
    Bytestreams(const Bytestreams&) = delete;
    Bytestreams& operator=(const Bytestreams&) = delete;

    // Socket readiness of our SOCKS5 connections comes to window as message.
    void setWindow(HWND window, UINT message);
    void loggedIn();
    void lost();

    // Whether we have a streamhost to offer.
    bool canOffer() const;
    // Whether the proxy is still being looked for after a login (briefly).
    bool searching() const { return discovery.searching(); }
    // False when no offer can go out (then the link goes in-band at once).
    bool offer(const std::string& fullJid);
    // Whether an offer of ours to bareJid's stand-in is under way.
    bool offering(const std::string& bareJid) const;

    // A connection accepted on our listening port: taken (true) while our own
    // address is on offer, since it may be the bytestream's target arriving.
    bool takeAccepted(SOCKET sock, const std::string& address);

    // One readiness report; false when sock is not one of ours.
    bool onSocketEvent(SOCKET sock, long event, int error);
    void tick(DWORD now);

  private:
    // One bytestream being set up, ours (initiator) or a contact's (target).
    struct Setup {
        bool ours = false;
        std::string peer; // the other stand-in's full JID
        std::string sid;
        DWORD started = 0;
        std::vector<Streamhost> hosts; // as target: what was offered, in order
        size_t next = 0;
        xmpp_stanza_t* offerIq = nullptr; // as target: the offer, answered at the end
        std::string via;
        std::unique_ptr<Socks5Connection> socks;
        DWORD hostStarted = 0; // as target: when the current streamhost was tried
        bool direct = false;   // as initiator: our own address is on offer
        bool directUsed = false;
        ScopedSocket directSock; // the target's connection to our own address
        std::string directSurplus;
        bool done = false;
    };

    static int onOffer(xmpp_conn_t* conn, xmpp_stanza_t* stanza, void* self);
    void takeOffer(xmpp_stanza_t* offerIq);
    void refuseStranger(xmpp_stanza_t* offerIq, const std::string& from);
    bool connectNext(Setup& setup);
    void onOfferAnswer(const std::string& sid, xmpp_stanza_t* answer);
    void onSocksDone(Setup& setup);
    void activate(Setup& setup);
    void ready(Setup& setup);
    void fail(Setup& setup, const std::string& why);
    Setup* find(const std::string& sid, bool ours);
    bool directHost(Streamhost& host) const;
    Setup* waitingDirect(const std::string& name);
    void onDirectArrival(const std::string& name, SOCKET sock, const std::string& surplus);
    std::string pairing(const Setup& setup) const;
    void reap();

    const StandInConfig& config;
    XmppClient& client;
    BytestreamListener& listener;
    IqExchange iq;
    ProxyDiscovery discovery;
    HWND window = nullptr;
    UINT message = 0;
    std::vector<std::unique_ptr<Setup>> setups;
    DirectArrivals arrivals;
    std::set<std::string> strangersReported;
};
