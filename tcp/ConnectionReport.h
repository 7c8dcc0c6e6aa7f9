// How an ended connection's facts reach the user-interface thread. The worker
// that saw the end (or the stream, for a refusal) posts a heap copy to a window
// of that thread; the window's owner takes and frees it. Nothing here is
// shared under a lock: the target is three atomics, set before any worker
// starts and cleared after the last one ended.
#pragma once

#include "tcp/ConnectionFacts.h"

#include <windows.h>

class ConnectionReport {
  public:
    // Posts go to window as message, with token as wParam so that the
    // receiver can tell our posts from anything another process sends it.
    // A null window turns reporting off.
    static void setTarget(HWND window, UINT message, WPARAM token);
    // Any thread. Without a target, or when the post fails, the copy is freed
    // here and the facts are lost.
    static void publish(const ConnectionFacts& facts);
    // A connection that never came up (refused, or given up while it was
    // being made): it starts and ends now, with no bytes either way.
    static void publishUnconnected(const char* contact, const char* host, int port, int ending);
};
