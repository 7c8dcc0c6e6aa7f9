// The connections of a stream that carries several at once: the limit and the
// backlog, each connection's credit (a stalled one holds back only itself),
// the grants back to the peer, and endings that are each connection's own.
// Real workers on real loopback sockets; the packets that would go to the peer
// are taken straight from the set.
#include "tests/support/report_catcher.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/ConnectionSet.h"
#include "tunnel/WidePacker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tunneltest;

namespace {

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (done())
            return true;
        Sleep(5);
    }
    return done();
}

struct Taken {
    PacketHeader header;
    std::vector<unsigned char> bytes;
};

// What the set would write to the peer now, packet by packet.
std::vector<Taken> takeAll(ConnectionSet& set, WidePacker& packer) {
    std::vector<Taken> taken;
    while (size_t length = set.takeNext(packer, PACKET_WIDE_MAX)) {
        Taken t;
        t.bytes.assign(packer.packet(), packer.packet() + length);
        t.header = PacketHeader::read(t.bytes.data());
        taken.push_back(t);
    }
    return taken;
}

std::vector<unsigned char> peerPacket(int kind, int code, int id, const std::string& payload = "") {
    std::vector<unsigned char> bytes(PACKET_HEADER_SIZE + payload.size());
    PacketHeader header;
    header.kind = static_cast<uint16_t>(kind);
    header.code = static_cast<uint16_t>(code);
    header.port = static_cast<uint16_t>(id);
    header.dataSize = static_cast<uint16_t>(payload.size());
    header.write(bytes.data());
    std::copy(payload.begin(), payload.end(), bytes.begin() + PACKET_HEADER_SIZE);
    return bytes;
}

ConnectionSet::Delivery deliver(ConnectionSet& set, const std::vector<unsigned char>& bytes) {
    return set.deliver(PacketHeader::read(bytes.data()), bytes.data(), bytes.size());
}

// A Client-side set on a free port with its clients connected and accepted,
// each asking the peer for its connection (the requests taken).
class ClientSet : public ::testing::Test {
  protected:
    ReportCatcher reports;
    WidePacker packer;
    std::unique_ptr<ConnectionSet> set;
    std::vector<ScopedSocket> clients;
    std::vector<int> ids; // in the order of the requests

    void open(int limit, int clientCount) {
        ASSERT_TRUE(reports.ready());
        set = std::make_unique<ConnectionSet>(limit, "bob");
        int port = freePort();
        ASSERT_TRUE(set->listen(port));
        for (int i = 0; i < clientCount; ++i) {
            clients.push_back(connectTo(port));
            ASSERT_TRUE(clients.back().valid());
        }
    }

    // Accepts and collects connect requests until count are known, as the
    // stream's ticks do.
    void awaitRequests(size_t count) {
        ASSERT_TRUE(waitUntil([&] {
            set->reap();
            set->acceptWaiting();
            for (const Taken& t : takeAll(*set, packer))
                if (t.header.kind == KIND_CONNECTION && t.header.code == CONNECT_REQUEST)
                    ids.push_back(t.header.port);
            return ids.size() >= count;
        }));
    }

    void acceptAll(size_t count) {
        awaitRequests(count);
        for (int id : ids)
            set->connectReply(id, REPCODE_OK);
    }

    // Payload bytes of each connection among the packets taken.
    static std::map<int, size_t> payloadById(const std::vector<Taken>& taken) {
        std::map<int, size_t> bytes;
        for (const Taken& t : taken)
            if (t.header.kind == KIND_DATA || t.header.kind == KIND_WIDE_DATA)
                bytes[t.header.port] += t.header.payloadSize();
        return bytes;
    }
};

TEST_F(ClientSet, TakesClientsUpToItsLimitAndTheNextOnceOneHasEnded) {
    open(2, 3);
    awaitRequests(2);
    EXPECT_EQ(set->size(), 2u) << "the third client waits in the backlog";
    EXPECT_NE(ids[0], ids[1]) << "each connection has a name of its own";
    // The peer refuses the first: only that one ends, with its own row.
    set->connectReply(ids[0], REPCODE_NG);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.take()[0].ending, ENDING_REFUSED);
    awaitRequests(3);
    EXPECT_EQ(set->size(), 2u);
    EXPECT_NE(ids[2], ids[1]);
    EXPECT_EQ(reports.take().size(), 1u) << "the second connection is still up";
}

