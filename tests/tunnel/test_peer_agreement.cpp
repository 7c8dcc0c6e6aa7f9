// The rules between gates of this version: when the agreement comes into
// force, what it allows, and what breaks it; and wide packets made from the
// queue's packets and taken apart again.
#include "tunnel/PeerAgreement.h"
#include "tunnel/WidePacker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Received pairs the header as the agreement is given it with the raw bytes of the whole packet,
// so each test can pass both to examine the way a receiving stream would, and can damage the bytes
// without touching the header.
struct Received {
    PacketHeader header;
    std::vector<unsigned char> bytes;
};

// Announcement::write fills a buffer sized for exactly one announcement, and the header is then
// read back from those same bytes, so header and bytes agree until a test changes the bytes
// afterwards.
Received announcementOf(uint32_t features, uint32_t largest) {
    Announcement announcement;
    announcement.features = features;
    announcement.largestPacket = largest;
    Received r;
    r.bytes.resize(PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE);
    announcement.write(r.bytes.data());
    r.header = PacketHeader::read(r.bytes.data());
    return r;
}

// A peer of this version announces both features and the widest packet it can take.
Received peerAnnouncement() {
    return announcementOf(FEATURE_PROMPT_SENDING | FEATURE_WIDE_PACKETS, PACKET_WIDE_MAX);
}

// Builds a wide packet whose payload bytes are all zero. A non-zero decoded sets how many bytes
// actually arrived instead of header plus payload; for example, widePacket(1000,
// PACKET_HEADER_SIZE + 999) arrives one byte short of what its header claims.
Received widePacket(uint32_t payload, size_t decoded = 0, uint16_t kind = KIND_WIDE_DATA) {
    Received r;
    r.bytes.resize(decoded ? decoded : PACKET_HEADER_SIZE + payload);
    r.header.kind = kind;
    r.header.wideSize = payload;
    r.header.write(r.bytes.data());
    return r;
}

// A classic data packet with zero-filled payload bytes; the size is limited by its uint16_t
// parameter.
Received dataPacket(uint16_t size) {
    Received r;
    r.bytes.resize(PACKET_HEADER_SIZE + size);
    r.header.kind = KIND_DATA;
    r.header.dataSize = size;
    r.header.write(r.bytes.data());
    return r;
}

PeerAgreement::Verdict examine(PeerAgreement& agreement, const Received& r) {
    return agreement.examine(r.header, r.bytes.data(), r.bytes.size());
}

// Only the agreement's record that we announced matters here; the bytes written into the local
// buffer are thrown away.
void announce(PeerAgreement& agreement) {
    unsigned char packet[PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE];
    agreement.writeAnnouncement(packet);
}

TEST(PeerAgreement, AClassicGateAnnouncesNothingAndReadsEveryPacketTheClassicWay) {
    PeerAgreement classic; // never enabled: the settings keep the gate classic
    EXPECT_FALSE(classic.mustAnnounce());
    EXPECT_EQ(examine(classic, peerAnnouncement()), PeerAgreement::CLASSIC);
    EXPECT_EQ(examine(classic, widePacket(50000)), PeerAgreement::CLASSIC);
    EXPECT_FALSE(classic.isAgreed());
    // Without an agreement the largest packet is a single queue slot.
    EXPECT_EQ(classic.largestPacket(), static_cast<size_t>(QUE_ENTRY_SIZE));
}

