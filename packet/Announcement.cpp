/*
 * Builds and parses the KIND_ANNOUNCE payload at fixed little-endian offsets. write zero-fills the
 * whole packet, writes a default header with the kind and payload size, then writes the magic,
 * version, features and largest packet. read bounds the payload by both the header's dataSize and
 * the decoded length. It then checks the magic, then the size, then the range of the largest
 * packet, and writes *out only when every check passes.
 */
#include "packet/Announcement.h"

#include <cstring>

namespace {

const unsigned char kMagic[4] = {'D', 'R', 'V', '1'};
// The version follows the 4 magic bytes, the features follow the 2-byte version, and the largest
// packet starts at 10. 10 + 4 = 14 = ANNOUNCE_PAYLOAD_SIZE.
constexpr size_t kVersionAt = 4;
constexpr size_t kFeaturesAt = 6;
constexpr size_t kLargestAt = 10;

uint32_t readU32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void writeU32(unsigned char* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

} // namespace

size_t Announcement::write(unsigned char* packet) const {
    // Zeroing matters because PacketHeader::write leaves header bytes 14-15 and 36-39 untouched.
    memset(packet, 0, PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE);
    PacketHeader header;
    header.kind = KIND_ANNOUNCE;
    header.dataSize = ANNOUNCE_PAYLOAD_SIZE;
    header.write(packet);
    unsigned char* payload = packet + PACKET_HEADER_SIZE;
    memcpy(payload, kMagic, sizeof kMagic);
    payload[kVersionAt] = static_cast<unsigned char>(version & 0xff);
    payload[kVersionAt + 1] = static_cast<unsigned char>(version >> 8);
    writeU32(payload + kFeaturesAt, features);
    writeU32(payload + kLargestAt, largestPacket);
    return PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE;
}

Announcement::Reading Announcement::read(const PacketHeader& header, const unsigned char* packet,
                                         size_t length, Announcement* out) {
    size_t stated = header.dataSize;
    // The test keeps a length shorter than the header at 0 instead of wrapping the size_t.
    size_t available = length > PACKET_HEADER_SIZE ? length - PACKET_HEADER_SIZE : 0;
    // The smaller bound wins. For example, stated 14 with length 50 gives 10 available bytes, so
    // size is 10 and the result is READ_SHORT. Stated 20 with length 100 gives 20, of which the
    // first 14 are read.
    size_t size = stated < available ? stated : available;
    const unsigned char* payload = packet + PACKET_HEADER_SIZE;
    // The magic is tested before the size, so a payload under 4 bytes, or one with other leading
    // bytes, counts as not ours rather than short.
    if (size < sizeof kMagic || memcmp(payload, kMagic, sizeof kMagic) != 0)
        return READ_NOT_OURS;
    if (size < ANNOUNCE_PAYLOAD_SIZE)
        return READ_SHORT;
    Announcement announcement;
    announcement.version =
        static_cast<uint16_t>(payload[kVersionAt] | (payload[kVersionAt + 1] << 8));
    announcement.features = readU32(payload + kFeaturesAt);
    announcement.largestPacket = readU32(payload + kLargestAt);
    // The bounds are inclusive: QUE_ENTRY_SIZE (30976) up to 16 MiB.
    if (announcement.largestPacket < ANNOUNCE_LARGEST_MIN ||
        announcement.largestPacket > ANNOUNCE_LARGEST_MAX)
        return READ_IMPOSSIBLE_SIZE;
    *out = announcement;
    return READ_OK;
}
