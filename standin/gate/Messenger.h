// The messenger the gate talks to: it answers the gate's command lines,
// keeps the gate's applications and their streams, and carries the streams
// over the links to the contacts' stand-ins. Every reply and notification goes
// through GateLink::deliver, so none reaches the gate inside the handler of
// its own command.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "standin/gate/GateListener.h"
#include "standin/link/HubListener.h"
#include "standin/gate/StreamTable.h"

class GateLink;
class LineWords;
class LinkPeers;
class StandInConfig;

class Messenger : public GateListener, public HubListener {
  public:
    Messenger(const StandInConfig& config, LinkPeers& hub, GateLink& gate);

    void gateCommand(const std::string& line) override;
    void gateGone() override;

    void linkUp(const std::string& peer) override;
    void linkDown(const std::string& peer) override;
    void frameArrived(const std::string& peer, const Frame& frame) override;
    void linkDrained(const std::string& peer) override;

    // The own user's presence: offline cuts every link and stops dialling.
    void setOnline(bool online);

  private:
    static constexpr size_t kMaxStreamsPerPeer = 32;

    // Gate commands (Messenger.cpp).
    void onGet(LineWords& words);
    void onGetUser(LineWords& words);
    void onGetApplication(LineWords& words);
    void onCreate(LineWords& words, const std::string& line);
    void onDelete(LineWords& words, const std::string& line);
    void onAlter(LineWords& words, const std::string& line);
    void onConnect(const std::string& app, LineWords& words, const std::string& line);
    void onWrite(const std::string& app, LineWords& words, const std::string& line);
    void onRead(const std::string& app, LineWords& words);
    void onDisconnect(const std::string& app, LineWords& words, const std::string& line);
    StreamRecord* streamOf(const std::string& app, LineWords& words);

    // Link side (MessengerLinks.cpp).
    void onAppsFrame(const std::string& peer, const std::string& payload);
    void onOpenFrame(const std::string& peer, const std::string& payload);
    void onDataFrame(const std::string& peer, const std::string& payload);
    void onCloseFrame(const std::string& peer, const std::string& payload);
    void onCreditFrame(const std::string& peer, const std::string& payload);
    bool handOver(StreamRecord& stream);
    void announceApps(const std::string& peer);
    void announceAppsToAll();
    uint32_t newStreamId(const std::string& peer);
    bool isPeerStreamId(const std::string& peer, uint32_t id) const;
    void endStream(StreamRecord* stream, bool tellPeer, const char* why);
    void releaseSending(const std::string& app);

    bool hasApp(const std::string& app) const;
    void send(const std::string& line);
    void fail(const char* error);

    const StandInConfig& config;
    LinkPeers& hub;
    GateLink& gate;
    bool isOnline = true;
    std::vector<std::string> apps;
    std::map<std::string, std::set<std::string>> peerApps;
    std::map<std::string, uint32_t> lastStreamId;
    StreamTable streams;
};