TEST(PeerAgreement, InForceOnlyOnceBothAnnouncedInEitherOrderEvenLate) {
    // The same checks run twice, once with the peer's announcement first and once with ours first.
    for (bool peerFirst : {true, false}) {
        PeerAgreement agreement;
        agreement.enable();
        EXPECT_TRUE(agreement.mustAnnounce());
        // Classic packets before the announcement (a late one) change nothing.
        EXPECT_EQ(examine(agreement, dataPacket(100)), PeerAgreement::CLASSIC);
        if (peerFirst) {
            // The peer's announcement is consumed (TAKEN) rather than passed on as data, but on
            // its own it brings no agreement.
            EXPECT_EQ(examine(agreement, peerAnnouncement()), PeerAgreement::TAKEN);
            EXPECT_FALSE(agreement.isAgreed());
            // takeNewAgreement reports a new agreement exactly once: false before it exists, true
            // the first time after, then false again.
            EXPECT_FALSE(agreement.takeNewAgreement());
            announce(agreement);
        } else {
            announce(agreement);
            EXPECT_FALSE(agreement.isAgreed());
            EXPECT_EQ(examine(agreement, peerAnnouncement()), PeerAgreement::TAKEN);
        }
        EXPECT_FALSE(agreement.mustAnnounce());
        EXPECT_TRUE(agreement.isAgreed()) << peerFirst;
        EXPECT_TRUE(agreement.takeNewAgreement());
        EXPECT_FALSE(agreement.takeNewAgreement()) << "told once";
        EXPECT_TRUE(agreement.promptSending());
        EXPECT_TRUE(agreement.widePackets());
        EXPECT_EQ(agreement.largestPacket(), static_cast<size_t>(PACKET_WIDE_MAX));
        // Once agreed, a wide packet with the largest allowed payload is accepted as WIDE.
        EXPECT_EQ(examine(agreement, widePacket(PACKET_WIDE_DATA_MAX)), PeerAgreement::WIDE);
    }
}

TEST(PeerAgreement, OnlyWhatBothNamedIsUsedAndTheSmallerLargestPacket) {
    PeerAgreement agreement;
    agreement.enable();
    announce(agreement);
    // An unknown feature bit of a later version is not used; a smaller largest packet holds.
    examine(agreement, announcementOf(FEATURE_WIDE_PACKETS | 0x100, 40000));
    EXPECT_FALSE(agreement.promptSending());
    EXPECT_TRUE(agreement.widePackets());
    // The two largest-packet sizes are compared and the peer's 40000 is kept as the smaller one.
    EXPECT_EQ(agreement.largestPacket(), 40000u);

    PeerAgreement promptOnly;
    promptOnly.enable();
    announce(promptOnly);
    examine(promptOnly, announcementOf(FEATURE_PROMPT_SENDING, PACKET_WIDE_MAX));
    EXPECT_TRUE(promptOnly.promptSending());
    EXPECT_FALSE(promptOnly.widePackets());
    // Without wide packets on both sides, the largest packet falls back to one queue slot even
    // though the peer named PACKET_WIDE_MAX.
    EXPECT_EQ(promptOnly.largestPacket(), static_cast<size_t>(QUE_ENTRY_SIZE));
}

TEST(PeerAgreement, UnreadableOrRepeatedAnnouncementsLeaveTheTermsAsTheyWere) {
    // One copy is cut to six payload bytes, and the other has the first payload byte overwritten.
    Received shortOne = peerAnnouncement();
    shortOne.bytes.resize(PACKET_HEADER_SIZE + 6);
    Received otherProgram = peerAnnouncement();
    otherProgram.bytes[PACKET_HEADER_SIZE] = 'Z';
    // Short and impossible-size announcements are still consumed as TAKEN, while the one with the
    // overwritten byte counts as another program's packet and passes on as CLASSIC.
    struct Case {
        const char* what;
        Received packet;
        PeerAgreement::Verdict verdict;
    } unreadable[] = {
        {"short", shortOne, PeerAgreement::TAKEN},
        {"impossible size", announcementOf(3, 12), PeerAgreement::TAKEN},
        {"another program's kind 16", otherProgram, PeerAgreement::CLASSIC},
    };
    for (const Case& c : unreadable) {
        PeerAgreement agreement;
        agreement.enable();
        announce(agreement);
        EXPECT_EQ(examine(agreement, c.packet), c.verdict) << c.what;
        EXPECT_FALSE(agreement.isAgreed()) << c.what << ": the stream stays classic";
        // The peer counts as classic: a wide packet from it is an unknown kind.
        EXPECT_EQ(examine(agreement, widePacket(100)), PeerAgreement::CLASSIC) << c.what;
    }

    // A second announcement after a valid first one is consumed but changes nothing, so the
    // largest packet stays at the first one's 40000.
    PeerAgreement agreement;
    agreement.enable();
    announce(agreement);
    examine(agreement, announcementOf(3, 40000));
    EXPECT_EQ(examine(agreement, announcementOf(3, PACKET_WIDE_MAX)), PeerAgreement::TAKEN);
    EXPECT_EQ(agreement.largestPacket(), 40000u) << "the first announcement holds";
}

