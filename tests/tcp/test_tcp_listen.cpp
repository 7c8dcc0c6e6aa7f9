// The listening role: a worker that accepts a real local TCP client, a test
// stand-in for the stream on the other side of its queues.
#include "tcp/HB_TCPMANAGER.h"

#include "common/flags.h"
#include "settings/CPropaty.h"
#include "tests/support/diag_capture.h"
#include "tests/support/loopback_port.h"
#include "tests/tcp/tcp_test_support.h"
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>

class SocketTestAccess {
  public:
    static void breakListeningSocket(HB_SOCKETTCP& s) { s.listenSocket.close(); }

    // A sign that the worker has gone round its loop since now: it takes a
    // wake only in a pause, and it pauses only after it has looked at what it
    // waits for (room in the outQueue, the peer's reply). Looking at the event
    // takes a wake that is still pending, so it is given back at once.
    static bool workerTookAWake(HB_SOCKETTCP& s) {
        s.wakeWorker();
        return waitUntil([&] {
            if (WaitForSingleObject(s.wakeEvent.get(), 0) != WAIT_OBJECT_0)
                return true;
            SetEvent(s.wakeEvent.get());
            return false;
        });
    }
};

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class ListenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.setAppMode(APPMODE_CLIENT);
        port = clientPort.port();
        ASSERT_NE(0, port);
        manager.reset(new HB_TCPMANAGER(port));
        ASSERT_EQ(TCPMODE_CLIENT, manager->getTcpMode());
        manager->openPort();
        ASSERT_TRUE(waitUntil([&] { return manager->isAccepting() == 1; }));
    }
    void TearDown() override {
        manager->closePort();
        EXPECT_EQ(nullptr, manager->getTcpSocket());
        EXPECT_FALSE(capture.contains("closesocket Error")) << "a socket was closed twice";
    }
    HB_SOCKETTCP& socket() { return *manager->getTcpSocket(); }

    // A local client connects and the worker asks the peer for a connection.
    void acceptClient(TestClient& client) {
        ASSERT_TRUE(client.connectTo("127.0.0.1", port));
        Bytes request = takePacket(socket().outQueue);
        ASSERT_EQ(KIND_CONNECTION, packetKind(request));
        ASSERT_EQ(CONNECT_REQUEST, packetCode(request));
        ASSERT_EQ(static_cast<unsigned>(port), packetPort(request));
        ASSERT_EQ(40u, request.size());
        EXPECT_EQ(1, manager->isTcpConnected());
    }
    void connectClient(TestClient& client) {
        acceptClient(client);
        manager->notifyTcpConnectReply(port, REPCODE_OK);
    }
    // The bytes the client sends come out of the outQueue as data packets.
    Bytes collectData(size_t size) {
        Bytes got;
        while (got.size() < size) {
            Bytes packet = takePacket(socket().outQueue);
            if (packet.empty() || packetKind(packet) != KIND_DATA)
                break;
            EXPECT_EQ(static_cast<unsigned>(port), packetPort(packet));
            Bytes payload = packetPayload(packet);
            EXPECT_LE(payload.size(), static_cast<size_t>(PACKET_DATA_MAX));
            got.insert(got.end(), payload.begin(), payload.end());
        }
        return got;
    }

    CPropaty settings;
    DiagCapture capture;
    HeldLoopbackPort clientPort; // the manager binds it itself
    int port = 0;
    std::unique_ptr<HB_TCPMANAGER> manager;
};

