// Packets from the peer on their way to the local program. A full inQueue
// loses no data: the stream holds the packets the queue refuses, its
// application holds back that stream's READ, and every tick retries; only a
// disconnect request that meets a full queue goes to the manager at once.
// Every packet size that fits a queue slot is taken, and a sequence gap does
// not stop the data.
#include "tests/support/diag_capture.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/HB_SKYPEAPPLICATION.h"
#include "tunnel/HB_SKYPESTREAM.h"
#include "packet/packet.h"

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

std::string chunk(int i) {
    char text[8];
    snprintf(text, sizeof(text), "<%03d>", i);
    return text;
}

// A Client-mode application whose stream bob:3 has accepted a local client and
// waits for the peer's answer; until it comes the worker takes nothing from the
// inQueue.
class WaitingStream : public ::testing::Test {
  protected:
    SkypeLink link;
    HB_SKYPEAPPLICATION app;
    HB_SKYPESTREAM* stream = nullptr;
    int port = 0;
    DiagCapture cap;
    ScopedSocket client;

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
    }

    void TearDown() override { app.resetApplication(); }

    // The peer's data packet with the given sequence number.
    void peerSendsData(uint32_t seq, const std::string& payload) {
        Packet data;
        data.kind = 3;
        data.port = static_cast<unsigned>(port);
        data.seq = seq;
        data.payload = payload;
        app.replyAlterApplication(("READ bob:3 " + packetHex(data)).c_str());
    }
};

// The same stream once the peer said yes: it relays.
class RelayingStream : public WaitingStream {
  protected:
    void SetUp() override {
        WaitingStream::SetUp();
        if (HasFatalFailure())
            return;
        Packet reply;
        reply.kind = 1;
        reply.code = 2;
        reply.port = static_cast<unsigned>(port);
        reply.repCode = 1;
        app.replyAlterApplication(("READ bob:3 " + packetHex(reply)).c_str());
        ASSERT_TRUE(pumpUntil([&] { return cap.contains("start tcp rcv-send"); }, 5000));
    }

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
    ASSERT_TRUE(pumpUntil(
        [&] {
            app.tick20();
            return countPrefixed(link.fake.commands(), "ALTER APPLICATION App READ") > 0;
        },
        5000));
    EXPECT_EQ(stream->hasPendingPackets(), 0);
    std::vector<std::string> commands = link.fake.commands();
    EXPECT_EQ(countPrefixed(commands, "ALTER APPLICATION App READ bob:3"), 1);
    EXPECT_FALSE(cap.contains("ENQUE ENTRY_OVER")) << "the stream should not knock on a full queue";
}

// Older peers send at most 10240 payload bytes, this gate up to a whole queue
// slot; every size in between is taken and reaches the local program intact.
TEST_F(RelayingStream, DataPacketsOfEverySizeUpToAQueueSlotReachTheLocalProgram) {
    uint32_t seq = 1;
    for (size_t size :
         {size_t(1), size_t(PACKET_DATA_MAX_CLASSIC), size_t(PACKET_DATA_MAX_CLASSIC) + 1,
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

// The connect reply was packet 0 and packet 2 never comes: packet 3 is
// reported and the stream asked to close, but its data still reaches the local
// program, behind packet 1's.
TEST_F(RelayingStream, DataAfterASequenceGapStillReachesTheLocalProgram) {
    link.fake.clearCommands();
    peerSendsData(1, chunk(1));
    peerSendsData(3, chunk(3));
    EXPECT_TRUE(cap.contains("SEQ NO Error headerSEQ=3, thisSEQ=2\n"));
    EXPECT_EQ(receiveAll(2 * chunk(0).size()), chunk(1) + chunk(3));
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION App DISCONNECT bob:3"), 1);
}

// Thirty data packets fill the inQueue exactly, none held. A disconnect
// request that meets the full queue cannot wait behind them: it goes to the
// manager at once, which ends the local connection.
TEST_F(WaitingStream, ADisconnectMeetingAFullInQueueGoesToTheManagerAtOnce) {
    uint32_t seq = 0;
    while (seq < QUE_ENTRY_MAX)
        peerSendsData(seq++, "x");
    ASSERT_EQ(stream->hasPendingPackets(), 0);
    ASSERT_FALSE(cap.contains("packet held"));
    Packet disconnect;
    disconnect.kind = 1;
    disconnect.code = 3;
    disconnect.port = static_cast<unsigned>(port);
    disconnect.seq = seq;
    app.replyAlterApplication(("READ bob:3 " + packetHex(disconnect)).c_str());
    EXPECT_TRUE(cap.contains("A2A RECIEV DISCONNECT-REQUEST:port:" + std::to_string(port) + "\n"));
    // Written once the manager has stopped the worker, whose lines come between.
    EXPECT_TRUE(cap.contains("PEERからのDISCONNECTをTCPMANAGERに通知しました\n")) << cap.text();
    bool closed = false;
    receive(
        client, 1, 10000, [] {}, &closed);
    EXPECT_TRUE(closed);
}

} // namespace
