// The gate's answers to DranvelCtl's questions (see common/GateControl.h):
// the state (open, linked, connections, the current connection and its rates)
// and the record of connections. Main window, user-interface thread.
#pragma once

#include <windows.h>

#include <string>

class CVelmoraForTcpCom;

class CControlAnswer {
  public:
    // Handles one WM_COPYDATA of the main window gate: TRUE when it was an ask
    // that was answered, FALSE for anything else, which is ignored.
    static LRESULT answer(HWND gate, WPARAM wParam, LPARAM lParam, CVelmoraForTcpCom& controller);
    // The state answer's text: "key: value" lines.
    static std::string stateText(CVelmoraForTcpCom& controller, long long now);
};
