// Asks a running gate a question (common/GateControl.h) and takes its answer:
// a message-only window of this process receives the gate's WM_COPYDATA while
// the ask itself is still being sent. Only an answer of the expected kind, from
// the window asked, NUL-terminated and within GATE_ANSWER_MAX is taken.
#pragma once

#include "common/Owners.h"

#include <windows.h>

#include <string>

class CGateAsker {
  public:
    CGateAsker();
    ~CGateAsker();
    CGateAsker(const CGateAsker&) = delete;
    CGateAsker& operator=(const CGateAsker&) = delete;

    enum Result { ANSWERED, NOT_ANSWERED, TIMED_OUT };
    // ask is GATE_ASK_STATE or GATE_ASK_LOG. NOT_ANSWERED: the gate took the
    // message but gave no answer (a gate that does not know the question).
    Result ask(HWND gate, ULONG_PTR ask, DWORD timeoutMs, std::string* answer);

  private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    OwnedWindow window;
    HWND askedGate;
    ULONG_PTR expected;
    bool received;
    std::string text;
};
