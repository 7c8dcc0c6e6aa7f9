// A local end that takes its bytes slowly, or stops taking them for a while, is
// waited for: nothing the peer sent is dropped and the connection stays. Only
// one that takes nothing at all for the stall limit is given up. The service
// here sits behind the connecting role (Server mode), where a slow service
// meets the tunnel's full rate.
#include "tcp/HB_TCPMANAGER.h"

#include "settings/CPropaty.h"
#include "tests/support/diag_capture.h"
#include "tests/tcp/tcp_test_support.h"
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <memory>

namespace {

// One connection of a local service that reads at most bytesPerSecond (0: as
// fast as it can), stops reading for pauseMs once it has read pauseAfter
// bytes, and echoes what it read with blocking writes, so that a worker that
// stopped reading its socket while it waits to write would never see the echo
// and the service would stop reading for good. With reads false it never reads.
class SlowService {
  public:
    SlowService(int bytesPerSecond, size_t pauseAfter, int pauseMs, bool reads = true)
        : rate(bytesPerSecond), pauseAfter(pauseAfter), pauseMs(pauseMs), reads(reads) {
        listening.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        // Small buffers, inherited by the accepted socket: the worker meets a
        // full socket within its first packets, not after megabytes.
        int small = 8192;
        setsockopt(listening.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small),
                   sizeof small);
        number = bindLoopbackPort(listening.get());
        ::listen(listening.get(), 1);
        thread = std::thread([this] { run(); });
    }
    ~SlowService() {
        stop = true;
        thread.join();
    }
    int port() const { return number; }
    // True once the worker closed (or reset) the connection.
    bool closedByWorker() const { return closed; }

  private:
    void run() {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listening.get(), &ready);
        timeval tv = {10, 0};
        if (select(0, &ready, nullptr, nullptr, &tv) != 1)
            return;
        ScopedSocket c(accept(listening.get(), nullptr, nullptr));
        DWORD timeout = 50;
        setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout);
        std::vector<char> buffer(4096);
        size_t total = 0;
        bool paused = false;
        DWORD start = GetTickCount();
        while (!stop) {
            if (!reads) {
                Sleep(20);
                continue;
            }
            if (!paused && pauseMs > 0 && total >= pauseAfter) {
                paused = true;
                Sleep(static_cast<DWORD>(pauseMs));
            }
            int n = recv(c.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
            if (n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAETIMEDOUT)) {
                closed = true;
                return;
            }
            if (n < 0)
                continue;
            for (int sent = 0; sent < n;) {
                int m = send(c.get(), buffer.data() + sent, n - sent, 0);
                if (m <= 0) {
                    closed = true;
                    return;
                }
                sent += m;
            }
            total += static_cast<size_t>(n);
            if (rate > 0) {
                DWORD due = static_cast<DWORD>(total * 1000 / static_cast<size_t>(rate));
                DWORD elapsed = GetTickCount() - start;
                if (due > elapsed)
                    Sleep(due - elapsed);
            }
        }
    }

    int rate;
    size_t pauseAfter;
    int pauseMs;
    bool reads;
    ScopedSocket listening;
    int number = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    std::thread thread;
};

class SlowLocalEndTest : public ::testing::Test {
  protected:
    void SetUp() override { settings.setAppMode(APPMODE_SERVER); }
    void TearDown() override {
        if (manager)
            manager->closePort();
        EXPECT_FALSE(capture.contains("closesocket Error")) << "a socket was closed twice";
    }
    HB_SOCKETTCP& socket() { return *manager->getTcpSocket(); }
    void connectTo(int servicePort) {
        manager.reset(new HB_TCPMANAGER(freePort()));
        ASSERT_EQ(1, manager->notifyTcpConnectRequest(servicePort, "127.0.0.1"));
    }

    CPropaty settings;
    DiagCapture capture;
    std::unique_ptr<HB_TCPMANAGER> manager;
};