TEST_F(ClientSet, AConnectionWithoutCreditHoldsBackOnlyItself) {
    open(8, 2);
    acceptAll(2);
    std::string bulk(3 * CONNECTION_WINDOW, 'x');
    ASSERT_TRUE(sendAll(clients[0], bulk));
    ASSERT_TRUE(sendAll(clients[1], bulk));
    std::map<int, size_t> sent;
    auto collect = [&] {
        for (const auto& entry : payloadById(takeAll(*set, packer)))
            sent[entry.first] += entry.second;
    };
    // Both send up to their window and stop there: no grant came back.
    ASSERT_TRUE(waitUntil([&] {
        collect();
        return sent[ids[0]] + PACKET_WIDE_DATA_MAX > CONNECTION_WINDOW &&
               sent[ids[1]] + PACKET_WIDE_DATA_MAX > CONNECTION_WINDOW;
    }));
    EXPECT_LE(sent[ids[0]], CONNECTION_WINDOW);
    EXPECT_LE(sent[ids[1]], CONNECTION_WINDOW);
    // The peer's local end takes what the second connection sent, and the peer
    // grants it: that one goes on, the first does not.
    size_t firstBefore = sent[ids[0]];
    size_t secondBefore = sent[ids[1]];
    set->addCredit(ids[1], static_cast<uint32_t>(secondBefore));
    ASSERT_TRUE(waitUntil([&] {
        collect();
        return sent[ids[1]] + PACKET_WIDE_DATA_MAX > 2 * secondBefore;
    }));
    EXPECT_EQ(sent[ids[0]], firstBefore);
}

TEST_F(ClientSet, DataTakenByTheLocalEndIsGrantedBackAndMoreThanGrantedBreaksTheRules) {
    open(8, 1);
    acceptAll(1);
    int id = ids[0];
    std::string piece(30000, 'y');
    size_t delivered = 0;
    while (delivered < CONNECTION_WINDOW) {
        ASSERT_EQ(deliver(*set, peerPacket(KIND_DATA, 0, id, piece)), ConnectionSet::DELIVERED);
        delivered += piece.size();
        if (delivered + piece.size() > CONNECTION_WINDOW)
            break;
    }
    // The local program reads it all; the set grants what it took, in steps.
    std::string got = receive(clients[0], delivered, 10000, [] {});
    EXPECT_EQ(got.size(), delivered);
    uint32_t granted = 0;
    ASSERT_TRUE(waitUntil([&] {
        for (const Taken& t : takeAll(*set, packer))
            if (t.header.kind == KIND_CREDIT && t.header.port == id)
                granted += ConnectionSet::creditOf(t.bytes.data());
        return granted + CONNECTION_GRANT_STEP > delivered;
    }));
    EXPECT_LE(granted, delivered);
    // A peer that sends past its window and the grants breaks the rules; a
    // connection that is gone takes nothing.
    std::string tooMuch(30000, 'z');
    ConnectionSet::Delivery last = ConnectionSet::DELIVERED;
    for (int i = 0; i < 40 && last == ConnectionSet::DELIVERED; ++i)
        last = deliver(*set, peerPacket(KIND_DATA, 0, id, tooMuch));
    EXPECT_EQ(last, ConnectionSet::OVER_CREDIT);
    EXPECT_EQ(deliver(*set, peerPacket(KIND_DATA, 0, id + 1, "late")), ConnectionSet::UNKNOWN);
}

TEST_F(ClientSet, EachEndIsItsConnectionsOwnAndClosingTheSetEndsTheRestAsTheGatesClose) {
    open(8, 3);
    acceptAll(3);
    ASSERT_TRUE(waitUntil([&] { return set->connectedCount() == 3; }));
    // The peer ends one: only that one goes, with its own row.
    ASSERT_EQ(deliver(*set, peerPacket(KIND_CONNECTION, DISCONNECT_REQUEST, ids[1])),
              ConnectionSet::DELIVERED);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.take()[0].ending, ENDING_PEER);
    ASSERT_TRUE(waitUntil([&] {
        set->reap();
        return set->size() == 2;
    }));
    int current = 0;
    set->forEachCurrent([&](const ConnectionFacts&) { ++current; });
    EXPECT_EQ(current, 2);
    set->closeAll(ENDING_USER);
    ASSERT_TRUE(reports.waitFor(3));
    EXPECT_EQ(reports.take()[1].ending, ENDING_USER);
    EXPECT_EQ(reports.take()[2].ending, ENDING_USER);
    EXPECT_EQ(set->size(), 0u);
}

