// Cuts a link's byte stream into frames. It holds at most one unfinished frame
// (bounded by its limit, kMaxFrameBody at most) plus the chunk just added, and
// fails for good on a length of 0 or above the limit, so the link can be
// closed. Frames can be taken one at a time, so the limit may change between
// two frames of one chunk (it is lower until the handshake ends). No windows.h here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "standin/link/Frame.h"

class FrameDecoder {
  public:
    enum class Next { Frame, NeedMore, Broken };

    void append(const char* data, size_t length);
    // Takes the next complete frame, if there is one.
    Next next(Frame& frame);
    // Appends received bytes and moves every complete frame into frames.
    // Returns false (and stays failed) when the stream is malformed.
    bool feed(const char* data, size_t length, std::vector<Frame>& frames);
    bool failed() const { return broken; }
    // The largest body accepted from now on (kMaxFrameBody unless lowered).
    void setLimit(size_t maxBody) { limit = maxBody; }

  private:
    std::string pending;
    size_t consumed = 0;
    bool broken = false;
    size_t limit = kMaxFrameBody;
};
