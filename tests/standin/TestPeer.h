// A raw stand-in peer for tests: dials a stand-in over TCP, runs the link
// handshake under a chosen identity and secret (right or wrong, or with one
// of a hostile peer's twists), and then sends and receives sealed frames. While it waits it keeps
// this thread's window messages moving, so a gate-role window in the same thread stays responsive.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Owners.h"
#include "standin/link/FrameDecoder.h"
#include "standin/link/Handshake.h"
#include "standin/link/Seal.h"

// What a hostile dialer does differently from an honest one.
enum class Twist {
    None,
    SubstitutePoint, // the Hello carries another point than the one its keys come from
    OtherRole,       // confirms with the acceptor's confirmation instead of its own
    IdentityPoint,   // the Hello's point is the group's identity
    InvalidPoint,    // the Hello's point is not on the group at all
    Protocol1,       // speaks the older, unsealed link protocol
    Protocol2,       // speaks the older protocol with a version field
    Protocol4,       // claims a later protocol version
    HelloOnly,       // stops after the Hello: true when a Challenge answered it
};

// What a hostile acceptor does when the stand-in dials it.
enum class AcceptorTwist {
    None,             // honest (with whatever secret it was given)
    IdentityPoint,    // answers with the identity as its point
    InvalidPoint,     // answers with bytes that are no point
    ReadyFirst,       // sends Ready before any Challenge
    RefuseLate,       // sends Refuse after the dialer's Proof, instead of Ready
    OtherRole,        // answers the dialer's confirmation with that same confirmation
    SilentAfterProof, // takes the dialer's Proof and answers nothing
};

class TestPeer {
  public:
    TestPeer() = default;
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // Connects from the loopback address from (each 127.x.y.z is its own
    // address to the stand-in).
    bool connectTo(unsigned short port, const char* from = "127.0.0.1");
    // Takes the next connection on listener (the stand-in dialling us).
    bool acceptFrom(SOCKET listener, DWORD timeoutMs = 15000);
    // Runs the acceptor's side of the handshake; true when the link is up.
    bool answerHandshake(const std::string& self, const std::string& secret,
                         AcceptorTwist twist = AcceptorTwist::None);
    // Runs the dialer's side of the handshake; true when the stand-in said Ready.
    bool handshake(const std::string& self, const std::string& callee, const std::string& secret,
                   Twist twist = Twist::None);
    bool sendRaw(const std::string& bytes);
    // Sealed once the handshake is done, as the stand-in expects.
    bool sendFrame(FrameType type, const std::string& payload);
    bool sendClear(FrameType type, const std::string& payload);
    // The wire bytes of one sealed frame, for tests that send several at once.
    std::string sealFrame(FrameType type, const std::string& payload);
    // Every byte sent so far (a recording to replay).
    const std::string& sentBytes() const { return sent; }
    // The text of the last Refuse frame the stand-in sent, if any.
    std::string refusal;
    // Whether the stand-in ended its sealed stream with a final frame.
    bool saidGoodbye = false;
    // Waits for the next frame of the given type, skipping pings (and
    // anything else when skipOthers); false on timeout or close.
    bool waitFrame(FrameType type, Frame& frame, DWORD timeoutMs = 10000, bool skipOthers = true);
    // True once the stand-in has closed the connection (within timeoutMs).
    bool waitClosed(DWORD timeoutMs = 10000);
    // Closes the connection at this moment, as a peer that goes away.
    void close() { sock.reset(); }

  private:
    bool readSome(DWORD timeoutMs);

    ScopedSocket sock;
    HandshakeKeys keys;
    FrameDecoder decoder;
    std::vector<Frame> frames;
    bool peerClosed = false;
    std::string sent;
    FrameSealer sealer;
    FrameOpener opener;
};

std::string appsPayload(const std::vector<std::string>& apps);
std::string openPayload(const std::string& app, uint32_t id);
std::string idPayload(uint32_t id);
