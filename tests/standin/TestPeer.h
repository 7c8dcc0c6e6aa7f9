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
#include "standin/FrameDecoder.h"
#include "standin/Handshake.h"
#include "standin/Seal.h"

// What a hostile dialer does differently from an honest one.
enum class Twist {
    None,
    SubstituteKey, // the Hello carries another ephemeral key than the proof covers
    ReflectProof,  // sends the stand-in's own proof back as its proof
    Protocol1,     // speaks the older, unsealed link protocol
    Protocol3,     // claims a later protocol version
};

class TestPeer {
  public:
    TestPeer() = default;
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    bool connectTo(unsigned short port);
    // Runs the dialer's side of the handshake; true when the stand-in said Ready.
    bool handshake(const std::string& self, const std::string& callee, const std::string& secret,
                   Twist twist = Twist::None);
    bool sendRaw(const std::string& bytes);
    // Sealed once the handshake is done, as the stand-in expects.
    bool sendFrame(FrameType type, const std::string& payload);
    // The wire bytes of one sealed frame, for tests that send several at once.
    std::string sealFrame(FrameType type, const std::string& payload);
    // Every byte sent so far (a recording to replay).
    const std::string& sentBytes() const { return sent; }
    // The text of the last Refuse frame the stand-in sent, if any.
    std::string refusal;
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
