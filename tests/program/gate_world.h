// A messenger world for the window tests of the gate: a fake client (in the
// test process) with a contact list, who is online, who runs the gate's
// application, and a peer at the far end of a stream that answers with tunnel
// packets. The fake lives on the thread that makes it; pump that thread.
#pragma once

#include "tests/support/fake_skype.h"

#include <deque>
#include <string>
#include <vector>

#define WORLD_APP "VelmoraOne0000"

class GateWorld {
  public:
    explicit GateWorld(std::vector<int> attachCodes = {0});

    FakeSkype fake;
    std::vector<std::string> contacts = {"bob", "carol"};
    std::vector<std::string> offline; // contacts reported offline
    std::string connectable = "bob";  // contacts that run the application
    bool streamOnConnect = true;      // CONNECT is answered with a stream

    // Commands of the gate that begin with prefix.
    int count(const std::string& prefix) const;
    // Skype lists (or no longer lists) a stream of the application.
    void openStream(const std::string& user = "bob", int id = 1);
    void closeStreams();
    // The peer writes one control packet (kind 1) into the stream bob:1; its
    // header carries the peer's connection state.
    void peerSends(int code, int repCode, int connState, int port = 0);
    // The tunnel packets the gate wrote, decoded (header fields readable with
    // the packet helpers).
    std::vector<std::string> writtenPackets() const;

  private:
    std::vector<std::string> answer(const std::string& command);
    std::vector<std::string> answerAlter(const std::string& command);
    bool isOnline(const std::string& user) const;

    std::deque<std::string> peerOutbox; // hex texts waiting for the gate's READ
    std::vector<std::string> written;   // hex texts of the gate's WRITEs
    unsigned peerSeq = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeTcpPort();
