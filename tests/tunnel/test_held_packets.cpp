// Packets from the peer on their way to the local program. A full inQueue
// loses nothing: the stream holds the packets the queue refuses, its
// application holds back that stream's READ, and every tick retries. Every
// packet size that fits a queue slot is taken.
#include "tests/support/diag_capture.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/HB_SKYPEAPPLICATION.h"
#include "tunnel/HB_SKYPESTREAM.h"
#include "tunnel/packet.h"

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

std::string chunk(int i) {
    char text[8];
    snprintf(text, sizeof(text), "<%03d>", i);
    return text;
}

// A Client-mode application whose stream bob:3 relays for a connected local client.
class RelayingStream : public ::testing::Test {
protected:
    SkypeLink link;
    HB_SKYPEAPPLICATION app;
    HB_SKYPESTREAM* stream = nullptr;
    int port = 0;
    DiagCapture cap;
    Socket client;

    void SetUp() override {
        ASSERT_TRUE(link.attached);
        link.settings.setEnableUser(1);
        link.settings.setAppMode(1);
        port = freePort();
        link.settings.setClientPort(0, port);
        link.contacts("bob");

        app.setName("App");
        app.application("STREAMS bob:3");
        stream = app.getStream(0);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return app.isAccepting() == 1; }, 5000));

        client = connectTo(port);
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(pumpUntil([&] { return cap.contains("WaitConnectPeer"); }, 5000));

        Packet reply;
        reply.kind = 1;
        reply.code = 2;
        reply.port = static_cast<unsigned>(port);
        reply.repCode = 1;
        app.replyAlterApplication(("READ bob:3 " + packetHex(reply)).c_str());
        ASSERT_TRUE(pumpUntil([&] { return cap.contains("start tcp rcv-send"); }, 5000));
    }

    void TearDown() override { app.resetApplication(); }

    // Ticks the application until the client has size bytes, the messenger
    // taking every WRITE at once.
    std::string receiveAll(size_t size) {
        return receive(client, size, 10000, [&] {
            app.tick20();
            app.application("SENDING");
        });
    }
};

TEST_F(RelayingStream, DataBeyondAFullInQueueWaitsAndTheReadIsHeldBack) {
    // The worker drains one packet per 20 ms pass; a burst outruns it.
    std::string expected;
    uint32_t seq = 1;
    while (!stream->hasPendingPackets() && seq < 200) {
        Packet data;
        data.kind = 3;
        data.port = static_cast<unsigned>(port);
        data.seq = seq;
        data.payload = chunk(static_cast<int>(seq++));
        expected += data.payload;
        app.replyAlterApplication(("READ bob:3 " + packetHex(data)).c_str());
    }
    ASSERT_EQ(stream->hasPendingPackets(), 1);

    link.fake.clearCommands();
    app.application("RECEIVED bob:3=45");
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION App READ"), 0);
    EXPECT_TRUE(cap.contains("HB_SKYPEAPPLICATION::application() READ held back user=bob, id=3\n"));

    EXPECT_EQ(receiveAll(expected.size()), expected);
    ASSERT_TRUE(pumpUntil([&] {
        app.tick20();
        return countPrefixed(link.fake.commands(), "ALTER APPLICATION App READ") > 0;
    }, 5000));
    EXPECT_EQ(stream->hasPendingPackets(), 0);
    std::vector<std::string> commands = link.fake.commands();
    EXPECT_EQ(countPrefixed(commands, "ALTER APPLICATION App READ bob:3"), 1);
    EXPECT_FALSE(cap.contains("ENQUE ENTRY_OVER")) << "the stream should not knock on a full queue";
}

// Older peers send at most 10240 payload bytes, this gate up to a whole queue
// slot; every size in between is taken and reaches the local program intact.
TEST_F(RelayingStream, DataPacketsOfEverySizeUpToAQueueSlotReachTheLocalProgram) {
    uint32_t seq = 1;
    for (size_t size : {size_t(1), size_t(PACKET_DATA_MAX_CLASSIC), size_t(PACKET_DATA_MAX_CLASSIC) + 1,
                        size_t(PACKET_DATA_MAX) - 1, size_t(PACKET_DATA_MAX)}) {
        Packet data;
        data.kind = 3;
        data.port = static_cast<unsigned>(port);
        data.seq = seq++;
        for (size_t i = 0; i < size; ++i)
            data.payload += static_cast<char>((i * 31 + size) & 0xff);
        app.replyAlterApplication(("READ bob:3 " + packetHex(data)).c_str());
        EXPECT_EQ(receiveAll(size), data.payload) << "payload of " << size << " bytes";
    }
    EXPECT_FALSE(cap.contains("BROKEN PACKET"));
    EXPECT_FALSE(cap.contains("DATA_SIZE_OVER"));
}

} // namespace