TEST(PeerAgreement, APeerThatBreaksWhatItAnnouncedLosesTheStream) {
    struct Case {
        const char* what;
        bool weAnnounced;
        uint32_t peerFeatures;
        Received packet;
    } cases[] = {
        {"wide before we announced", false, 3, widePacket(1000)},
        {"wide, never announced", true, FEATURE_PROMPT_SENDING, widePacket(1000)},
        {"larger than agreed", true, 3, widePacket(PACKET_WIDE_DATA_MAX + 1)},
        {"shorter than it says", true, 3, widePacket(1000, PACKET_HEADER_SIZE + 999)},
        {"an extension kind nobody knows", true, 3, widePacket(0, 0, KIND_EXTENSION_LAST)},
    };
    // Each case enables the agreement and announces only if weAnnounced is set. It then takes the
    // peer's announcement with the case's features, and the case's packet must be judged BROKEN
    // with a non-empty problem text.
    for (const Case& c : cases) {
        PeerAgreement agreement;
        agreement.enable();
        if (c.weAnnounced)
            announce(agreement);
        examine(agreement, announcementOf(c.peerFeatures, PACKET_WIDE_MAX));
        EXPECT_EQ(examine(agreement, c.packet), PeerAgreement::BROKEN) << c.what;
        EXPECT_FALSE(agreement.problem().empty()) << c.what;
        // Nothing after the break reaches the connection.
        EXPECT_EQ(examine(agreement, dataPacket(10)), PeerAgreement::BROKEN) << c.what;
    }
}

// ---- wide packets ----------------------------------------------------------

std::vector<unsigned char> queued(uint16_t kind, uint16_t port, const std::string& payload) {
    // The packet is laid out as the queue holds it: a header whose dataSize is the payload length,
    // followed by the payload bytes. The cast to uint16_t limits that size field to 65535.
    std::vector<unsigned char> packet(PACKET_HEADER_SIZE + payload.size());
    PacketHeader header;
    header.kind = kind;
    header.port = port;
    header.dataSize = static_cast<uint16_t>(payload.size());
    header.write(packet.data());
    std::copy(payload.begin(), payload.end(), packet.begin() + PACKET_HEADER_SIZE);
    return packet;
}

// A fatal assertion inside a void helper ends only this helper, not the calling test; enque must
// return 1 to show the packet was accepted.
void enque(HB_QUE& queue, const std::vector<unsigned char>& packet) {
    ASSERT_EQ(queue.enque(packet.data(), static_cast<int>(packet.size())), 1);
}

