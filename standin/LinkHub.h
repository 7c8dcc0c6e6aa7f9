// All links of this stand-in: the listening socket, the dials to contacts
// (again every few seconds while a contact is not linked), the choice between
// two links that cross, and the reaping of closed links. Runs on the window's
// thread; socket readiness arrives as window messages.
#pragma once

#include <winsock2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Owners.h"
#include "standin/Link.h"
#include "standin/LinkOwner.h"

class HubListener;
class StandInConfig;

class LinkHub : public LinkOwner {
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

    void setOnline(bool online);
    bool online() const { return isOnline; }
    void drop(const std::string& peer, const std::string& why);
    bool isUp(const std::string& peer);
    bool sendFrame(const std::string& peer, FrameType type, const std::string& payload);
    bool congested(const std::string& peer);
    void pauseReading(const std::string& peer, bool paused);

    bool admitPeer(Link& link, const std::string& peer) override;
    void linkUp(Link& link) override;
    void linkFrame(Link& link, const Frame& frame) override;
    void linkDrained(Link& link) override;

  private:
    Link* bySocket(SOCKET sock);
    Link* upLink(const std::string& peer);
    Link* pendingLink(const std::string& peer, const Link* except);
    void acceptWaiting();
    void dialMissing(DWORD now);
    void reap();
    void reapLater();

    const StandInConfig& config;
    HubListener& listener;
    HWND window = nullptr;
    UINT message = 0;
    ScopedSocket listenSocket;
    bool isOnline = true;
    std::vector<std::unique_ptr<Link>> links;
    std::map<std::string, DWORD> nextDial;
    std::map<std::string, std::string> lastFailure;
};
