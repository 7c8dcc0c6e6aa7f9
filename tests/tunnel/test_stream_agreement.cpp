// A stream of this version on the wire: it announces itself first, stays
// classic with a peer that never answers or with the classic switch, takes
// the peer's wide packets to the local program byte for byte once both
// announced, and closes the stream when the peer breaks what it announced.
#include "tests/support/diag_capture.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/HB_SKYPEAPPLICATION.h"
#include "tunnel/HB_SKYPESTREAM.h"
#include "packet/Announcement.h"

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

// A Client-mode application whose stream bob:3 relays a local client.
class AgreeingStream : public ::testing::Test {
  protected:
    SkypeLink link;
    HB_SKYPEAPPLICATION app;
    HB_SKYPESTREAM* stream = nullptr;
    int port = 0;
    uint32_t peerSeq = 0;
    DiagCapture cap;
    ScopedSocket client;

    void start(int classicOnly) {
        ASSERT_TRUE(link.attached);
        link.settings.setClassicOnly(classicOnly);
        port = freePort();
        stream = startClientStream(link, app, port);
        ASSERT_NE(stream, nullptr);
        link.fake.clearCommands();
    }

    void TearDown() override { app.resetApplication(); }

    // The first packet the stream writes, on its first tick.
    std::vector<unsigned char> firstWrite() {
        app.tick20();
        std::vector<std::string> commands = link.fake.commands();
        return commands.empty() ? std::vector<unsigned char>()
                                : decode(writeText(commands[0], "App", "bob:3"));
    }

    void peerSends(const std::string& packetText) {
        app.replyAlterApplication(("READ bob:3 " + packetText).c_str());
    }

    void peerAnnounces(uint32_t largest = PACKET_WIDE_MAX) {
        Announcement announcement;
        announcement.features = FEATURE_PROMPT_SENDING | FEATURE_WIDE_PACKETS;
        announcement.largestPacket = largest;
        unsigned char bytes[PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE];
        announcement.write(bytes);
        PacketHeader header = PacketHeader::read(bytes);
        header.seq = peerSeq++;
        header.write(bytes);
        peerSends(hexOf(std::string(bytes, bytes + sizeof bytes)));
    }

    // A wide packet as the peer writes it: kind 17, its size in bytes 32-35.
    void peerSendsWide(const std::string& payload) {
        Packet wide;
        wide.kind = KIND_WIDE_DATA;
        wide.port = static_cast<unsigned>(port);
        wide.seq = peerSeq++;
        wide.dataSizeOverride = 0;
        std::string text = packetHex(wide);
        text.replace(64, 8, le32(static_cast<uint32_t>(payload.size())));
        peerSends(text + hexOf(payload));
    }

    // A local program connects and the peer answers yes: the worker relays.
    void connectLocalProgram() {
        client = connectTo(port);
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(pumpUntil([&] { return cap.contains("WaitConnectPeer"); }, 5000));
        Packet reply;
        reply.kind = 1;
        reply.code = 2;
        reply.port = static_cast<unsigned>(port);
        reply.repCode = 1;
        reply.seq = peerSeq++;
        peerSends(packetHex(reply));
        ASSERT_TRUE(pumpUntil([&] { return cap.contains("start tcp rcv-send"); }, 5000));
    }
};

TEST_F(AgreeingStream, AnnouncesFirstAndTakesTheAgreedWidePacketsToTheLocalProgram) {
    start(0);
    std::vector<unsigned char> first = firstWrite();
    ASSERT_GE(first.size(), static_cast<size_t>(PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE));
    EXPECT_EQ(field16(first, 10), static_cast<unsigned>(KIND_ANNOUNCE));
    EXPECT_EQ(field16(first, 28), 0u) << "the announcement is packet 0";
    EXPECT_FALSE(stream->getAgreement().isAgreed()) << "until the peer announces";

    peerAnnounces();
    ASSERT_TRUE(stream->getAgreement().widePackets());
    connectLocalProgram();

    std::string payload;
    for (int i = 0; i < PACKET_WIDE_DATA_MAX; ++i)
        payload += static_cast<char>('a' + i % 23);
    peerSendsWide(payload);
    peerSendsWide("and the rest");
    std::string got = receive(client, payload.size() + 12, 10000, [] { pumpFor(5); });
    EXPECT_EQ(got, payload + "and the rest");
    EXPECT_FALSE(cap.contains("broke what it announced"));
}

TEST_F(AgreeingStream, TheClassicSwitchAnnouncesNothingAndIgnoresWidePackets) {
    start(1);
    std::vector<unsigned char> first = firstWrite();
    EXPECT_TRUE(first.empty()) << "an idle classic stream writes nothing on its first tick";
    peerAnnounces();
    EXPECT_FALSE(stream->getAgreement().isAgreed());
    peerSendsWide("ignored, as any unknown kind");
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION App DISCONNECT"), 0);
}

TEST_F(AgreeingStream, APeerThatBreaksWhatItAnnouncedLosesTheStream) {
    start(0);
    firstWrite();
    peerAnnounces(40000); // it takes and sends at most 40 000 bytes
    connectLocalProgram();
    peerSendsWide(std::string(50000, 'x'));
    EXPECT_TRUE(cap.contains("the peer broke what it announced (a wide packet larger than agreed)"))
        << cap.text();
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION App DISCONNECT bob:3"), 1);
    // Nothing of it, nor of what follows, reaches the local program.
    peerSendsWide("after the break");
    EXPECT_EQ(receive(client, 1, 500, [] { pumpFor(5); }), "");
}

} // namespace
