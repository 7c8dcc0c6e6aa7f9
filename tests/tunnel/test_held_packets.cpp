// Packets from the peer on their way to the local program. A full inQueue
// loses no data: the stream holds the packets the queue refuses, in order and
// without a limit, its application holds back that stream's READ while the
// TCP side can take nothing, and the stream READs again by itself once there
// is room. A disconnect request waits behind the data like any packet. Every
// packet size that fits a queue slot is taken, and a sequence gap does not
// stop the data.
#include "tests/support/diag_capture.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/HB_SKYPEAPPLICATION.h"
#include "tcp/HB_TCPMANAGER.h"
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

// A local program with a small receive buffer: while it does not read, the
// worker's writes soon find the socket full.
ScopedSocket connectSmallReader(int port) {
    ScopedSocket s(socket(AF_INET, SOCK_STREAM, 0));
    int small = 4096;
    setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    sockaddr_in address = loopback(port);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        s.reset();
    return s;
}

// Eight kilobytes that name their packet.
std::string bulk(int i) {
    std::string bytes;
    while (bytes.size() < 8190)
        bytes += chunk(i);
    return bytes;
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
        port = freePort();
        // The peer is the script of a classic gate, and no tick runs here to
        // give up waiting for its announcement: the gate stays classic.
        link.settings.setClassicOnly(1);
        stream = startClientStream(link, app, port);
        ASSERT_NE(stream, nullptr);

        client = connectSmallReader(port);
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(pumpUntil([&] { return cap.contains("WaitConnectPeer"); }, 5000));
    }

    void TearDown() override { app.resetApplication(); }

    // The peer's data packet with the given sequence number; returns its payload.
    std::string peerSendsData(uint32_t seq, const std::string& payload) {
        Packet data;
        data.kind = 3;
        data.port = static_cast<unsigned>(port);
        data.seq = seq;
        data.payload = payload;
        app.replyAlterApplication(("READ bob:3 " + packetHex(data)).c_str());
        return payload;
    }

    // The peer says yes to our connect request; true once the worker relays.
    bool peerAnswersYes(uint32_t seq) {
        Packet reply;
        reply.kind = 1;
        reply.code = 2;
        reply.port = static_cast<unsigned>(port);
        reply.repCode = 1;
        reply.seq = seq;
        app.replyAlterApplication(("READ bob:3 " + packetHex(reply)).c_str());
        return pumpUntil([&] { return cap.contains("start tcp rcv-send"); }, 5000);
    }
};

// The same stream once the peer said yes: it relays.
class RelayingStream : public WaitingStream {
  protected:
    void SetUp() override {
        WaitingStream::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(peerAnswersYes(0));
    }

    uint32_t seq = 1; // the connect reply was 0

    // The next data packet of eight kilobytes; returns its payload.
    std::string peerSendsBulk() {
        uint32_t next = seq++;
        return peerSendsData(next, bulk(static_cast<int>(next)));
    }

