// The application streams this stand-in carries for its gate: which
// application and contact each belongs to, the packets that wait for the
// gate's READ, and whether the gate's last WRITE is still held back by a
// congested link. It also formats the list notifications. No windows.h here.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

struct StreamRecord {
    std::string app;
    std::string peer;
    uint32_t id = 0;
    std::deque<std::string> inbox; // texts written by the peer, oldest first
    // Where the gate's last WRITE stands: Held while the link is congested,
    // Waiting once handed to the link until the empty SENDING goes out.
    enum class Send { Idle, Held, Waiting } send = Send::Idle;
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
    // True while some stream of peer holds at least limit unread packets.
    bool backlogged(const std::string& peer, size_t limit);

    // "APPLICATION app STREAMS u:i u:i" ("... STREAMS" when there is none).
    std::string streamsLine(const std::string& app);
    // "APPLICATION app RECEIVED u:i=n ..." for streams with waiting packets.
    std::string receivedLine(const std::string& app);

  private:
    std::list<StreamRecord> streams;
};