TEST_F(SlowLocalEndTest, ASlowOrPausingServiceGetsEveryByteAndTheConnectionStays) {
    struct Case {
        const char* what;
        int bytesPerSecond;
        size_t pauseAfter;
        int pauseMs;
    } cases[] = {
        {"reads 300 KB/s", 300 * 1024, 0, 0},
        // Longer than any single write used to be allowed to wait.
        {"stops reading for 4 s", 0, 64 * 1024, 4000},
    };
    const size_t total = 1536 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture.clear();
        SlowService service(c.bytesPerSecond, c.pauseAfter, c.pauseMs);
        connectTo(service.port());
        const Bytes sent = patternBytes(total, 7);
        Bytes echoed;
        size_t offset = 0;
        DWORD start = GetTickCount();
        while (echoed.size() < total && GetTickCount() - start < 30000) {
            if (offset < total && socket().inQueue.isNotFull()) {
                size_t n = std::min<size_t>(PACKET_DATA_MAX, total - offset);
                Bytes chunk(sent.begin() + static_cast<long>(offset),
                            sent.begin() + static_cast<long>(offset + n));
                Bytes packet = dataPacket(service.port(), chunk);
                ASSERT_EQ(1,
                          socket().inQueue.enque(packet.data(), static_cast<int>(packet.size())));
                socket().wakeWorker();
                offset += n;
            }
            Bytes packet = takePacket(socket().outQueue, 5);
            if (packet.empty())
                continue;
            ASSERT_EQ(KIND_DATA, packetKind(packet)) << capture.text();
            Bytes payload = packetPayload(packet);
            echoed.insert(echoed.end(), payload.begin(), payload.end());
        }
        ASSERT_EQ(total, echoed.size());
        EXPECT_TRUE(echoed == sent);
        EXPECT_EQ(1, manager->isTcpConnected());
        EXPECT_FALSE(service.closedByWorker());
        EXPECT_FALSE(capture.contains("Send Fatal Error"));
        EXPECT_FALSE(capture.contains("Thread:send Error"));
        manager->closePort();
    }
}

// A service that takes nothing is given up once the limit has passed without a
// byte taken, with the reason, and the peer is told.
TEST_F(SlowLocalEndTest, AServiceThatNeverReadsIsEndedAfterTheStallLimit) {
    SlowService service(0, 0, 0, false);
    connectTo(service.port());
    const int limitMs = 1000;
    socket().setSendStallLimit(limitMs);
    const Bytes packet = dataPacket(service.port(), Bytes(PACKET_DATA_MAX, 'z'));
    Bytes answer;
    DWORD start = GetTickCount();
    DWORD lastPut = start;
    while (answer.empty() && GetTickCount() - start < 30000) {
        if (socket().inQueue.isNotFull()) {
            while (socket().inQueue.isNotFull())
                socket().inQueue.enque(packet.data(), static_cast<int>(packet.size()));
            socket().wakeWorker();
            lastPut = GetTickCount();
        }
        answer = takePacket(socket().outQueue, 5);
    }
    DWORD ended = GetTickCount();
    ASSERT_FALSE(answer.empty()) << "the worker kept waiting to write";
    EXPECT_EQ(KIND_CONNECTION, packetKind(answer));
    EXPECT_EQ(DISCONNECT_REQUEST, packetCode(answer));
    // The last packet went in when the worker stopped taking them, that is
    // when the socket took its last byte; the end came a limit later.
    EXPECT_GE(ended - lastPut, static_cast<DWORD>(limitMs) - 100);
    EXPECT_TRUE(capture.contains("Thread:send Error the local end took nothing for "));
    EXPECT_TRUE(capture.contains("Thread:send Error Send WaitCount OVER : 10035\n"));
    EXPECT_TRUE(capture.contains("Thread:Send Fatal Error exit thread port="));
    EXPECT_TRUE(waitUntil([&] { return manager->getConnState() == CONN_IDLE; }));
}

} // namespace