TEST(WidePacker, JoinsOneConnectionsDataUpToTheLargestAndKeepsTheOrder) {
    HB_QUE queue;
    std::string a(PACKET_DATA_MAX, 'a'), b(PACKET_DATA_MAX, 'b'), c(5000, 'c');
    enque(queue, queued(KIND_DATA, 7, a));
    enque(queue, queued(KIND_DATA, 7, b));
    enque(queue, queued(KIND_DATA, 7, c)); // beyond 64 KiB with a and b: the next packet
    enque(queue, queued(KIND_DATA, 7, "d"));
    enque(queue, queued(KIND_CONNECTION, 7, "")); // a disconnect goes alone, in its turn
    enque(queue, queued(KIND_DATA, 8, "e"));      // another connection's data is not joined
    enque(queue, queued(KIND_DATA, 9, "f"));

    WidePacker packer;
    std::vector<std::pair<PacketHeader, std::string>> written;
    // Each take returns the length of the packet it just built in packer.packet(), and the loop
    // ends when it returns 0.
    while (size_t length = packer.take(queue, PACKET_WIDE_MAX)) {
        PacketHeader header = PacketHeader::read(packer.packet());
        ASSERT_EQ(header.length(), length);
        written.emplace_back(
            header, std::string(packer.packet() + PACKET_HEADER_SIZE, packer.packet() + length));
    }
    // The seven queued packets become five. a and b are joined; c is joined with d because c would
    // go beyond the limit together with a and b. The disconnect goes alone, and e and f each go as
    // classic packets because their ports differ from their neighbours'.
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written[0].first.kind, KIND_WIDE_DATA);
    EXPECT_EQ(written[0].first.port, 7u);
    EXPECT_EQ(written[0].second, a + b);
    EXPECT_EQ(written[1].first.kind, KIND_WIDE_DATA);
    EXPECT_EQ(written[1].second, c + "d");
    EXPECT_EQ(written[2].first.kind, KIND_CONNECTION);
    EXPECT_EQ(written[3].first.kind, KIND_DATA) << "a lone data packet goes as it came";
    EXPECT_EQ(written[3].second, "e");
    EXPECT_EQ(written[4].second, "f");

    // Small packets join within a smaller largest packet too.
    enque(queue, queued(KIND_DATA, 7, "x"));
    enque(queue, queued(KIND_DATA, 7, c));
    // Even with the largest packet limited to one queue slot, x and the 5000 bytes of c still
    // join, giving a length of header plus 5001.
    size_t length = packer.take(queue, QUE_ENTRY_SIZE);
    EXPECT_EQ(length, PACKET_HEADER_SIZE + 1 + c.size());
    EXPECT_EQ(PacketHeader::read(packer.packet()).kind, KIND_WIDE_DATA);
}

TEST(WidePacker, SplitsAWidePacketIntoQueueSlotsWithTheSameBytes) {
    std::string payload;
    // The byte pattern changes along the payload, so a misplaced or repeated piece would show when
    // the pieces are compared.
    for (int i = 0; i < PACKET_WIDE_DATA_MAX; ++i)
        payload += static_cast<char>(i * 7 + i / 251);
    Received wide = widePacket(PACKET_WIDE_DATA_MAX);
    wide.header.port = 12000;
    wide.header.write(wide.bytes.data());
    std::copy(payload.begin(), payload.end(), wide.bytes.begin() + PACKET_HEADER_SIZE);

    std::string joined;
    int pieces = 0;
    // split calls back once for each piece. Every piece is a classic data packet for the same port
    // and is no longer than a queue slot, and the payloads joined in call order must rebuild the
    // wide payload exactly.
    WidePacker::split(wide.header, wide.bytes.data(), [&](const unsigned char* p, size_t length) {
        PacketHeader header = PacketHeader::read(p);
        EXPECT_EQ(header.kind, KIND_DATA);
        EXPECT_EQ(header.port, 12000u);
        EXPECT_EQ(header.length(), length);
        EXPECT_LE(length, static_cast<size_t>(QUE_ENTRY_SIZE));
        joined.append(p + PACKET_HEADER_SIZE, p + length);
        ++pieces;
    });
    EXPECT_EQ(joined, payload);
    // A payload of the largest wide size fills exactly WIDE_PACKET_SLOTS pieces.
    EXPECT_EQ(pieces, WIDE_PACKET_SLOTS);
}

} // namespace
