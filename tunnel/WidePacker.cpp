/*
 * Builds packets to write from an HB_QUE and splits received wide packets back into queue-sized
 * data packets. take copies one slot into out and appends the payloads of the data packets that
 * follow it for the same port into one wide packet. The first packet that does not fit is kept in
 * carry. The next call to next returns it before reading the queue, so queue order is kept.
 * moveCarryTo and restoreCarry let that carried packet travel with its own queue.
 */
#include "tunnel/WidePacker.h"

#include <algorithm>
#include <cstring>

WidePacker::WidePacker()
    : out(new unsigned char[PACKET_WIDE_MAX]()), carry(new unsigned char[QUE_ENTRY_SIZE]()),
      scratch(new unsigned char[QUE_ENTRY_SIZE]()), carryLength(0),
      textBuffer(new char[WIDE_TEXT_SIZE]()), commandBuffer(new char[WIDE_COMMAND_SIZE]()) {}

bool WidePacker::next(HB_QUE& queue, unsigned char* slot, size_t* length) {
    // The carried packet was dequeued before anything still in the queue, so it must go first.
    if (carryLength > 0) {
        memcpy(slot, carry.get(), carryLength);
        *length = carryLength;
        carryLength = 0;
        return true;
    }
    int stored = 0;
    if (!queue.deque(slot, &stored))
        return false;
    *length = static_cast<size_t>(stored);
    return true;
}

bool WidePacker::joins(const PacketHeader& first, const PacketHeader& candidate, size_t payload,
                       size_t largest) const {
    return candidate.kind == KIND_DATA && candidate.port == first.port &&
           PACKET_HEADER_SIZE + payload + candidate.dataSize <= largest;
}

size_t WidePacker::take(HB_QUE& queue, size_t largest) {
    // Example: a largest of 0 becomes QUE_ENTRY_SIZE, so a whole slot can always go. A largest
    // above PACKET_WIDE_MAX becomes PACKET_WIDE_MAX, the size of out.
    largest = std::min<size_t>(std::max<size_t>(largest, QUE_ENTRY_SIZE), PACKET_WIDE_MAX);
    size_t length = 0;
    // A queue slot is copied whole, whatever its packet's length.
    if (!next(queue, out.get(), &length))
        return 0;
    const PacketHeader first = PacketHeader::read(out.get());
    // Connect requests, disconnects and other kinds go alone, with their stored length.
    if (first.kind != KIND_DATA)
        return length;
    size_t payload = first.dataSize;
    int joined = 1;
    size_t slotLength = 0;
    while (next(queue, scratch.get(), &slotLength)) {
        const PacketHeader candidate = PacketHeader::read(scratch.get());
        if (!joins(first, candidate, payload, largest)) {
            // A packet of another kind or port, or one that would pass largest, is kept for the
            // next take rather than put back in the queue.
            memcpy(carry.get(), scratch.get(), slotLength);
            carryLength = slotLength;
            break;
        }
        // Only payloads are appended, right after the payload gathered so far; the joined packets'
        // headers are dropped.
        memcpy(out.get() + PACKET_HEADER_SIZE + payload, scratch.get() + PACKET_HEADER_SIZE,
               candidate.dataSize);
        payload += candidate.dataSize;
        ++joined;
    }
    // A single data packet keeps its classic header, so it is written as a classic data packet.
    if (joined == 1)
        return PACKET_HEADER_SIZE + payload; // one data packet goes as it came
    PacketHeader wide = first;
    wide.kind = KIND_WIDE_DATA;
    // PeerAgreement::examineExtension accepts a wide packet only with dataSize 0; the length
    // travels in wideSize.
    wide.dataSize = 0;
    wide.wideSize = static_cast<uint32_t>(payload);
    wide.write(out.get());
    return PACKET_HEADER_SIZE + payload;
}

void WidePacker::moveCarryTo(std::vector<unsigned char>& owner) {
    owner.assign(carry.get(), carry.get() + carryLength);
    carryLength = 0;
}

void WidePacker::restoreCarry(std::vector<unsigned char>& owner) {
    // An empty owner leaves any carry already held untouched.
    if (owner.empty())
        return;
    memcpy(carry.get(), owner.data(), owner.size());
    carryLength = owner.size();
    owner.clear();
}

void WidePacker::split(const PacketHeader& header, const unsigned char* packet,
                       const std::function<void(const unsigned char*, size_t)>& sink) {
    std::unique_ptr<unsigned char[]> piece(new unsigned char[QUE_ENTRY_SIZE]);
    const unsigned char* payload = packet + PACKET_HEADER_SIZE;
    size_t left = header.wideSize;
    while (left > 0) {
        // Example: a wideSize of 2 * PACKET_DATA_MAX + 1 gives pieces of PACKET_DATA_MAX,
        // PACKET_DATA_MAX and 1 byte.
        size_t size = std::min<size_t>(left, PACKET_DATA_MAX);
        memset(piece.get(), 0, PACKET_HEADER_SIZE);
        PacketHeader data;
        data.kind = KIND_DATA;
        data.port = header.port;
        data.dataSize = static_cast<uint16_t>(size);
        data.write(piece.get());
        memcpy(piece.get() + PACKET_HEADER_SIZE, payload, size);
        sink(piece.get(), PACKET_HEADER_SIZE + size);
        payload += size;
        left -= size;
    }
}
