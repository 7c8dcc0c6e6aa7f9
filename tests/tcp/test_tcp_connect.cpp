// The connecting role: Server mode, where each connect request of the peer
// makes the worker connect to a local service, here a local echo service.
#include "tcp/HB_TCPMANAGER.h"

#include "settings/CPropaty.h"
#include "tests/support/diag_capture.h"
#include "tests/tcp/tcp_test_support.h"
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs HB_TCPMANAGER in Server mode, where the worker socket exists only after a connect request.
// Members are built in order (settings, capture, echo, manager) and destroyed in reverse, so the
// manager stops before the echo service.
class ConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.setAppMode(APPMODE_SERVER);
        // A held port nobody listens on, so no other process can take the number while the manager
        // uses it.
        managerPort = freePort();
        manager.reset(new HB_TCPMANAGER(managerPort));
        ASSERT_EQ(TCPMODE_SERVER, manager->getTcpMode());
        manager->openPort();
        EXPECT_EQ(nullptr, manager->getTcpSocket()) << "Server mode listens on nothing";
    }
    void TearDown() override {
        // The manager is stopped first so the diagnostics of its shutdown are in the capture when
        // it is checked.
        manager.reset();
        EXPECT_FALSE(capture.contains("closesocket Error")) << "a socket was closed twice";
    }
    HB_SOCKETTCP& socket() { return *manager->getTcpSocket(); }
    void expectDisconnectRequest() {
        // An empty packet after a timeout reads as kind and code 999, so the expectations fail
        // rather than pass.
        Bytes packet = takePacket(socket().outQueue);
        EXPECT_EQ(KIND_CONNECTION, packetKind(packet));
        EXPECT_EQ(DISCONNECT_REQUEST, packetCode(packet));
    }

    CPropaty settings;
    DiagCapture capture;
    EchoService echo;
    int managerPort = 0;
    std::unique_ptr<HB_TCPMANAGER> manager;
};

TEST_F(ConnectTest, MegabytesTravelByteExactThroughTheLocalService) {
    ASSERT_EQ(1, manager->notifyTcpConnectRequest(echo.port(), "localhost"));
    EXPECT_EQ(1, manager->isTcpConnected());
    EXPECT_EQ(1, socket().isThreadRunning());

    // 3 MiB sent in chunks of 10240 bytes: 307 full chunks and a last one of 2048.
    const size_t total = 3 * 1024 * 1024;
    const Bytes sent = patternBytes(total, 3);
    Bytes received;
    size_t offset = 0;
    DWORD start = GetTickCount();
    while (received.size() < total && GetTickCount() - start < 60000) {
        // A chunk is put only when inQueue has room, and outQueue is drained every turn with a 5
        // ms take, so neither queue can stall the other; the whole transfer is bounded to 60 s.
        if (offset < total && socket().inQueue.isNotFull()) {
            size_t n = std::min<size_t>(10240, total - offset);
            Bytes chunk(sent.begin() + static_cast<long>(offset),
                        sent.begin() + static_cast<long>(offset + n));
            ASSERT_TRUE(putPacket(socket().inQueue, dataPacket(echo.port(), chunk)));
            offset += n;
        }
        Bytes packet = takePacket(socket().outQueue, 5);
        if (packet.empty())
            continue;
        ASSERT_EQ(KIND_DATA, packetKind(packet));
        // Replies carry the service's port, the same port field the data was sent with.
        ASSERT_EQ(static_cast<unsigned>(echo.port()), packetPort(packet));
        Bytes payload = packetPayload(packet);
        received.insert(received.end(), payload.begin(), payload.end());
    }
    ASSERT_EQ(total, received.size());
    EXPECT_TRUE(sent == received);
}

TEST_F(ConnectTest, PeerDisconnectEndsTheConnectionAndIsAnswered) {
    ASSERT_EQ(1, manager->notifyTcpConnectRequest(echo.port(), "127.0.0.1"));
    ASSERT_TRUE(waitUntil([&] { return echo.open() == 1; }));
    // The peer asks to disconnect; the worker answers with its own DISCONNECT_REQUEST, then closes
    // the service's connection and stops.
    ASSERT_TRUE(putPacket(socket().inQueue, controlPacket(echo.port(), DISCONNECT_REQUEST)));
    expectDisconnectRequest();
    EXPECT_TRUE(waitUntil([&] { return echo.open() == 0; }))
        << "the service still has the connection";
    EXPECT_TRUE(waitUntil([&] { return socket().isThreadRunning() == 0; }));
    EXPECT_EQ(CONN_IDLE, manager->getConnState());
}

