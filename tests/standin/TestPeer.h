// A raw stand-in peer for tests: dials a stand-in over TCP, runs the link
// handshake under a chosen identity and secret (right or wrong), and then
// sends and receives frames. While it waits it keeps this thread's window
// messages moving, so a gate-role window in the same thread stays responsive.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>
#include <vector>

#include "standin/FrameDecoder.h"

class TestPeer {
public:
    TestPeer() = default;
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    bool connectTo(unsigned short port);
    // Runs the dialer's side of the handshake; true when the stand-in said Ready.
    bool handshake(const std::string& self, const std::string& callee, const std::string& secret);
    bool sendRaw(const std::string& bytes);
    bool sendFrame(FrameType type, const std::string& payload);
    // Waits for the next frame of the given type, skipping pings (and
    // anything else when skipOthers); false on timeout or close.
    bool waitFrame(FrameType type, Frame& frame, DWORD timeoutMs = 10000, bool skipOthers = true);
    // True once the stand-in has closed the connection (within timeoutMs).
    bool waitClosed(DWORD timeoutMs = 10000);
    void close();

private:
    bool readSome(DWORD timeoutMs);

    SOCKET sock = INVALID_SOCKET;
    FrameDecoder decoder;
    std::vector<Frame> frames;
    bool peerClosed = false;
};

std::string appsPayload(const std::vector<std::string>& apps);
std::string openPayload(const std::string& app, uint32_t id);
std::string idPayload(uint32_t id);
std::string dataPayload(uint32_t id, const std::string& text);
