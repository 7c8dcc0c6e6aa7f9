// What the worker reports of each connection it relayed, in both roles: why it
// ended (told by the relay itself or by the stop the stream asked for), with
// whom, through which local end, how many bytes each way, and only once.
#include "tcp/HB_TCPMANAGER.h"

#include "settings/CPropaty.h"
#include "tests/support/report_catcher.h"
#include "tests/tcp/tcp_test_support.h"
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// Stores a packet from the peer and wakes the worker, as the stream does: an
// idle worker looks at its queue only once a second by itself.
bool deliver(HB_SOCKETTCP& socket, const Bytes& packet) {
    bool stored = putPacket(socket.inQueue, packet);
    socket.wakeWorker();
    return stored;
}

std::string localEndOf(SOCKET s) {
    sockaddr_in address = {};
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

void expectFacts(const ConnectionFacts& facts, const char* contact, const std::string& localEnd,
                 unsigned long long sent, unsigned long long received, int ending,
                 const char* label) {
    EXPECT_EQ(ending, facts.ending) << label;
    EXPECT_STREQ(contact, facts.contact) << label;
    EXPECT_EQ(localEnd, facts.localEnd) << label;
    EXPECT_EQ(sent, facts.sent) << label;
    EXPECT_EQ(received, facts.received) << label;
    EXPECT_GT(facts.started, 0) << label;
    EXPECT_GE(facts.ended, facts.started) << label;
    EXPECT_LT(facts.ended - facts.started, 120) << label;
}

// The listening role (Client mode): a local program relayed to the peer.
class ListenRecordTest : public ::testing::Test {
  public: // the cases of the tables reach in
    void SetUp() override {
        ASSERT_TRUE(catcher.ready());
        settings.setAppMode(APPMODE_CLIENT);
        port = clientPort.port();
        manager.reset(new HB_TCPMANAGER(port));
        manager->setContact("carol");
        manager->openPort();
        ASSERT_TRUE(waitUntil([&] { return manager->isAccepting() == 1; }));
    }
    HB_SOCKETTCP& socket() { return *manager->getTcpSocket(); }
    void accept(TestClient& client) {
        ASSERT_TRUE(client.connectTo("127.0.0.1", port));
        ASSERT_EQ(CONNECT_REQUEST, packetCode(takePacket(socket().outQueue)));
    }

    CPropaty settings;
    ReportCatcher catcher;
    HeldLoopbackPort clientPort;
    int port = 0;
    std::unique_ptr<HB_TCPMANAGER> manager;
};

// Every way a relayed connection ends; the stop at the end of each case must
// not report it a second time.
TEST_F(ListenRecordTest, EachEndingIsReportedOnceWithTheConnectionsFacts) {
    struct Case {
        const char* name;
        std::function<void(ListenRecordTest&, TestClient&)> end;
        int ending;
    } cases[] = {
        {"the peer's disconnect request",
         [](ListenRecordTest& t, TestClient&) {
             ASSERT_TRUE(deliver(t.socket(), controlPacket(t.port, DISCONNECT_REQUEST)));
         },
         ENDING_PEER},
        {"the peer's disconnect told past a full queue",
         [](ListenRecordTest& t, TestClient&) { t.manager->notifyTcpDisconnect(t.port); },
         ENDING_PEER},
        {"the local program closed", [](ListenRecordTest&, TestClient& c) { c.close(); },
         ENDING_LOCAL},
        {"the stream vanished",
         [](ListenRecordTest& t, TestClient&) {
             t.manager->setStopEnding(ENDING_LINK);
             t.manager->closePort();
         },
         ENDING_LINK},
        {"the gate closed",
         [](ListenRecordTest& t, TestClient&) {
             t.manager->setStopEnding(ENDING_USER);
             t.manager->closePort();
         },
         ENDING_USER},
        {"the program ended, nothing told",
         [](ListenRecordTest& t, TestClient&) { t.manager.reset(); }, ENDING_USER},
    };
    size_t reported = 0;
    for (const Case& c : cases) {
        if (!manager) {
            manager.reset(new HB_TCPMANAGER(port));
            manager->setContact("carol");
        }
        if (!manager->getTcpSocket())
            manager->openPort();
        ASSERT_TRUE(waitUntil([&] { return manager->isAccepting() == 1; })) << c.name;
        TestClient client;
        accept(client);
        std::string localEnd = localEndOf(client.get());
        manager->notifyTcpConnectReply(port, REPCODE_OK);
        ASSERT_TRUE(client.sendAll(Bytes{'h', 'e', 'l', 'l', 'o'}));
        EXPECT_EQ(Bytes({'h', 'e', 'l', 'l', 'o'}), packetPayload(takePacket(socket().outQueue)))
            << c.name;
        ASSERT_TRUE(deliver(socket(), dataPacket(port, Bytes(7, 'w'))));
        Bytes got;
        ASSERT_TRUE(client.receiveExact(7, &got)) << c.name;

        c.end(*this, client);
        ASSERT_TRUE(catcher.waitFor(reported + 1)) << c.name;
        if (manager)
            manager->closePort(); // the worker has ended once this returns
        ASSERT_EQ(reported + 1, catcher.take().size()) << c.name << ": reported twice";
        expectFacts(catcher.take().back(), "carol", localEnd, 5, 7, c.ending, c.name);
        ++reported;
    }
}

// A connection the peer refuses never relays: it is reported as refused, and
// the next one, left unanswered until the stream goes, with the stop's ending.
TEST_F(ListenRecordTest, RefusedAndUnansweredRequestsAreReportedWithoutBytes) {
    TestClient refused;
    accept(refused);
    std::string refusedEnd = localEndOf(refused.get());
    manager->notifyTcpConnectReply(port, REPCODE_NG);
    ASSERT_TRUE(catcher.waitFor(1));
    expectFacts(catcher.take()[0], "carol", refusedEnd, 0, 0, ENDING_REFUSED, "refused");

    TestClient unanswered;
    accept(unanswered);
    std::string unansweredEnd = localEndOf(unanswered.get());
    ASSERT_TRUE(unanswered.sendAll(Bytes{'x'})); // waits in the socket, never relayed
    manager->setStopEnding(ENDING_LINK);
    manager->closePort();
    ASSERT_EQ(2u, catcher.take().size());
    expectFacts(catcher.take()[1], "carol", unansweredEnd, 0, 0, ENDING_LINK, "unanswered");
}

// The connecting role (Server mode): the local service relayed to the peer.
class ConnectRecordTest : public ::testing::Test {
  public: // the cases of the tables reach in
    void SetUp() override {
        ASSERT_TRUE(catcher.ready());
        settings.setAppMode(APPMODE_SERVER);
        servicePort = bindLoopbackPort(service.get());
        ASSERT_EQ(0, listen(service.get(), 4));
        managerPort = freePort();
        manager.reset(new HB_TCPMANAGER(managerPort));
        manager->setContact("dave");
    }
    HB_SOCKETTCP& socket() { return *manager->getTcpSocket(); }
    // The peer's connect request reaches the service, and bytes go both ways:
    // 4 from the peer, 6 from the service.
    ScopedSocket connectAndRelay() {
        EXPECT_EQ(1, manager->notifyTcpConnectRequest(servicePort, "localhost"));
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(service.get(), &readable);
        timeval wait = {5, 0};
        EXPECT_EQ(1, select(0, &readable, nullptr, nullptr, &wait));
        ScopedSocket local(::accept(service.get(), nullptr, nullptr));
        EXPECT_TRUE(deliver(socket(), dataPacket(servicePort, Bytes{'p', 'i', 'n', 'g'})));
        char got[4];
        EXPECT_EQ(4, recv(local.get(), got, 4, MSG_WAITALL));
        EXPECT_EQ(6, send(local.get(), "pong!!", 6, 0));
        EXPECT_EQ(Bytes({'p', 'o', 'n', 'g', '!', '!'}),
                  packetPayload(takePacket(socket().outQueue)));
        return local;
    }

    CPropaty settings;
    ReportCatcher catcher;
    ScopedSocket service{::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    int servicePort = 0;
    int managerPort = 0;
    std::unique_ptr<HB_TCPMANAGER> manager;
};

TEST_F(ConnectRecordTest, EachEndingIsReportedOnceWithTheConnectionsFacts) {
    struct Case {
        const char* name;
        std::function<void(ConnectRecordTest&)> end;
        int ending;
    } cases[] = {
        {"the peer's disconnect request",
         [](ConnectRecordTest& t) {
             ASSERT_TRUE(deliver(t.socket(), controlPacket(t.servicePort, DISCONNECT_REQUEST)));
         },
         ENDING_PEER},
        {"the peer's disconnect told past a full queue",
         [](ConnectRecordTest& t) { t.manager->notifyTcpDisconnect(t.managerPort); }, ENDING_PEER},
        {"the stream vanished",
         [](ConnectRecordTest& t) {
             t.manager->setStopEnding(ENDING_LINK);
             t.manager->closePort();
         },
         ENDING_LINK},
        {"the gate closed",
         [](ConnectRecordTest& t) {
             t.manager->setStopEnding(ENDING_USER);
             t.manager->closePort();
         },
         ENDING_USER},
        // The peer asks for a new connection only once its previous one ended.
        {"the peer's next connect request",
         [](ConnectRecordTest& t) {
             ASSERT_EQ(1, t.manager->notifyTcpConnectRequest(t.servicePort, "localhost"));
         },
         ENDING_PEER},
    };
    const std::string localEnd = "localhost:" + std::to_string(servicePort);
    size_t reported = 0;
    for (const Case& c : cases) {
        ScopedSocket local = connectAndRelay();
        c.end(*this);
        ASSERT_TRUE(catcher.waitFor(reported + 1)) << c.name;
        // A connection the last case opened is ended by this stop, and
        // reported as its own.
        size_t extra = manager->isTcpConnected();
        manager->closePort();
        ASSERT_EQ(reported + 1 + extra, catcher.take().size()) << c.name << ": reported twice";
        expectFacts(catcher.take()[reported], "dave", localEnd, 6, 4, c.ending, c.name);
        reported += 1 + extra;
    }
}

} // namespace