TEST_F(ConnectTest, ServiceClosingQueuesADisconnectRequest) {
    // This service closes each connection on accept, so the worker sees the close on its own and
    // must queue the disconnect request.
    EchoService closer(true);
    ASSERT_EQ(1, manager->notifyTcpConnectRequest(closer.port(), "localhost"));
    expectDisconnectRequest();
    EXPECT_TRUE(waitUntil([&] { return manager->getConnState() == CONN_IDLE; }));
    EXPECT_TRUE(capture.contains("Client Thread:end :port:"));
}

TEST_F(ConnectTest, RefusedConnectReportsItsSocketError) {
    struct Case {
        int port;
        const char* host;
        int error;
    } cases[] = {
        {freePort(), "localhost", WSAECONNREFUSED},
        {freePort(), "127.0.0.1", WSAECONNREFUSED},
        {70000, "localhost", WSAEADDRNOTAVAIL}, // not a port number: nothing is attempted
    };
    for (const Case& c : cases) {
        capture.clear();
        // The last error is cleared so the check sees only what this request left behind.
        WSASetLastError(0);
        ASSERT_EQ(0, manager->notifyTcpConnectRequest(c.port, c.host));
        EXPECT_EQ(c.error, WSAGetLastError()) << c.port;
        EXPECT_TRUE(capture.contains("connect Error : " + std::to_string(c.error) + "\n"));
        EXPECT_EQ(0, socket().isThreadRunning());
        EXPECT_EQ(CONN_IDLE, manager->getConnState());
    }
}

TEST_F(ConnectTest, NewRequestStopsThePreviousWorkerFirst) {
    ASSERT_EQ(1, manager->notifyTcpConnectRequest(echo.port(), "localhost"));
    ASSERT_TRUE(waitUntil([&] { return echo.open() == 1; }));
    // The second request on the same port must end the first connection before making the new one,
    // so the service never holds two at once.
    ASSERT_EQ(1, manager->notifyTcpConnectRequest(echo.port(), "localhost"));
    // The first connection is gone by the time the second is made.
    EXPECT_TRUE(waitUntil([&] { return echo.accepted() == 2 && echo.open() == 1; }));
    ASSERT_TRUE(putPacket(socket().inQueue, dataPacket(echo.port(), Bytes{'a', 'b'})));
    Bytes packet = takePacket(socket().outQueue);
    EXPECT_EQ((Bytes{'a', 'b'}), packetPayload(packet));
}

TEST_F(ConnectTest, AThousandConnectAndDisconnectCyclesLeakNothing) {
    auto cycle = [&](int i) {
        ASSERT_EQ(1, manager->notifyTcpConnectRequest(echo.port(), "127.0.0.1")) << i;
        if (i % 2 == 0)
            manager->notifyTcpDisconnect(managerPort); // the peer's disconnect, inQueue full
        // odd cycles end through the next request
    };
    // Warm-up cycles come before the baseline so handles created once on first use are already
    // counted in before.
    for (int i = 0; i < 20; ++i)
        cycle(i);
    unsigned long before = processHandleCount();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 1000; ++i)
        cycle(i);
    // The last cycle (i = 999, odd) is still connected and is ended here.
    manager->notifyTcpDisconnect(managerPort);
    EXPECT_TRUE(waitUntil([&] { return echo.open() == 0; }));
    EXPECT_LE(processHandleCount(), before + 5);
    // 20 warm-up plus 1000 counted cycles, one accepted connection each.
    EXPECT_EQ(1020, echo.accepted());
    EXPECT_FALSE(capture.contains("スレッドが2000ms以内に終了しません"));
}

} // namespace

TEST(TcpManager, DataLinksAreRefusedAndClosingWithoutSocketIsHarmless) {
    CPropaty settings;
    settings.setAppMode(5); // anything but 1 is Server mode
    HB_TCPMANAGER manager(1234);
    EXPECT_EQ(TCPMODE_SERVER, manager.getTcpMode());
    EXPECT_EQ(4321, manager.openDataPort(4321));
    EXPECT_EQ(0, manager.notifyDataLinkConnectRequest(80, "localhost"));
    // Without a connect request no worker socket exists, so both calls must leave the manager as
    // it is.
    manager.notifyTcpConnectReply(1234, REPCODE_OK); // no socket: nothing happens
    manager.notifyTcpDisconnect(1234);
    manager.closePort();
    EXPECT_EQ(nullptr, manager.getTcpSocket());
    EXPECT_EQ(0, manager.isAccepting());
    EXPECT_EQ(0, manager.isTcpConnected());
}
