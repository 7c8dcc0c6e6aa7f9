// What the record hears when a stream or its application ends a connection:
// the service refusing the peer's request (the stream reports it, there is no
// worker), and in Client mode every way the messenger's lists and the gate
// end a relayed connection, each reported once with the worker's facts.
#include "tests/support/diag_capture.h"
#include "tests/support/report_catcher.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/HB_SKYPEAPPLICATION.h"
#include "tunnel/HB_SKYPESTREAM.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace tunneltest;

namespace {

std::string localEndOf(const ScopedSocket& s) {
    sockaddr_in address = {};
    int length = sizeof(address);
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(StreamRecord, ARefusedServiceIsReportedOnceByTheStream) {
    SkypeLink link;
    ASSERT_TRUE(link.attached);
    ReportCatcher catcher;
    ASSERT_TRUE(catcher.ready());
    const int servicePort = freePort();
    HB_SKYPESTREAM stream;
    stream.setUser("bob");
    stream.setStreamId(3);
    stream.setHost("localhost");
    stream.setServicePort(servicePort);
    stream.setAppName("App");
    stream.ensureTcpManager();

    Packet request;
    request.kind = 1;
    request.code = 1;
    request.port = 12000;
    stream.repRead(("bob:3 " + packetHex(request)).c_str());
    ASSERT_EQ(catcher.take().size(), 1u);
    const ConnectionFacts& facts = catcher.take()[0];
    EXPECT_EQ(facts.ending, ENDING_REFUSED);
    EXPECT_STREQ(facts.contact, "bob");
    EXPECT_EQ(std::string(facts.localEnd), "localhost:" + std::to_string(servicePort));
    EXPECT_EQ(facts.sent + facts.received, 0u);
    EXPECT_GT(facts.started, 0);
    EXPECT_EQ(facts.ended, facts.started);

    // Its socket object never ran a worker: ending the stream adds nothing.
    stream.setStopEnding(ENDING_USER);
    stream.closeTcpManager();
    EXPECT_EQ(catcher.take().size(), 1u);
}

// A Client-mode application with the stream bob:3, a local program relayed
// through it: 3 bytes to the peer, 5 from it.
class ApplicationRecordTest : public ::testing::Test {
  public: // the cases of the table reach in
    SkypeLink link;
    ReportCatcher catcher;
    std::unique_ptr<HB_SKYPEAPPLICATION> app;
    int port = 0;
    uint32_t peerSeq = 0;

    void SetUp() override {
        ASSERT_TRUE(link.attached);
        ASSERT_TRUE(catcher.ready());
        link.settings.setEnableUser(1);
        link.settings.setAppMode(APPMODE_CLIENT);
        // The peer is the script of a classic gate, and no tick runs here to
        // give up waiting for its announcement: the gate stays classic.
        link.settings.setClassicOnly(1);
        port = freePort();
        link.settings.setClientPort(0, port);
        link.contacts("bob, carol");
    }

    // The peer's packet, as the messenger's READ reply brings it.
    void peerWrites(Packet packet) {
        packet.port = static_cast<unsigned>(port);
        packet.seq = peerSeq++;
        packet.connState1 = 2;
        app->replyAlterApplication(("READ bob:3 " + packetHex(packet)).c_str());
    }

    ScopedSocket relayALocalProgram() {
        app.reset(new HB_SKYPEAPPLICATION);
        app->setName("App");
        app->setIndex(0);
        peerSeq = 0;
        app->application("STREAMS bob:3");
        EXPECT_TRUE(pumpUntil([&] { return app->isAccepting() == 1; }));
        DiagCapture cap;
        ScopedSocket program = connectTo(port);
        EXPECT_TRUE(program.valid());
        EXPECT_TRUE(pumpUntil([&] { return cap.contains("Thread:PEERにconnect-RequestをQue"); }));
        Packet reply;
        reply.kind = 1;
        reply.code = 2;
        reply.repCode = 1;
        peerWrites(reply);
        Packet data;
        data.kind = 3;
        data.payload = "world";
        peerWrites(data);
        EXPECT_EQ(receive(program, 5, 5000, [] {}), "world");
        EXPECT_TRUE(sendAll(program, "hi!"));
        const std::string read = "Thread:TCP-Recieve port=" + std::to_string(port) + ",len=3\n";
        EXPECT_TRUE(pumpUntil([&] { return cap.contains(read); }));
        return program;
    }
};

TEST_F(ApplicationRecordTest, EachEndOfARelayedConnectionIsReportedOnce) {
    struct Case {
        const char* name;
        std::function<void(ApplicationRecordTest&)> end;
        int ending;
    } cases[] = {
        {"the peer's program closed",
         [](ApplicationRecordTest& t) {
             Packet bye;
             bye.kind = 1;
             bye.code = 3;
             t.peerWrites(bye);
         },
         ENDING_PEER},
        {"the stream left the list",
         [](ApplicationRecordTest& t) { t.app->application("STREAMS"); }, ENDING_LINK},
        {"another stream listed instead",
         [](ApplicationRecordTest& t) { t.app->application("STREAMS carol:5"); }, ENDING_LINK},
        {"the messenger went away", [](ApplicationRecordTest& t) { t.app->resetApplication(); },
         ENDING_LINK},
        {"the gate closed",
         [](ApplicationRecordTest& t) {
             t.app->disconnectAll();
             t.app->application("STREAMS");
         },
         ENDING_USER},
        {"the gate closed, the list not yet answered",
         [](ApplicationRecordTest& t) {
             t.app->disconnectAll();
             t.app.reset();
         },
         ENDING_USER},
    };
    size_t reported = 0;
    for (const Case& c : cases) {
        ScopedSocket program = relayALocalProgram();
        c.end(*this);
        ASSERT_TRUE(catcher.waitFor(reported + 1)) << c.name;
        if (app)
            app->application("STREAMS"); // stops the worker: nothing more to report
        app.reset();
        ASSERT_EQ(catcher.take().size(), reported + 1) << c.name << ": reported twice";
        const ConnectionFacts& facts = catcher.take()[reported];
        EXPECT_EQ(facts.ending, c.ending) << c.name;
        EXPECT_STREQ(facts.contact, "bob") << c.name;
        EXPECT_EQ(std::string(facts.localEnd), localEndOf(program)) << c.name;
        EXPECT_EQ(facts.sent, 3u) << c.name;
        EXPECT_EQ(facts.received, 5u) << c.name;
        ++reported;
    }
}

} // namespace
