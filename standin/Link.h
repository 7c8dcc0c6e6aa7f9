// One TCP connection to another stand-in: the handshake that proves both sides
// hold the contact's shared secret and agrees on session keys, then sealed
// frames both ways. A frame that does not open ends the link, never the data:
// nothing of it goes further. Sockets are
// non-blocking and report readiness to a window (WSAAsyncSelect), so all of it
// runs on the window's thread. A link never destroys itself: it closes its
// socket, records why, and its owner reaps it.
#pragma once

#include <winsock2.h>

#include <string>
#include <vector>

#include "common/Owners.h"
#include "standin/FrameDecoder.h"
#include "standin/Handshake.h"
#include "standin/Seal.h"

class LinkOwner;
class StandInConfig;
struct ContactEntry;

class Link {
  public:
    enum class Role { Dialer, Acceptor };
    enum class State { Connecting, Handshaking, Up, Closed };

    // Above this many unsent bytes the link counts as congested.
    static constexpr size_t kCongestedBytes = 256 * 1024;

    Link(Role role, const StandInConfig& config, LinkOwner& owner);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Dialer: starts a non-blocking connect to contact.
    bool dial(const ContactEntry& contact, HWND window, UINT message);
    // Acceptor: takes over an accepted socket.
    bool accept(SOCKET accepted, HWND window, UINT message);

    // One readiness report (FD_* event and its error).
    void onSocketEvent(long event, int error);
    // Reads what is waiting, unless paused, and sends what is queued.
    void pump();
    // Timeouts and keep-alives; now is GetTickCount().
    void tick(DWORD now);

    bool sendFrame(FrameType type, const std::string& payload);
    void close(const std::string& why);
    void setReadPaused(bool paused);

    Role role() const { return linkRole; }
    State state() const { return linkState; }
    bool isUp() const { return linkState == State::Up; }
    bool closed() const { return linkState == State::Closed; }
    bool wasUp() const { return reachedUp; }
    bool congested() const { return pendingBytes() > kCongestedBytes; }
    size_t pendingBytes() const { return outBuffer.size() - outOffset; }
    SOCKET socketHandle() const { return sock.get(); }
    const std::string& peer() const { return peerHandle; }
    const std::string& reason() const { return closeReason; }

  private:
    bool watch(HWND window, UINT message);
    void startHandshake();
    void readAvailable();
    void flush();
    void handleFrame(const Frame& frame);
    void onHello(const Frame& frame);
    void onLegacyHello(const Frame& frame);
    void refuseVersion(const std::string& who, unsigned version);
    void onRefuse(const Frame& frame);
    void onChallenge(const Frame& frame);
    void onProof(const Frame& frame);
    void onReady(const Frame& frame);
    void becomeUp();
    void closedByPeer();
    void forgetKeys();
    const ContactEntry* contact() const;
    const std::string& linkKey() const;

    Role linkRole;
    State linkState = State::Connecting;
    const StandInConfig& config;
    LinkOwner& owner;
    ScopedSocket sock;
    std::string peerHandle;
    HandshakeFacts facts;
    EphemeralKey ephemeral;
    SessionKeys keys; // held only between the key exchange and the stream headers
    FrameSealer sealer;
    FrameOpener opener;
    int handshakeStep = 0; // frames of the handshake received so far
    FrameDecoder decoder;
    std::string outBuffer;
    size_t outOffset = 0;
    bool readPaused = false;
    bool wasCongested = false;
    bool reachedUp = false;
    DWORD startedAt = 0;
    DWORD lastReceived = 0;
    DWORD lastSent = 0;
    std::string closeReason;
};
