// Cuts a link's byte stream into frames. It holds at most one unfinished frame
// (bounded by kMaxFrameBody) plus the chunk just fed, and fails for good on
// a length of 0 or above the limit, so the link can be closed. No windows.h here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "standin/Frame.h"

class FrameDecoder {
  public:
    // Appends received bytes and moves every complete frame into frames.
    // Returns false (and stays failed) when the stream is malformed.
    bool feed(const char* data, size_t length, std::vector<Frame>& frames);
    bool failed() const { return broken; }

  private:
    std::string pending;
    bool broken = false;
};
