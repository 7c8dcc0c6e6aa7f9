// The stand-in's one hidden top-level window, the end of the desktop API that
// the gate talks to: it answers the discover broadcast with the attach
// message, takes command lines by WM_COPYDATA from the attached gate only, and
// delivers replies and notifications from a queue after the gate's own send
// has returned, never from inside it.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <string>

#include "common/Owners.h"
#include "standin/config/ConfigValues.h"
#include "standin/gate/GateLink.h"

class GateListener;

class ApiWindow : public GateLink {
  public:
    // Other messages of the window (timers, sockets, console lines) go here;
    // it returns true when it took the message.
    using OtherMessages = std::function<bool(UINT message, WPARAM wParam, LPARAM lParam)>;

    static constexpr UINT kSocketMessage = WM_APP + 2;
    static constexpr UINT kConsoleMessage = WM_APP + 3;
    static constexpr UINT_PTR kHousekeepingTimer = 1;
    static constexpr UINT_PTR kFlushTimer = 3;

    ApiWindow(AttachPolicy policy, GateListener& listener);
    ~ApiWindow() override;
    ApiWindow(const ApiWindow&) = delete;
    ApiWindow& operator=(const ApiWindow&) = delete;

    bool create(HINSTANCE instance, std::string& error);
    HWND hwnd() const { return window.get(); }
    void setOtherMessages(OtherMessages handler) { others = std::move(handler); }

    void deliver(const std::string& line) override;
    bool attached() const override { return gate != nullptr; }

    // Sends an attach message with code to the gate (or the last discoverer).
    void sendAttachCode(int code);
    // Releases the gate when its window has gone.
    void checkGate();

  private:
    struct Outgoing {
        HWND target;
        bool isAttach;
        int code;
        std::string line;
    };

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    void onDiscover(HWND discoverer);
    LRESULT onCopyData(HWND sender, const COPYDATASTRUCT* record);
    void onPendingTimer();
    void enqueue(Outgoing item);
    void flush();
    bool deliverAttach(const Outgoing& item);
    bool deliverLine(const Outgoing& item);
    void releaseGate(const char* why);

    AttachPolicy policy;
    GateListener& listener;
    OtherMessages others;
    OwnedWindow window;
    HWND gate = nullptr;       // attached: its lines are taken, ours go to it
    HWND discoverer = nullptr; // last window that asked for the API
    UINT discoverMessage = 0;
    UINT attachMessage = 0;
    std::deque<Outgoing> outbox;
    bool flushPosted = false;
    bool flushing = false;
};
