// The announcement packet as both kinds of gate see it: what a classic
// receiver would read from its header, and what a gate of this version reads
// from its payload, readable or not.
#include "packet/Announcement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds a whole announcement, header and payload, and checks that write reports the full packet
// size; the default features value of 3 is the one the first test reads back.
std::vector<unsigned char> announcementPacket(uint32_t largest, uint32_t features = 3) {
    Announcement announcement;
    announcement.features = features;
    announcement.largestPacket = largest;
    std::vector<unsigned char> packet(PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE);
    EXPECT_EQ(announcement.write(packet.data()), packet.size());
    return packet;
}

// The header is parsed from the bytes and `length` is passed separately, so a case can cut the
// packet short without touching its header; the decoded fields are dropped and only the verdict is
// returned.
Announcement::Reading readOf(const std::vector<unsigned char>& packet, size_t length) {
    Announcement out;
    return Announcement::read(PacketHeader::read(packet.data()), packet.data(), length, &out);
}

TEST(Announcement, IsAnUnknownKindToAClassicReceiverAndReadsBackWhole) {
    std::vector<unsigned char> packet = announcementPacket(PACKET_WIDE_MAX);
    PacketHeader header = PacketHeader::read(packet.data());
    EXPECT_EQ(header.headerSize, PACKET_HEADER_SIZE);
    EXPECT_EQ(header.kind, KIND_ANNOUNCE);
    // The header's own length rule counts exactly the bytes write produced, so a classic receiver
    // would skip the packet cleanly.
    EXPECT_EQ(header.length(), packet.size()); // classic length rule: 40 + dataSize
    EXPECT_EQ(header.constant2, 2u);
    EXPECT_EQ(header.constant1, 1u);
    EXPECT_EQ(0, memcmp(packet.data() + PACKET_HEADER_SIZE, "DRV1", 4));

    Announcement out;
    ASSERT_EQ(Announcement::read(header, packet.data(), packet.size(), &out),
              Announcement::READ_OK);
    EXPECT_EQ(out.version, ANNOUNCE_VERSION);
    EXPECT_EQ(out.features, 3u);
    EXPECT_TRUE(out.has(FEATURE_PROMPT_SENDING));
    // A features value of 3 includes FEATURE_PROMPT_SENDING but not FEATURE_MANY_CONNECTIONS, as
    // these two checks require.
    EXPECT_FALSE(out.has(FEATURE_MANY_CONNECTIONS));
    EXPECT_EQ(out.largestPacket, static_cast<uint32_t>(PACKET_WIDE_MAX));
}

TEST(Announcement, UnreadableAnnouncementsAreToldApart) {
    std::vector<unsigned char> good = announcementPacket(PACKET_WIDE_MAX);
    std::vector<unsigned char> otherMagic = good;
    // Only the first magic byte changes, so the packet is judged not ours rather than short or
    // broken.
    otherMagic[PACKET_HEADER_SIZE] = 'X';
    struct Case {
        const char* what;
        std::vector<unsigned char> packet;
        size_t length;
        Announcement::Reading expected;
    } cases[] = {
        {"another program's kind 16", otherMagic, good.size(), Announcement::READ_NOT_OURS},
        {"no payload at all", good, PACKET_HEADER_SIZE, Announcement::READ_NOT_OURS},
        {"cut after the magic", good, PACKET_HEADER_SIZE + 6, Announcement::READ_SHORT},
        {"largest below a queue slot", announcementPacket(QUE_ENTRY_SIZE - 1), good.size(),
         Announcement::READ_IMPOSSIBLE_SIZE},
        {"largest of 0", announcementPacket(0), good.size(), Announcement::READ_IMPOSSIBLE_SIZE},
        {"largest beyond any command", announcementPacket(0xffffffffu), good.size(),
         Announcement::READ_IMPOSSIBLE_SIZE},
        {"largest of a queue slot", announcementPacket(QUE_ENTRY_SIZE), good.size(),
         Announcement::READ_OK},
    };
    // The order of verdicts shows up here: with no payload the packet is not ours, and with the
    // magic present but cut off it is short. A largest packet size is accepted from one queue slot
    // upward, and 0 or 0xffffffff is refused.
    for (const Case& c : cases)
        EXPECT_EQ(readOf(c.packet, c.length), c.expected) << c.what;

    // A longer payload from a later version: the known fields are read.
    std::vector<unsigned char> longer = good;
    // The header's dataSize is raised by the same 8 bytes, so the stated length and the buffer
    // still agree; read must accept payload beyond the fields it knows.
    longer.resize(good.size() + 8, 0xee);
    PacketHeader header = PacketHeader::read(longer.data());
    header.dataSize = ANNOUNCE_PAYLOAD_SIZE + 8;
    header.write(longer.data());
    EXPECT_EQ(readOf(longer, longer.size()), Announcement::READ_OK);
}

TEST(WidePacketHeader, StatesItsSizeBeyondSixteenBitsAndClassicPacketsKeepTheirs) {
    unsigned char bytes[PACKET_HEADER_SIZE] = {0};
    PacketHeader wide;
    wide.kind = KIND_WIDE_DATA;
    wide.wideSize = PACKET_WIDE_DATA_MAX;
    wide.write(bytes);
    PacketHeader back = PacketHeader::read(bytes);
    // dataSize stays 0 while payloadSize and length come from wideSize.
    EXPECT_EQ(back.dataSize, 0u); // a classic receiver would see an empty packet
    EXPECT_EQ(back.payloadSize(), static_cast<size_t>(PACKET_WIDE_DATA_MAX));
    EXPECT_EQ(back.length(), static_cast<size_t>(PACKET_WIDE_MAX));
    // The wide size is stored little-endian from byte 32; this check reads its low three bytes.
    EXPECT_EQ(bytes[32] | (bytes[33] << 8) | (bytes[34] << 16), PACKET_WIDE_DATA_MAX);

    // Bytes 32-35 of a classic data packet do not change its length.
    PacketHeader data;
    data.kind = KIND_DATA;
    data.dataSize = 100;
    // For a classic data packet wideSize is ignored: the length is 40 + 100 = 140, whatever the
    // value is.
    data.wideSize = 7777;
    EXPECT_EQ(data.length(), 140u);
}

} // namespace