// The answer to the peer's connect request for id among the packets taken, or null.
const Taken* replyFor(const std::vector<Taken>& taken, int id) {
    for (const Taken& t : taken)
        if (t.header.kind == KIND_CONNECTION && t.header.code == CONNECT_REPLY &&
            t.header.port == id)
            return &t;
    return nullptr;
}

std::string payloadFor(const std::vector<Taken>& taken, int id) {
    std::string bytes;
    for (const Taken& t : taken)
        if ((t.header.kind == KIND_DATA || t.header.kind == KIND_WIDE_DATA) && t.header.port == id)
            bytes.append(t.bytes.begin() + PACKET_HEADER_SIZE, t.bytes.end());
    return bytes;
}

// A service that takes no more connections: its accept queue is full and it
// does not accept, so the system drops the SYNs of a further connect, which
// hangs in retries until room is made.
class HeldService {
  public:
    ScopedSocket listener;
    int port = 0;

    HeldService() {
        listener.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = loopback(0);
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener.get(), 0) != 0)
            return;
        port = boundPort(listener);
        // Whatever the system makes of the backlog: fill it until a connect
        // hangs (that one is given up).
        for (int i = 0; i < 16 && !full; ++i) {
            ScopedSocket filler = startConnect();
            if (writable(filler, 3000))
                queued.push_back(std::move(filler));
            else
                full = true;
        }
    }

    bool isFull() const { return full; }

    // Takes the connections that waited: the next retry of a held connect gets in.
    void makeRoom() {
        for (size_t i = 0; i < queued.size(); ++i)
            taken.push_back(acceptFrom(listener, 5000));
    }

  private:
    bool full = false;
    std::vector<ScopedSocket> queued;
    std::vector<ScopedSocket> taken;

    ScopedSocket startConnect() const {
        ScopedSocket s(socket(AF_INET, SOCK_STREAM, 0));
        u_long nonBlocking = 1;
        ioctlsocket(s.get(), FIONBIO, &nonBlocking);
        sockaddr_in address = loopback(port);
        connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        return s;
    }
};

TEST(ServerSet, AServiceThatDoesNotAnswerHoldsBackOnlyItsOwnConnection) {
    ReportCatcher reports;
    ASSERT_TRUE(reports.ready());
    HeldService held;
    ASSERT_TRUE(held.isFull()) << "the service's accept queue could not be filled";
    ScopedSocket service = listenOn(0);
    ConnectionSet set(8, "alice");
    WidePacker packer;
    std::vector<Taken> taken;
    auto collect = [&] {
        for (const Taken& t : takeAll(set, packer))
            taken.push_back(t);
    };
    int error = 0;
    DWORD before = GetTickCount();
    ASSERT_TRUE(set.connectService(1, "127.0.0.1", held.port, &error));
    ASSERT_TRUE(set.connectService(2, "127.0.0.1", boundPort(service), &error));
    // A connect made here would wait for the system's connect timeout.
    EXPECT_LT(GetTickCount() - before, 10000u);
    // The peer may send before it has its answer.
    ASSERT_EQ(deliver(set, peerPacket(KIND_DATA, 0, 1, "early")), ConnectionSet::DELIVERED);

    ASSERT_TRUE(waitUntil([&] {
        collect();
        return replyFor(taken, 2) != nullptr;
    }));
    EXPECT_EQ(replyFor(taken, 2)->header.repCode, REPCODE_OK);
    ScopedSocket second = acceptFrom(service, 10000);
    ASSERT_TRUE(second.valid());
    ASSERT_EQ(deliver(set, peerPacket(KIND_DATA, 0, 2, "ping")), ConnectionSet::DELIVERED);
    EXPECT_EQ(receive(second, 4, 10000, [] {}), "ping");
    ASSERT_TRUE(sendAll(second, "pong"));
    ASSERT_TRUE(waitUntil([&] {
        collect();
        return payloadFor(taken, 2) == "pong";
    }));
    EXPECT_EQ(replyFor(taken, 1), nullptr) << "the held connect is not answered yet";
    EXPECT_EQ(set.connectedCount(), 1) << "a connection being made is not relaying";
    int current = 0;
    set.forEachCurrent([&](const ConnectionFacts&) { ++current; });
    EXPECT_EQ(current, 1);

    // The service takes connections again: the held one gets in, is
    // answered, and its local end gets what the peer sent early.
    held.makeRoom();
    ScopedSocket first = acceptFrom(held.listener, 60000);
    ASSERT_TRUE(first.valid());
    EXPECT_EQ(receive(first, 5, 10000, [] {}), "early");
    ASSERT_TRUE(waitUntil([&] {
        collect();
        return replyFor(taken, 1) != nullptr;
    }));
    EXPECT_EQ(replyFor(taken, 1)->header.repCode, REPCODE_OK);
    EXPECT_EQ(set.connectedCount(), 2);
    EXPECT_TRUE(reports.take().empty()) << "nothing has ended";
}

