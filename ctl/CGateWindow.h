// The running gate's main window as another program sees it: found by its
// title, driven by the private messages 1225 to 1228, and read through the
// texts of its panel's controls. Every cross-process call has a timeout, so a
// hung gate cannot hang the caller.
#pragma once

#include "common/GateControl.h"

#include <windows.h>

#include <string>

struct GateStatus {
    std::string mode;       // "Client", "Server", or "unknown" when no logo bar answers
    std::string contact;    // text of the contact name (1009)
    std::string gate;       // the open/close button's text (1021): "open" while the gate
                            // is closed, "close" while it is open
    std::string link;       // TCP link indicator (1002)
    std::string peer;       // peer indicator (1003)
    std::string statusLine; // status line (1010)
};

class CGateWindow {
  public:
    // The first top-level window titled GATE_WINDOW_TITLE that holds a panel;
    // null when none runs.
    static HWND find();

    explicit CGateWindow(HWND mainWindow);
    HWND handle() const { return mainWindow; }

    // Sends one message and waits at most timeoutMs for the gate to handle it.
    // False when the gate did not answer in time (or vanished meanwhile).
    bool send(UINT message, DWORD timeoutMs, LRESULT* result);

    // Reads the panel's controls. False when the window holds no panel.
    bool readStatus(GateStatus* status);

  private:
    HWND mainWindow;

    static std::string textOf(HWND control);
};
