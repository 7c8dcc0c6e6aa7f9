// Wide packets between gates of this version, made from and turned back into
// the queue's packets, so that the TCP worker and the packet queue stay as
// they are. On the way out, consecutive data packets of one connection from
// the outQueue are joined into one wide packet up to the agreed largest
// packet; anything else (a connect request, a disconnect) goes alone, in its
// turn. On the way in, a wide packet becomes classic data packets of at most
// a queue slot each. No windows.h here.
#pragma once

#include "packet/HB_QUE.h"
#include "packet/packet.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// The text of the widest packet, and its WRITE command with the longest names.
#define WIDE_TEXT_SIZE (2 * PACKET_WIDE_MAX + 1)
#define WIDE_COMMAND_SIZE (WIDE_TEXT_SIZE + 512)
// Queue slots one wide packet fills at most once split.
#define WIDE_PACKET_SLOTS ((PACKET_WIDE_DATA_MAX + PACKET_DATA_MAX - 1) / PACKET_DATA_MAX)

class WidePacker {
  public:
    WidePacker();

    // The next packet to write, taken from queue, at most largest bytes (at
    // least a queue slot). Returns its length, 0 when nothing waits. The
    // packet stays in packet() until the next call.
    size_t take(HB_QUE& queue, size_t largest);
    unsigned char* packet() { return out.get(); }
    // A packet taken from the queue that did not fit the last one waits here.
    bool hasCarry() const { return carryLength > 0; }
    // The carried packet leaves with the queue it came from, and comes back
    // before that queue's next take, so that several queues share one packer.
    void moveCarryTo(std::vector<unsigned char>& owner);
    void restoreCarry(std::vector<unsigned char>& owner);
    // Room for a wide packet's text (WIDE_TEXT_SIZE) and its command (WIDE_COMMAND_SIZE).
    char* text() { return textBuffer.get(); }
    char* command() { return commandBuffer.get(); }

    // Hands the payload of a wide packet (checked against its length by the
    // caller) to sink as data packets of at most a queue slot, in order.
    static void split(const PacketHeader& header, const unsigned char* packet,
                      const std::function<void(const unsigned char*, size_t)>& sink);

  private:
    std::unique_ptr<unsigned char[]> out;     // PACKET_WIDE_MAX bytes
    std::unique_ptr<unsigned char[]> carry;   // one queue slot
    std::unique_ptr<unsigned char[]> scratch; // the slot being looked at
    size_t carryLength;
    std::unique_ptr<char[]> textBuffer;
    std::unique_ptr<char[]> commandBuffer;

    bool next(HB_QUE& queue, unsigned char* slot, size_t* length);
    bool joins(const PacketHeader& first, const PacketHeader& candidate, size_t payload,
               size_t largest) const;
};
