// The protocol of one link between two stand-ins, on whatever connection
// carries it: the handshake that proves both sides hold the contact's shared
// secret and agrees on session keys (a CPace exchange: nothing on the wire
// lets anyone test a guess of the secret), then sealed frames both ways, the
// last of them a final one when a side ends the link on purpose. A frame that
// does not open ends the link, never the data: nothing of it goes further.
// It runs on one thread; it never destroys itself: it ends, records why, and
// its owner reaps it.
#pragma once

#include <windows.h>

#include <string>

#include "standin/link/FrameDecoder.h"
#include "standin/link/Handshake.h"
#include "standin/link/Seal.h"

class LinkOwner;
class LinkTransport;
class ContactBook;

class LinkSession {
  public:
    enum class Role { Dialer, Acceptor };
    enum class State { Connecting, Handshaking, Up, Closed };

    LinkSession(Role role, const ContactBook& contacts, LinkOwner& owner, LinkTransport& transport);
    LinkSession(const LinkSession&) = delete;
    LinkSession& operator=(const LinkSession&) = delete;

    // Dialer: who we call and where. Acceptor: where the call comes from.
    void expect(const std::string& peer, const std::string& address);
    // The connection is there: a dialer says Hello, an acceptor waits for one.
    void connected();
    // Bytes from the peer, in order.
    void received(const char* data, size_t length);
    // The connection ended from the other side or failed.
    void connectionEnded(const std::string& why);
    void connectionClosedByPeer();
    // Timeouts and keep-alives; now is GetTickCount().
    void tick(DWORD now);

    // Sealed only: a link that is not up (or not sealed) is closed instead,
    // so no frame after the handshake can ever go out in clear.
    bool sendFrame(FrameType type, const std::string& payload);
    // Ends the link on purpose; an up link tells the peer with a final frame.
    void close(const std::string& why);
    // Gives up a dial that another proved link with the same peer replaces.
    // One whose proof went out already waits for the peer's Ready and ends
    // then: the peer's answer shows that it was the peer, and without one
    // (a timeout, a cut, a wrong Ready) the spent guess counts.
    void abandon(const std::string& why);
    bool abandoned() const { return abandonReason.size() > 0; }

    Role role() const { return linkRole; }
    State state() const { return linkState; }
    bool isUp() const { return linkState == State::Up; }
    bool closed() const { return linkState == State::Closed; }
    bool wasUp() const { return reachedUp; }
    const std::string& peer() const { return peerHandle; }
    // The other end's address, as text.
    const std::string& address() const { return remoteAddress; }
    const std::string& reason() const { return closeReason; }

  private:
    bool sendClear(FrameType type, const std::string& payload);
    void end(const std::string& why, bool tellPeer);
    void handleHandshakeFrame(const Frame& frame);
    void handleSealedFrame(const Frame& frame);
    void onHello(const Frame& frame);
    void onLegacyHello(const Frame& frame);
    void refuseVersion(const std::string& who, unsigned version);
    void onRefuse(const Frame& frame);
    void onChallenge(const Frame& frame);
    void onProof(const Frame& frame);
    void onReady(const Frame& frame);
    void becomeUp();

    Role linkRole;
    State linkState = State::Connecting;
    const ContactBook& contacts;
    LinkOwner& owner;
    LinkTransport& transport;
    std::string peerHandle;
    std::string remoteAddress;
    HelloFacts facts;
    HandshakeKeys keys;      // held only until both sealed streams have started
    bool guessSpent = false; // dialer: our confirmation went out, the peer's has not come
    FrameSealer sealer;
    FrameOpener opener;
    int handshakeStep = 0; // frames of the handshake received so far
    FrameDecoder decoder;
    bool reachedUp = false;
    DWORD startedAt = 0;
    DWORD lastReceived = 0;
    DWORD lastSent = 0;
    std::string closeReason;
    std::string abandonReason; // set while an abandoned dial waits for its Ready
};
