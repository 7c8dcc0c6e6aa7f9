// The command channel: the program's only path to the local messenger client.
// It discovers and attaches to the client through two registered window
// messages, sends command lines with WM_COPYDATA, and routes every received
// line to the registered receivers. A process-wide singleton; everything runs
// on the user-interface thread.
#pragma once

#include "common/Owners.h"
#include "skype/HB_SKYPECOMUSER.h"

#include <windows.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

class HB_WINDOW;

class HB_SKYPECOM {
  public:
    static HB_SKYPECOM* instance();
    static void destroyInstance();

    void addUser(HB_SKYPECOMUSER* user);
    // Creates the hidden window owned by parent, starts the 5-second discovery
    // timer and broadcasts the discover message once.
    void start(HWND parent);
    // Broadcasts the discover message while no client window is known.
    void broadcastMessage();
    // Sends one line; nonzero when the client took it, 0 on failure. A failure
    // detaches at once, but the receivers hear of it only later, from the
    // message loop, since the caller may not survive their reaction; they
    // still hear ATTACH_NONE before any status that an attach message brings
    // after the failure, and after the lines that came before it.
    int sendCommand(const char* command);
    int getAttachStatus() const { return attachStatus; }

    HWND getOwnWindow() const { return ownWindow.get(); }
    HWND getSkypeWindow() const { return skypeWindow; }

    static LRESULT CALLBACK skypeWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  private:
    HB_SKYPECOM();
    ~HB_SKYPECOM();
    HB_SKYPECOM(const HB_SKYPECOM&) = delete;
    HB_SKYPECOM& operator=(const HB_SKYPECOM&) = delete;

    LRESULT handleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    int attachStep(UINT message, WPARAM wParam, LPARAM lParam);
    void applyAttachCode(HWND client, LPARAM code);
    void notifyStatus();
    LRESULT receive(HWND sender, const COPYDATASTRUCT* record);
    void dispatch(const std::string& line);
    void failSend(LRESULT result);
    void onDetachNotice();
    void tellDetached();
    void drainPending();

    char className[12];
    HWND parent;
    UINT attachMessage;
    UINT discoverMessage;
    OwnedWindow ownWindow;
    HWND skypeWindow;
    std::unique_ptr<HB_WINDOW> window;
    std::vector<HB_SKYPECOMUSER*> users;
    int attachStatus;

    int sendDepth;                   // nested sendCommand calls in progress
    std::deque<std::string> pending; // lines waiting for their turn
    bool drainPosted;
    bool detachNoticePosted;
    bool detachNoticeOwed; // a failed send that the receivers have not heard of yet
    char logCopy[513];

    static HB_SKYPECOM* singleton;
};