    // The local program reads nothing while the peer's data arrives until the
    // worker's write finds the socket full, the inQueue fills and stays full.
    // Returns the payloads sent; nothing is held yet.
    std::string fillUntilTheWorkerIsStuck() {
        std::string sent;
        HB_QUE* queue = stream->getTcpManager()->getInQueue();
        while (seq < 1000) {
            if (!queue->isNotFull()) {
                Sleep(300);
                if (!queue->isNotFull())
                    return sent;
            }
            sent += peerSendsBulk();
        }
        ADD_FAILURE() << "the inQueue never stayed full";
        return sent;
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

TEST_F(RelayingStream, AFullInQueueHoldsPacketsInOrderAndHoldsReadsUntilThereIsRoom) {
    std::string expected = fillUntilTheWorkerIsStuck();
    ASSERT_EQ(stream->hasPendingPackets(), 0);

    // Nothing held yet, but no room either: the READ waits all the same.
    link.fake.clearCommands();
    app.application("RECEIVED bob:3=45");
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION App READ"), 0);
    EXPECT_TRUE(cap.contains("HB_SKYPEAPPLICATION::application() READ held back user=bob, id=3\n"));

    // READ replies already on their way are held, however many, in order.
    for (int i = 0; i < 40; ++i)
        expected += peerSendsBulk();
    EXPECT_EQ(stream->hasPendingPackets(), 1);
    EXPECT_TRUE(cap.contains("held=40"));
    for (int i = 0; i < 10; ++i)
        app.tick20();
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION App READ"), 0)
        << "a READ went out while the worker could take nothing";

    std::string got = receiveAll(expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost or out of order";
    // With room again the stream READs by itself: the client announced its
    // data once and will not again.
    ASSERT_TRUE(pumpUntil(
        [&] {
            app.tick20();
            return countPrefixed(link.fake.commands(), "ALTER APPLICATION App READ") > 0;
        },
        5000));
    EXPECT_EQ(stream->hasPendingPackets(), 0);
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION App READ bob:3"), 1);
    EXPECT_FALSE(cap.contains("dropped"));
    EXPECT_FALSE(cap.contains("ENQUE ENTRY_OVER")) << "the stream should not knock on a full queue";
}

// Older peers send at most 10240 payload bytes, this gate up to a whole queue
// slot; every size in between is taken and reaches the local program intact.
TEST_F(RelayingStream, DataPacketsOfEverySizeUpToAQueueSlotReachTheLocalProgram) {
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

// The peer's disconnect meets a full inQueue: it waits behind the data like a
// data packet, the local program gets every byte before its connection ends,
// and the port goes on listening for the next one.
TEST_F(RelayingStream, ADisconnectMeetingAFullInQueueEndsOnlyThatConnectionAfterItsData) {
    std::string expected = fillUntilTheWorkerIsStuck();
    expected += peerSendsBulk();
    ASSERT_EQ(stream->hasPendingPackets(), 1);
    Packet disconnect;
    disconnect.kind = 1;
    disconnect.code = 3;
    disconnect.port = static_cast<unsigned>(port);
    disconnect.seq = seq++;
    app.replyAlterApplication(("READ bob:3 " + packetHex(disconnect)).c_str());
    EXPECT_TRUE(cap.contains("A2A RECIEV DISCONNECT-REQUEST:port:" + std::to_string(port) + "\n"));
    EXPECT_FALSE(cap.contains("TCPMANAGERに通知しました"));

    bool closed = false;
    std::string got = receive(
        client, expected.size() + 1, 20000,
        [&] {
            app.tick20();
            app.application("SENDING");
        },
        &closed);
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(closed);

    ASSERT_TRUE(pumpUntil([&] { return app.isAccepting() == 1; }, 5000)) << cap.text();
    cap.clear();
    ScopedSocket next = connectTo(port);
    ASSERT_TRUE(next.valid());
    EXPECT_TRUE(pumpUntil([&] { return cap.contains("WaitConnectPeer"); }, 5000))
        << "the port no longer accepts";
}

// Until the peer answers our connect request, what it sends belongs to an
// earlier connection: once the queue is full it is dropped rather than held,
// so the READ that brings the answer is not held back behind it.
TEST_F(WaitingStream, PacketsBeforeThePeersAnswerNeverHoldTheReadBack) {
    uint32_t seq = 0;
    while (seq <= QUE_ENTRY_MAX)
        peerSendsData(seq++, "x");
    EXPECT_EQ(stream->hasPendingPackets(), 0);
    EXPECT_TRUE(cap.contains("no connection takes the packet, dropped user=bob, id=3\n"));

    link.fake.clearCommands();
    app.application("RECEIVED bob:3=45");
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION App READ bob:3"), 1);
    EXPECT_TRUE(peerAnswersYes(seq));
}

// Server mode: the peer asks for a new connection while data and the
// disconnect of the connection before are still held (a READ reply was on its
// way while the queue filled). The held packets belong to the ended
// connection: nothing of them, not even its disconnect, reaches the new one.
TEST(HeldPacketsOfAnEndedConnection, NeverReachTheNextConnection) {
    SkypeLink link;
    ASSERT_TRUE(link.attached);
    DiagCapture cap;
    // A service with a small receive buffer that does not read.
    ScopedSocket service(socket(AF_INET, SOCK_STREAM, 0));
    int small = 4096;
    setsockopt(service.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
               sizeof small);
    int servicePort = bindLoopbackPort(service.get());
    ASSERT_EQ(listen(service.get(), 4), 0);

    HB_SKYPESTREAM stream;
    stream.setUser("bob");
    stream.setStreamId(3);
    stream.setHost("127.0.0.1");
    stream.setServicePort(servicePort);
    stream.setAppName("App");
    stream.ensureTcpManager();
    uint32_t seq = 0;
    auto peerSends = [&](Packet packet) {
        packet.seq = seq++;
        stream.repRead(("bob:3 " + packetHex(packet)).c_str());
    };
    Packet request;
    request.kind = 1;
    request.code = 1;
    request.port = 12000;
    peerSends(request);
    ScopedSocket first = acceptFrom(service, 5000);
    ASSERT_TRUE(first.valid());

    Packet data;
    data.kind = 3;
    data.port = 12000;
    data.payload = std::string(30000, 'o');
    while (!stream.hasPendingPackets() && seq < 1000)
        peerSends(data);
    ASSERT_TRUE(stream.hasPendingPackets());
    Packet disconnect;
    disconnect.kind = 1;
    disconnect.code = 3;
    disconnect.port = 12000;
    peerSends(disconnect);

    peerSends(request);
    ScopedSocket second = acceptFrom(service, 5000);
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(cap.contains("held packets dropped user=bob, id=3\n"));
    data.payload = "fresh";
    peerSends(data);
    EXPECT_EQ(receive(second, 5, 5000, [] {}), "fresh");
    EXPECT_TRUE(readable(second, 300) == false) << "more than the new connection's bytes arrived";
    EXPECT_EQ(stream.isTcpConnected(), 1);
    stream.closeTcpManager();
}

} // namespace
