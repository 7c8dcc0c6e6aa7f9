// The stream's send and receive paths against a fake messenger client: pacing,
// keep-alives, READ replies for the right stream, packet checks, sequence
// numbers and the answers to the peer's connect requests.
#include "tests/support/diag_capture.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/HB_SKYPESTREAM.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tunneltest;

namespace {

const std::string kKeepAliveSeq0 = "2800000002000100" + std::string(64, '0');

class StreamTest : public ::testing::Test {
  protected:
    SkypeLink link;

    void SetUp() override {
        ASSERT_TRUE(link.attached);
        link.fake.clearCommands();
    }

    // A Server-mode stream: its manager exists but listens nowhere.
    std::unique_ptr<HB_SKYPESTREAM> makeStream(const char* user = "bob", int id = 3,
                                               int servicePort = 0) {
        auto stream = std::make_unique<HB_SKYPESTREAM>();
        stream->setUser(user);
        stream->setStreamId(id);
        stream->setHost("localhost");
        stream->setServicePort(servicePort);
        stream->setAppName("App");
        stream->ensureTcpManager();
        return stream;
    }

    void ticks(HB_SKYPESTREAM& stream, int count) {
        for (int i = 0; i < count; ++i)
            stream.intervalTimer();
    }

    // The packet of the only WRITE sent since the last clear.
    std::vector<unsigned char> onlyWrite() {
        std::vector<std::string> commands = link.fake.commands();
        EXPECT_EQ(commands.size(), 1u);
        if (commands.size() != 1)
            return {};
        std::string hex = writeText(commands[0], "App", "bob:3");
        EXPECT_FALSE(hex.empty()) << commands[0];
        return decode(hex);
    }
};

TEST_F(StreamTest, KeepAliveAfter600IdleTicksAndNothingWhileAWriteWaits) {
    auto stream = makeStream();
    ticks(*stream, 600);
    EXPECT_TRUE(link.fake.commands().empty());
    ticks(*stream, 1);
    ASSERT_EQ(link.fake.commands(),
              std::vector<std::string>{"ALTER APPLICATION App WRITE bob:3 " + kKeepAliveSeq0});
    EXPECT_EQ(stream->getSendReady(), 0);

    // Waiting for SENDING: no write and no idle counting, however long.
    link.fake.clearCommands();
    ticks(*stream, 2000);
    EXPECT_TRUE(link.fake.commands().empty());

    stream->setSendReady();
    ticks(*stream, 600);
    EXPECT_TRUE(link.fake.commands().empty());
    ticks(*stream, 1);
    std::vector<unsigned char> packet = onlyWrite();
    EXPECT_EQ(field16(packet, 10), 0u); // kind: keep-alive
    EXPECT_EQ(field16(packet, 28), 1u); // seq: packets written so far
}

TEST_F(StreamTest, AWriteNeverReportedAsSentIsGivenUpAfter3000Ticks) {
    auto stream = makeStream();
    DiagCapture cap;
    ticks(*stream, 601);
    ASSERT_EQ(stream->getSendReady(), 0);
    ticks(*stream, 2999);
    EXPECT_EQ(stream->getSendReady(), 0);
    EXPECT_FALSE(cap.contains("SENDING WAIT TIMEOUT"));
    ticks(*stream, 1);
    EXPECT_EQ(stream->getSendReady(), 1);
    EXPECT_TRUE(
        cap.contains("HB_SKYPESTREAM::intervalTimer() SENDING WAIT TIMEOUT user=bob, id=3\n"));
}

TEST_F(StreamTest, AReadReplyIsTakenOnlyForItsExactUserAndId) {
    struct Case {
        const char* reply;
        const char* expected;
    } cases[] = {
        {"bob:3 ", "READ REPLY OK\n"},
        {"bob:31 ", "HB_SKYPESTREAM::repRead() SKIP NOT user=bob, id=3\n"},
        {"bob:4 ", "HB_SKYPESTREAM::repRead() SKIP NOT user=bob, id=3\n"},
        {"bob:3x", "HB_SKYPESTREAM::repRead() SKIP NOT user=bob, id=3\n"},
        {"bo", "HB_SKYPESTREAM::repRead() SKIP NOT user=bob, id=3\n"},
    };
    for (const Case& c : cases) {
        auto stream = makeStream();
        DiagCapture cap;
        stream->repRead((std::string(c.reply) + kKeepAliveSeq0).c_str());
        EXPECT_TRUE(cap.contains(c.expected)) << c.reply << "\n" << cap.text();
        EXPECT_EQ(cap.contains("receive NULL packet !\n"),
                  std::string(c.expected) == "READ REPLY OK\n")
            << c.reply;
    }
    // 'user:id' with nothing after it is this stream's reply with no data.
    auto stream = makeStream();
    DiagCapture cap;
    stream->repRead("bob:3");
    EXPECT_TRUE(cap.contains("READ REPLY OK\n●●●●DATA NASHI headerSize=0\n")) << cap.text();
}

TEST_F(StreamTest, SequenceGapsAreReportedWithoutResynchronising) {
    auto stream = makeStream();
    DiagCapture cap;
    auto deliver = [&](uint32_t seq) {
        Packet p;
        p.seq = seq;
        stream->repRead(("bob:3 " + packetHex(p)).c_str());
    };
    deliver(0);
    deliver(1);
    stream->repRead(("bob:3 " + packetHex(Packet()) + "0").c_str()); // odd length: no number used
    EXPECT_TRUE(cap.contains("●●●●DATA NASHI headerSize=0\n"));
    EXPECT_FALSE(cap.contains("SEQ NO Error"));
    deliver(3);
    deliver(4);
    EXPECT_TRUE(cap.contains("SEQ NO Error headerSEQ=3, thisSEQ=2\n"));
    EXPECT_TRUE(cap.contains("SEQ NO Error headerSEQ=4, thisSEQ=3\n"));
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION App DISCONNECT bob:3"), 2);
}

// A connect request whose header lies about its sizes is counted and
// sequenced, but nothing connects and nothing answers it.
TEST_F(StreamTest, PacketsWithImpossibleSizesAreNotDispatched) {
    struct Case {
        const char* name;
        unsigned headerSize;
        int dataSize;
        size_t payloadBytes;
    } cases[] = {
        {"header not 40", 41, 0, 1},
        {"data beyond the text", 40, 10, 0},
        {"data beyond a queue slot", 40, 30937, 30937},
    };
    for (const Case& c : cases) {
        auto stream = makeStream();
        link.fake.clearCommands();
        DiagCapture cap;
        Packet request;
        request.kind = 1;
        request.code = 1;
        request.port = 12000;
        request.headerSize = c.headerSize;
        request.dataSizeOverride = c.dataSize;
        request.payload.assign(c.payloadBytes, 'x');
        stream->repRead(("bob:3 " + packetHex(request)).c_str());
        EXPECT_TRUE(cap.contains("HB_SKYPESTREAM::repRead() BROKEN PACKET")) << c.name;
        EXPECT_FALSE(cap.contains("A2A RECIEV CONNECT-REQUEST")) << c.name;
        EXPECT_TRUE(link.fake.commands().empty()) << c.name;
        EXPECT_EQ(stream->takeReceivedBytes(), static_cast<uint32_t>(c.dataSize)) << c.name;
        Packet next;
        next.seq = 1;
        stream->repRead(("bob:3 " + packetHex(next)).c_str());
        EXPECT_FALSE(cap.contains("SEQ NO Error")) << c.name;
    }
}

// The peer's port only names the connection: the target is this side's own
// service, and a refusal carries the socket error.
TEST_F(StreamTest, ConnectRequestsAreAnsweredAtOnce) {
    auto stream = makeStream("bob", 3, freePort());
    Packet request;
    request.kind = 1;
    request.code = 1;
    request.port = 12000;
    stream->repRead(("bob:3 " + packetHex(request)).c_str());
    std::vector<unsigned char> reply = onlyWrite();
    EXPECT_EQ(field16(reply, 10), 1u);    // kind
    EXPECT_EQ(field16(reply, 12), 2u);    // connect reply
    EXPECT_EQ(field16(reply, 8), 12000u); // the request's port, echoed
    EXPECT_EQ(field16(reply, 16), 2u);    // NG
    EXPECT_EQ(field16(reply, 18), static_cast<unsigned>(WSAECONNREFUSED));

    // Data-link requests are always refused, whatever sendReady says.
    link.fake.clearCommands();
    Packet dataLink;
    dataLink.kind = 2;
    dataLink.code = 1;
    dataLink.port = 555;
    dataLink.seq = 1;
    stream->repRead(("bob:3 " + packetHex(dataLink)).c_str());
    reply = onlyWrite();
    EXPECT_EQ(field16(reply, 10), 2u);
    EXPECT_EQ(field16(reply, 12), 2u);
    EXPECT_EQ(field16(reply, 8), 555u);
    EXPECT_EQ(field16(reply, 16), 2u);
    EXPECT_EQ(field16(reply, 28), 1u); // second packet this stream wrote
}

// Server mode before the first connect request: the manager has no socket. A
// data packet is dropped (but counted and sequenced); a disconnect request
// still reaches the manager.
TEST_F(StreamTest, PacketsWithoutASocketAreDroppedExceptADisconnect) {
    auto stream = makeStream();
    DiagCapture cap;
    Packet data;
    data.kind = 3;
    data.payload = "lost";
    stream->repRead(("bob:3 " + packetHex(data)).c_str());
    EXPECT_EQ(stream->takeReceivedBytes(), 4u);
    EXPECT_EQ(stream->isAccepting() + stream->isTcpConnected(), 0);
    Packet disconnect;
    disconnect.kind = 1;
    disconnect.code = 3;
    disconnect.seq = 1;
    stream->repRead(("bob:3 " + packetHex(disconnect)).c_str());
    EXPECT_TRUE(
        cap.contains("A2A RECIEV DISCONNECT-REQUEST:port:0\n"
                     "PEERからのDISCONNECTをオブジェクト設定がないのでTCPMANAGERに通知しました\n"))
        << cap.text();
    EXPECT_FALSE(cap.contains("SEQ NO Error"));
    EXPECT_TRUE(link.fake.commands().empty());
}

// A WRITE the client does not take leaves the stream ready to write: the
// keep-alive goes out again on the very next tick (its sequence number is used
// up all the same), not 600 ticks later, and not never.
TEST_F(StreamTest, AWriteTheClientDoesNotTakeIsRetriedOnTheNextTick) {
    auto stream = makeStream();
    DiagCapture cap;
    ticks(*stream, 600);
    link.fake.setCopyDataResult(0);
    ticks(*stream, 1);
    EXPECT_EQ(link.fake.commands(),
              std::vector<std::string>{"ALTER APPLICATION App WRITE bob:3 " + kKeepAliveSeq0});
    EXPECT_EQ(stream->getSendReady(), 1);

    // The failed send detached the channel; the client attaches again.
    link.fake.setCopyDataResult(1);
    pumpFor(0); // the channel's notice of the failed send
    link.fake.sendAttach(link.fake.client(), 0);
    ASSERT_EQ(HB_SKYPECOM::instance()->getAttachStatus(), ATTACH_SUCCESS);
    link.fake.clearCommands();
    ticks(*stream, 1);
    std::vector<unsigned char> packet = onlyWrite();
    EXPECT_EQ(field16(packet, 10), 0u); // kind: keep-alive
    EXPECT_EQ(field16(packet, 28), 1u); // seq: the lost one counted
    EXPECT_EQ(stream->getSendReady(), 0);
}

} // namespace
