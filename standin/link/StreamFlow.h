// Credit for one stream between two stand-ins, in both directions. Each side
// may send a stream's Data frames only while the other side has room for
// them: every stream starts with one window of credit each way, a frame costs
// the size of its payload, and the reader gives the credit back (a Credit
// frame) as its gate READs. A gate that stops reading therefore costs its
// stand-in at most one window per stream, and the writing gate's next empty
// SENDING waits, however much it would like to write. No windows.h here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "standin/link/Frame.h"

// Large enough that a stream keeps flowing at the tunnel's full rate across a
// slow path; small enough that 32 stalled streams per contact cost megabytes.
constexpr size_t kStreamWindow = 256 * 1024;
// Credit goes back in steps of this much, so that small packets do not each
// cost a Credit frame. What is held back never starves the writer: the rest
// of the window always takes the largest frame.
constexpr size_t kCreditStep = 32 * 1024;
static_assert(kStreamWindow - kCreditStep >= kMaxFramePayload, "a frame must always fit");

class StreamFlow {
  public:
    // Sending side: may a frame of this cost go now? sent() takes the cost.
    bool maySend(size_t cost) const { return cost <= sendCredit; }
    void sent(size_t cost);
    // A Credit frame came; false when it gives more than the window, which
    // an honest reader never does.
    bool granted(uint32_t bytes);

    // Receiving side: a frame of this cost came; false when it goes beyond
    // the credit the writer was given.
    bool received(size_t cost);
    // The gate READ a packet that cost this much; returns the credit to give
    // back now (0 while less than a step has gathered).
    uint32_t consumed(size_t cost);

  private:
    size_t sendCredit = kStreamWindow;
    size_t receiveCredit = kStreamWindow; // what the writer may still send
    size_t toGrant = 0;                   // read by the gate, not given back yet
};
