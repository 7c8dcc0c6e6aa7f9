// How a TCP worker tells the user-interface thread that a stream has work
// without waiting for the 20 ms tick: a packet for the peer is in its
// outQueue, or the inQueue has room again for a READ that was held back. Only
// workers of streams whose gates agreed on prompt sending post; one post
// stands for any number of notices until the window's owner takes it, so a
// busy worker does not flood the message queue. Like ConnectionReport, the
// target is set before any worker starts and cleared after the last one ended.
#pragma once

#include <windows.h>

class RelayNotice {
  public:
    // A null window turns the notices off.
    static void setTarget(HWND window, UINT message);
    // Any thread: posts unless a post is still waiting to be taken.
    static void post();
    // The user-interface thread, as it handles the message and before it
    // looks at the streams, so a notice after the look posts again.
    static void taken();
};
