// All links of this stand-in: the listening socket, the dials to contacts
// (again every few seconds while a contact is not linked), the choice between
// two links that cross, the budget of connections that have proved nothing
// yet, the back-off after wrong proofs, and the reaping of closed links. Runs on the window's
// thread; socket readiness arrives as window messages.
#pragma once

#include <winsock2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Owners.h"
#include "standin/tcp/TcpLink.h"
#include "standin/link/LinkOwner.h"
#include "standin/link/LinkPeers.h"

class HubListener;
class StandInConfig;

class LinkHub : public LinkOwner, public LinkPeers {
  public:
    LinkHub(const StandInConfig& config, HubListener& listener);
    ~LinkHub() override;

    // Listens on BIND:PORT; socket events come to window as message.
    bool start(HWND window, UINT message, std::string& error);
    void stop();

    void onSocketMessage(WPARAM wParam, LPARAM lParam);
    // Every second: dials, timeouts, keep-alives.
    void tick();
    // Often: sends what waits in the links' buffers.
    void flushPending();

    void setOnline(bool online) override;
    bool online() const { return isOnline; }
    void drop(const std::string& peer, const std::string& why) override;
    bool isUp(const std::string& peer) override;
    bool sendFrame(const std::string& peer, FrameType type, const std::string& payload) override;
    bool congested(const std::string& peer) override;

    std::string refuseHandshake(LinkSession& link, const std::string& peer) override;
    bool keepProvedLink(LinkSession& link) override;
    void proofSucceeded(LinkSession& link) override;
    void proofFailed(LinkSession& link) override;
    void linkUp(LinkSession& link) override;
    void linkFrame(LinkSession& link, const Frame& frame) override;
    void linkDrained(LinkSession& link) override;

  private:
    TcpLink* bySocket(SOCKET sock);
    TcpLink* upLink(const std::string& peer);
    TcpLink* pendingDial(const std::string& peer);
    void acceptWaiting();
    void makeRoomForUnproved(const std::string& address);
    void forgetOldBackoffs(DWORD now);
    void dialMissing(DWORD now);
    void reap();
    void reapLater();

    const StandInConfig& config;
    HubListener& listener;
    HWND window = nullptr;
    UINT message = 0;
    ScopedSocket listenSocket;
    bool isOnline = true;
    std::vector<std::unique_ptr<TcpLink>> links;
    std::map<std::string, DWORD> nextDial;
    // Wrong proofs so far and the tick before which no new attempt is made,
    // by "peer" for our dials and "peer@address" for accepted connections.
    struct Backoff {
        unsigned failures = 0;
        DWORD until = 0;
    };
    std::map<std::string, Backoff> backoffs;
    std::map<std::string, std::string> lastFailure;
};