TEST(ServerSet, ClosingTheSetEndsAConnectStillWaitingAtOnceAsTheGateCloses) {
    ReportCatcher reports;
    ASSERT_TRUE(reports.ready());
    HeldService held;
    ASSERT_TRUE(held.isFull());
    ConnectionSet set(8, "alice");
    int error = 0;
    ASSERT_TRUE(set.connectService(1, "127.0.0.1", held.port, &error));
    Sleep(300); // likely inside its connect by now; a stop before it ends as promptly
    DWORD before = GetTickCount();
    set.closeAll(ENDING_USER);
    EXPECT_LT(GetTickCount() - before, 10000u) << "the stop waited for the connect";
    EXPECT_EQ(set.size(), 0u);
    ASSERT_TRUE(reports.waitFor(1));
    EXPECT_EQ(reports.take()[0].ending, ENDING_USER);
    EXPECT_EQ(std::string(reports.take()[0].localEnd), "127.0.0.1:" + std::to_string(held.port));
}

// A name in use and a full set are refused at once; a service that refuses is
// answered once the worker knows, and its connection then frees its place.
TEST(ServerSet, RefusalsAreAnsweredWithTheirErrorAndEachLeavesARefusedRow) {
    ReportCatcher reports;
    ASSERT_TRUE(reports.ready());
    ConnectionSet set(2, "alice");
    WidePacker packer;
    ScopedSocket service = listenOn(0);
    int servicePort = boundPort(service);
    int refusingPort = freePort();
    int error = 0;
    ASSERT_TRUE(set.connectService(7, "127.0.0.1", servicePort, &error));
    EXPECT_FALSE(set.connectService(7, "127.0.0.1", servicePort, &error)) << "a name in use";
    EXPECT_EQ(error, WSAEADDRINUSE);
    ASSERT_TRUE(set.connectService(8, "127.0.0.1", refusingPort, &error));
    EXPECT_FALSE(set.connectService(9, "127.0.0.1", servicePort, &error)) << "the limit reached";
    EXPECT_EQ(error, WSAECONNREFUSED);

    std::vector<Taken> taken;
    ASSERT_TRUE(waitUntil([&] {
        for (const Taken& t : takeAll(set, packer))
            taken.push_back(t);
        return replyFor(taken, 7) && replyFor(taken, 8);
    }));
    EXPECT_EQ(replyFor(taken, 7)->header.repCode, REPCODE_OK);
    EXPECT_EQ(replyFor(taken, 8)->header.repCode, REPCODE_NG);
    EXPECT_EQ(replyFor(taken, 8)->header.errorCode, WSAECONNREFUSED);
    ASSERT_TRUE(waitUntil([&] {
        set.reap();
        return set.size() == 1;
    }));
    EXPECT_TRUE(set.connectService(9, "127.0.0.1", servicePort, &error));

    ASSERT_TRUE(reports.waitFor(3));
    std::vector<std::string> refused;
    for (const ConnectionFacts& facts : reports.take()) {
        EXPECT_EQ(facts.ending, ENDING_REFUSED);
        refused.push_back(facts.localEnd);
    }
    EXPECT_EQ(
        std::count(refused.begin(), refused.end(), "127.0.0.1:" + std::to_string(refusingPort)), 1);
}

} // namespace
