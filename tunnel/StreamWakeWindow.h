// The window through which TCP workers wake the streams of gates that agreed
// on prompt sending (RelayNotice): a message-only window of the
// user-interface thread that calls its owner back for each notice, so a
// stream writes or READs as soon as its worker has news instead of at the
// next 20 ms tick. Its notices carry nothing: a post from anywhere else only
// makes the streams look at their queues once more.
#pragma once

#include "common/Owners.h"

#include <windows.h>

#include <functional>

class StreamWakeWindow {
  public:
    explicit StreamWakeWindow(std::function<void()> onWake);
    ~StreamWakeWindow(); // stops the notices before the window goes
    StreamWakeWindow(const StreamWakeWindow&) = delete;
    StreamWakeWindow& operator=(const StreamWakeWindow&) = delete;

  private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    std::function<void()> onWake;
    OwnedWindow window;
};
