// The announcement that a gate of this version writes as the first packet of a
// stream: which version of the extension it speaks, what it can do and the
// largest packet it sends and takes. It travels as a packet of kind
// KIND_ANNOUNCE, which a classic gate counts for its sequence number and
// otherwise ignores, so announcing costs a classic peer nothing. No windows.h.
//
// Payload, little-endian: the 4 bytes "DRV1" (so that a kind 16 of some other
// program is not taken for ours), version (16 bits), feature bits (32 bits),
// largest packet (32 bits, header included). A longer payload is read up to
// these fields: later versions append theirs.
#pragma once

#include "packet/packet.h"

#include <cstddef>
#include <cstdint>

// Feature bits. A feature is used on a stream only when both gates announced it.
#define FEATURE_PROMPT_SENDING 0x1 // writes and READs at once, without the 20 ms tick
#define FEATURE_WIDE_PACKETS 0x2   // KIND_WIDE_DATA packets up to the largest packet
// Several connections in one stream at once, each named by the header's port
// field, each sending only within the room its receiver has granted
// (KIND_CREDIT packets on top of CONNECTION_WINDOW bytes at its start).
#define FEATURE_MANY_CONNECTIONS 0x4
#define CONNECTION_WINDOW (512u * 1024)

#define ANNOUNCE_VERSION 1
#define ANNOUNCE_PAYLOAD_SIZE 14
// Outside this range a largest packet is impossible: every gate of this
// version takes a whole queue slot, and no command of the messenger could
// carry more than the top.
#define ANNOUNCE_LARGEST_MIN QUE_ENTRY_SIZE
#define ANNOUNCE_LARGEST_MAX (16u * 1024 * 1024)

struct Announcement {
    enum Reading { READ_OK, READ_NOT_OURS, READ_SHORT, READ_IMPOSSIBLE_SIZE };

    uint16_t version = ANNOUNCE_VERSION;
    uint32_t features = 0;
    uint32_t largestPacket = 0;

    bool has(uint32_t feature) const { return (features & feature) == feature; }

    // A whole packet of kind KIND_ANNOUNCE (seq and state fields 0, filled by
    // the stream as it writes it) into packet, which holds at least
    // PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE bytes. Returns its length.
    size_t write(unsigned char* packet) const;
    // Reads the announcement of a received packet whose header says kind
    // KIND_ANNOUNCE; length is what was decoded. Only READ_OK fills *out.
    static Reading read(const PacketHeader& header, const unsigned char* packet, size_t length,
                        Announcement* out);
};
