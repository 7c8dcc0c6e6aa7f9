// The application streams this stand-in carries for its gate: which
// application and contact each belongs to, the packets that wait for the
// gate's READ, the stream's credit, and whether the gate's last WRITE is
// still held back, for credit or by a congested link. It also formats the
// list notifications. No windows.h here.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "standin/gate/PacketText.h"
#include "standin/link/StreamFlow.h"

struct StreamRecord {
    std::string app;
    std::string peer;
    uint32_t id = 0;
    std::deque<PacketText> inbox; // packets written by the peer, oldest first
    StreamFlow flow;
    // Where the gate's last WRITE stands: AwaitingCredit while its frame
    // waits in heldWrite for the peer's credit, Held while the link is
    // congested, Waiting once handed to the link until the empty SENDING
    // goes out.
    enum class Send { Idle, AwaitingCredit, Held, Waiting } send = Send::Idle;
    std::string heldWrite; // the Data payload, while AwaitingCredit
};

class StreamTable {
  public:
    StreamRecord* find(const std::string& peer, uint32_t id);
    StreamRecord& add(const std::string& app, const std::string& peer, uint32_t id);
    void remove(const std::string& peer, uint32_t id);

    // Streams matching app (or peer), in the order they were opened.
    std::vector<StreamRecord*> ofApp(const std::string& app);
    std::vector<StreamRecord*> ofPeer(const std::string& peer);
    bool anyInState(const std::string& app, StreamRecord::Send state);

    // "APPLICATION app STREAMS u:i u:i" ("... STREAMS" when there is none).
    std::string streamsLine(const std::string& app);
    // "APPLICATION app RECEIVED u:i=n ..." for streams with waiting packets;
    // n is the length of the text the gate will READ.
    std::string receivedLine(const std::string& app);

  private:
    std::list<StreamRecord> streams;
};