TEST_F(ListenTest, ConnectOkRelaysBothWaysAndALocalCloseQueuesADisconnect) {
    TestClient client;
    connectClient(client);

    ASSERT_TRUE(client.sendAll(Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ((Bytes{'h', 'e', 'l', 'l', 'o'}), collectData(5));
    ASSERT_TRUE(putPacket(socket().inQueue, dataPacket(port, Bytes{'w', 'o', 'r', 'l', 'd'})));
    Bytes reply;
    ASSERT_TRUE(client.receiveExact(5, &reply));
    EXPECT_EQ((Bytes{'w', 'o', 'r', 'l', 'd'}), reply);

    client.close();
    Bytes disconnect = takePacket(socket().outQueue);
    EXPECT_EQ(KIND_CONNECTION, packetKind(disconnect));
    EXPECT_EQ(DISCONNECT_REQUEST, packetCode(disconnect));
    EXPECT_EQ(static_cast<unsigned>(port), packetPort(disconnect));
    EXPECT_TRUE(waitUntil([&] { return manager->isAccepting() == 1; }));
}

TEST_F(ListenTest, MegabytesTravelByteExactThroughATunnelThatEchoes) {
    TestClient client;
    connectClient(client);
    const size_t total = 3 * 1024 * 1024;
    const Bytes sent = patternBytes(total, 7);
    std::thread writer([&] { client.sendAll(sent); });
    Bytes received;
    bool receivedAll = false;
    std::thread reader([&] { receivedAll = client.receiveExact(total, &received); });

    // The stand-in sends every data packet straight back, so each byte crosses
    // the worker twice: TCP to outQueue, inQueue to TCP.
    size_t echoed = 0;
    DWORD start = GetTickCount();
    while (echoed < total && GetTickCount() - start < 60000) {
        Bytes packet = takePacket(socket().outQueue, 1000);
        if (packet.empty())
            continue;
        ASSERT_EQ(KIND_DATA, packetKind(packet));
        echoed += packetPayload(packet).size();
        ASSERT_TRUE(putPacket(socket().inQueue, packet));
    }
    writer.join();
    reader.join();
    ASSERT_TRUE(receivedAll);
    EXPECT_EQ(total, echoed);
    EXPECT_EQ(std::accumulate(sent.begin(), sent.end(), 0ull),
              std::accumulate(received.begin(), received.end(), 0ull));
    EXPECT_TRUE(sent == received);
}

TEST_F(ListenTest, ConnectNgClosesTheClientAndTheNextIsAccepted) {
    TestClient first;
    acceptClient(first);
    // A reply code other than 1 and 2 changes nothing: still waiting, no relay.
    // Two rounds of the worker after the reply: in the first it may still be
    // on its way to look at the reply, in the second it has acted on it.
    manager->notifyTcpConnectReply(port, 3);
    ASSERT_TRUE(first.sendAll(Bytes{'x'}));
    ASSERT_TRUE(SocketTestAccess::workerTookAWake(socket())) << "the worker stopped waiting";
    ASSERT_TRUE(SocketTestAccess::workerTookAWake(socket())) << "the worker stopped waiting";
    EXPECT_TRUE(takePacket(socket().outQueue, 0).empty()) << "relayed on an unknown reply";
    EXPECT_TRUE(first.staysQuiet(0)) << "the client was closed or served";

    manager->notifyTcpConnectReply(port, REPCODE_NG);
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(capture.contains("Thread:CONNECT_NG detect:port:"));
    TestClient second;
    acceptClient(second);
}

TEST_F(ListenTest, PeerDisconnectClosesTheLocalConnectionAndIsNotAnswered) {
    TestClient first;
    connectClient(first);
    ASSERT_TRUE(putPacket(socket().inQueue, controlPacket(port, DISCONNECT_REQUEST)));
    EXPECT_TRUE(first.waitClosed());
    // Accepting again, the worker is past every point where it could answer.
    ASSERT_TRUE(waitUntil([&] { return manager->isAccepting() == 1; }));
    EXPECT_TRUE(takePacket(socket().outQueue, 0).empty()) << "nothing goes back to the peer";
    TestClient second;
    acceptClient(second);
}

TEST_F(ListenTest, EchoedDisconnectOfThePreviousConnectionCannotCloseTheNext) {
    TestClient first;
    connectClient(first);
    first.close();
    ASSERT_EQ(DISCONNECT_REQUEST, packetCode(takePacket(socket().outQueue)));

    TestClient second;
    acceptClient(second);
    // The peer answers our disconnect with its own, then accepts the new
    // connection: both reach the queue before the reply takes effect.
    ASSERT_TRUE(putPacket(socket().inQueue, controlPacket(port, DISCONNECT_REQUEST)));
    manager->notifyTcpConnectReply(port, REPCODE_OK);
    ASSERT_TRUE(putPacket(socket().inQueue, dataPacket(port, Bytes{'o', 'k'})));
    Bytes got;
    ASSERT_TRUE(second.receiveExact(2, &got));
    EXPECT_EQ((Bytes{'o', 'k'}), got);
    ASSERT_TRUE(second.sendAll(Bytes{'!'}));
    EXPECT_EQ(Bytes{'!'}, collectData(1));
}

TEST_F(ListenTest, ALocalClientThatStopsReadingEndsTheConnection) {
    // A client with a small receive buffer that never reads: sooner or later
    // the worker's writes can no longer complete, and once the client has
    // taken nothing for the limit the connection ends.
    socket().setSendStallLimit(1000);
    ScopedSocket stuck(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    int small = 4096;
    setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
               sizeof small);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    ASSERT_EQ(0, connect(stuck.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(CONNECT_REQUEST, packetCode(takePacket(socket().outQueue)));
    manager->notifyTcpConnectReply(port, REPCODE_OK);

    const Bytes packet = dataPacket(port, Bytes(10240, 'z'));
    Bytes answer;
    DWORD start = GetTickCount();
    while (answer.empty() && GetTickCount() - start < 60000) {
        if (socket().inQueue.isNotFull())
            socket().inQueue.enque(packet.data(), static_cast<int>(packet.size()));
        answer = takePacket(socket().outQueue, 5);
    }
    stuck.reset();
    ASSERT_FALSE(answer.empty()) << "the worker kept waiting to write";
    EXPECT_EQ(KIND_CONNECTION, packetKind(answer));
    EXPECT_EQ(DISCONNECT_REQUEST, packetCode(answer));
    EXPECT_TRUE(capture.contains("Thread:send Error the local end took nothing for "));
    EXPECT_TRUE(capture.contains("Thread:send Error Send WaitCount OVER : 10035\n"));
    EXPECT_TRUE(
        capture.contains("Thread:Send Error! port=" + std::to_string(port) + ", len=10240\n"));
    EXPECT_TRUE(waitUntil([&] { return manager->isAccepting() == 1; }));
}

TEST_F(ListenTest, FullOutQueueStopsReadingTcpAndLosesNothing) {
    TestClient client;
    connectClient(client);
    const size_t total = 1024 * 1024;
    const Bytes sent = patternBytes(total, 11);
    std::thread writer([&] { client.sendAll(sent); });
    // The stream is slow: the queue fills and the worker stops reading. The
    // queue holds less than the megabyte, so while it is full bytes wait in
    // TCP, and the worker's line says that a pass found it full and left them
    // there.
    ASSERT_TRUE(waitUntil([&] { return socket().outQueue.freeEntries() == 0; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return capture.contains("A2ASEND QUE FULL"); }));
    Bytes got = collectData(total);
    writer.join();
    EXPECT_TRUE(got == sent);
    EXPECT_FALSE(capture.contains("ENQUE ENTRY_OVER"));
}

// A local program that writes a byte at a time must not fill the queue with
// one-byte packets, each costing the tunnel a whole tick: while a packet waits
// for the stream, the worker reads only on its 20 ms passes and the bytes
// gather in the socket meanwhile. The stream's side here takes a packet every
// 20 ms and wakes the worker, as the tick does; reading on every arrival
// fills the queue within a second.
TEST_F(ListenTest, SmallWritesGatherWhileAPacketWaits) {
    TestClient client;
    connectClient(client);
    BOOL noDelay = TRUE;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
    const Bytes sent = patternBytes(300, 5);
    std::thread writer([&] {
        for (unsigned char byte : sent) {
            client.sendAll(Bytes{byte});
            Sleep(1);
        }
    });
    Bytes got;
    int deepest = 0;
    DWORD start = GetTickCount();
    while (got.size() < sent.size() && GetTickCount() - start < 30000) {
        deepest = std::max(deepest, QUE_ENTRY_MAX - socket().outQueue.freeEntries());
        Bytes packet = takePacket(socket().outQueue, 20);
        socket().wakeWorker();
        if (packet.empty())
            continue;
        ASSERT_EQ(KIND_DATA, packetKind(packet));
        Bytes payload = packetPayload(packet);
        got.insert(got.end(), payload.begin(), payload.end());
        Sleep(20);
    }
    writer.join();
    EXPECT_TRUE(got == sent);
    EXPECT_LT(deepest, QUE_ENTRY_MAX / 2)
        << "the worker read ahead of the stream on every small write";
}

TEST_F(ListenTest, ConnectRequestWaitsForRoomInsteadOfBeingDropped) {
    // The stream has not sent anything for a while: the queue is full when a
    // local program connects.
    for (int i = 0; i < QUE_ENTRY_MAX; ++i)
        ASSERT_TRUE(
            putPacket(socket().outQueue, dataPacket(port, Bytes{static_cast<unsigned char>(i)})));
    TestClient client;
    ASSERT_TRUE(client.connectTo("127.0.0.1", port));
    ASSERT_TRUE(waitUntil([&] { return manager->isTcpConnected() == 1; }));
    // Right after this line the worker tries the full queue; the wake it takes
    // afterwards shows that it has tried and is waiting for room.
    ASSERT_TRUE(waitUntil([&] { return capture.contains("Thread:accept exec"); }));
    ASSERT_TRUE(SocketTestAccess::workerTookAWake(socket()));
    EXPECT_FALSE(capture.contains("connect-RequestをQueしました")) << "the request did not wait";
    for (int i = 0; i < QUE_ENTRY_MAX; ++i)
        ASSERT_EQ(Bytes{static_cast<unsigned char>(i)},
                  packetPayload(takePacket(socket().outQueue)));
    Bytes request = takePacket(socket().outQueue);
    EXPECT_EQ(KIND_CONNECTION, packetKind(request));
    EXPECT_EQ(CONNECT_REQUEST, packetCode(request));
    EXPECT_FALSE(capture.contains("ENQUE ENTRY_OVER"));
}

TEST_F(ListenTest, DataPacketClaimingMoreThanItCarriesIsRefused) {
    TestClient client;
    connectClient(client);
    Bytes liar = dataPacket(port, Bytes(100, 'L'));
    claimDataSize(&liar, 30000); // claims 30000, carries 100
    ASSERT_TRUE(putPacket(socket().inQueue, liar));
    Bytes huge = dataPacket(port, Bytes(QUE_ENTRY_SIZE - 40, 'H'));
    claimDataSize(&huge, 65535); // more than any buffer holds
    ASSERT_TRUE(putPacket(socket().inQueue, huge));
    ASSERT_TRUE(putPacket(socket().inQueue, dataPacket(port, Bytes{'o', 'k'})));
    Bytes got;
    ASSERT_TRUE(client.receiveExact(2, &got));
    EXPECT_EQ((Bytes{'o', 'k'}), got) << "the refused packets reached TCP";
    EXPECT_TRUE(
        capture.contains("DATA_SIZE_OVER port=" + std::to_string(port) + ",len=30000,packet=140"));
    EXPECT_TRUE(capture.contains(",len=65535,"));
}

TEST_F(ListenTest, FailedAcceptIsRetriedWithoutRelayingOnADeadSocket) {
    capture.clear();
    auto failures = [&] { return occurrences(capture.text(), "accept Error: "); };
    DWORD start = GetTickCount();
    SocketTestAccess::breakListeningSocket(socket());
    // Anything a failed attempt queued or relayed is there before the next
    // attempt's line.
    ASSERT_TRUE(waitUntil([&] { return failures() >= 5; }, 30000))
        << "the worker gave up accepting";
    size_t seen = failures();
    DWORD elapsed = GetTickCount() - start;
    // A 20 ms pause follows each attempt; a loaded machine only spaces them more.
    EXPECT_LE(seen, elapsed / 10 + 2)
        << "no pause between attempts: " << seen << " in " << elapsed << " ms";
    EXPECT_FALSE(capture.contains("start tcp rcv-send"));
    EXPECT_TRUE(takePacket(socket().outQueue, 0).empty()) << "relayed on a failed accept";
    EXPECT_EQ(1, socket().isThreadRunning());
}

TEST_F(ListenTest, StopWhileAcceptingEndsTheWorkerAndQueuesADisconnect) {
    manager->notifyTcpDisconnect(port + 1); // another port: nothing happens
    EXPECT_EQ(1, socket().isThreadRunning());
    // The stop waits for the worker, so it runs beside the test: a worker that
    // never looks up from accept fails the test instead of hanging it, and a
    // client then lets it go.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        manager->notifyTcpDisconnect(port);
        stopped = true;
    });
    bool sawStop = waitUntil([&] { return stopped.load(); }, 30000);
    TestClient release;
    if (!sawStop)
        release.connectTo("127.0.0.1", port);
    stopper.join();
    ASSERT_TRUE(sawStop) << "the worker waiting for a client did not see the stop";
    EXPECT_EQ(0, socket().isThreadRunning());
    EXPECT_EQ(CONN_IDLE, socket().getConnState());
    EXPECT_EQ(DISCONNECT_REQUEST, packetCode(takePacket(socket().outQueue, 100)));
    EXPECT_TRUE(capture.contains("スレッド終了を検知しました\n"));
    TestClient client;
    EXPECT_FALSE(client.connectTo("127.0.0.1", port)) << "the port still listens";
}

TEST_F(ListenTest, ThePeerNeverAnsweringKeepsTheWorkerWaitingUntilStopped) {
    TestClient client;
    acceptClient(client);
    capture.clear();
    // The worker writes this line each time it finds no answer yet.
    EXPECT_TRUE(waitUntil([&] { return occurrences(capture.text(), "WaitConnectPeer") >= 5; }));
    EXPECT_TRUE(client.staysQuiet(0)) << "the client is kept, unserved";
    manager->closePort();
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(ListenTest, ManyLocalConnectionsLeakNoHandles) {
    auto cycle = [&](int i) {
        TestClient client;
        acceptClient(client);
        manager->notifyTcpConnectReply(port, i % 2 ? REPCODE_OK : REPCODE_NG);
        if (i % 2) {
            client.close();
            EXPECT_EQ(DISCONNECT_REQUEST, packetCode(takePacket(socket().outQueue)));
        } else {
            EXPECT_TRUE(client.waitClosed());
        }
        ASSERT_TRUE(waitUntil([&] { return manager->isAccepting() == 1; }));
    };
    for (int i = 0; i < 10; ++i)
        cycle(i);
    unsigned long before = processHandleCount();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 100; ++i)
        cycle(i);
    EXPECT_LE(processHandleCount(), before + 5);
}

// Gives the process-wide flag back however the test ends.
class LocalOnlyRestorer {
  public:
    LocalOnlyRestorer() : saved(localOnly) {}
    ~LocalOnlyRestorer() { localOnly = saved; }
    LocalOnlyRestorer(const LocalOnlyRestorer&) = delete;
    LocalOnlyRestorer& operator=(const LocalOnlyRestorer&) = delete;

  private:
    int saved;
};

} // namespace

// Binding: while localOnly is set only 127.0.0.1 reaches the Client port;
// without it every interface does. Another loopback address, 127.0.0.2, stands
// in for a second interface.
TEST(ListenBinding, LocalOnlyDecidesTheInterfaces) {
    DiagCapture capture;
    LocalOnlyRestorer restorer;
    struct Case {
        int localOnly;
        bool autoPort;
        bool otherAddressReaches;
    } cases[] = {{1, false, false}, {0, false, true}, {1, true, true}};
    for (const Case& c : cases) {
        localOnly = c.localOnly;
        HB_SOCKETTCP s;
        HeldLoopbackPort held;
        int requested = held.port();
        ASSERT_NE(0, requested);
        ASSERT_EQ(1,
                  c.autoPort ? s.createServerSocketAutoPort(100) : s.createServerSocket(requested));
        int bound = s.getBoundPort();
        if (c.autoPort) {
            EXPECT_NE(0, bound);
            EXPECT_EQ(100, s.getPort());
        } else {
            EXPECT_EQ(requested, bound);
        }
        TestClient local, other;
        EXPECT_TRUE(local.connectTo("127.0.0.1", bound));
        EXPECT_EQ(c.otherAddressReaches, other.connectTo("127.0.0.2", bound))
            << "localOnly " << c.localOnly << " autoPort " << c.autoPort;
    }
}

TEST(ListenBinding, FailedBindReportsAndLeaksNothing) {
    DiagCapture capture;
    ScopedSocket holder(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    BOOL exclusive = TRUE;
    setsockopt(holder.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    int port = bindLoopbackPort(holder.get());
    ASSERT_NE(0, port);
    ASSERT_EQ(0, listen(holder.get(), 1));

    HB_SOCKETTCP s;
    ASSERT_EQ(0, s.createServerSocket(port));
    EXPECT_TRUE(capture.contains("bind Error: "));
    unsigned long before = processHandleCount();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(0, s.createServerSocket(port));
    EXPECT_LE(processHandleCount(), before + 2);
    EXPECT_EQ(0, s.createServerSocket(70000)) << "not a port number";
    s.stopThread(); // never started: only closes and reports
    EXPECT_TRUE(capture.contains("スレッド終了を指示\n"));
    holder.reset();
    EXPECT_FALSE(capture.contains("closesocket Error"));
}
