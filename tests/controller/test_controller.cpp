// The gateway controller with every layer below it, against a fake messenger
// client that plays the peer: the relays to the window side, the reset on
// detach, and whole Client-side and Server-side exchanges with real local TCP.
#include "app/CLumcor.h"
#include "tests/support/diag_capture.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/HB_A2AMODEL.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

using namespace tunneltest;

namespace {

const std::string kApp = "VelmoraOne0000";

class Recorder : public CVelmoraForTcpComListener {
  public:
    Recorder(std::vector<std::string>& log, std::string tag) : log(log), tag(std::move(tag)) {}
    double sent = 0, received = 0;
    void notifyAttachStatusChange() override { log.push_back(tag + "attach"); }
    void notifySkypeModelChange() override { log.push_back(tag + "model"); }
    void notifyStreamChange() override { log.push_back(tag + "stream"); }
    void notifyTransferRate(int index, double s, double r) override {
        if (index != 0)
            log.push_back(tag + "rate of an unnamed application");
        sent += s;
        received += r;
    }

  private:
    std::vector<std::string>& log;
    std::string tag;
};

// The fake client plays the messenger on both ends: it echoes, lists the one
// stream bob:1, records what the gate writes and answers READs with packets
// the test lets the peer "write".
class PeerScript {
  public:
    FakeSkype fake;
    std::vector<std::string> writes; // packet texts the gate wrote
    std::deque<std::string> toRead;  // packet texts waiting for the gate's READ

    PeerScript() {
        fake.setScript([this](const std::string& c) { return answer(c); });
    }
    void peerWrites(const Packet& packet) {
        toRead.push_back(packetHex(packet));
        fake.postLine("APPLICATION " + kApp +
                      " RECEIVED bob:1=" + std::to_string(toRead.back().size() / 2));
    }
    void sendingDone() { fake.postLine("APPLICATION " + kApp + " SENDING"); }

  private:
    std::vector<std::string> answer(const std::string& c) {
        if (c == "SEARCH FRIENDS")
            return {"USERS bob"};
        if (c == "GET USER bob ONLINESTATUS")
            return {"USER bob ONLINESTATUS ONLINE"};
        if (c == "CREATE APPLICATION " + kApp)
            return {c};
        if (c == "GET APPLICATION " + kApp + " CONNECTABLE")
            return {"APPLICATION " + kApp + " CONNECTABLE bob"};
        if (c == "ALTER APPLICATION " + kApp + " CONNECT bob")
            return {c, "APPLICATION " + kApp + " CONNECTING bob",
                    "APPLICATION " + kApp + " STREAMS bob:1"};
        if (c == "ALTER APPLICATION " + kApp + " DISCONNECT bob:1")
            return {c, "APPLICATION " + kApp + " STREAMS"};
        if (c == "ALTER APPLICATION " + kApp + " READ bob:1") {
            if (toRead.empty())
                return {};
            std::string text = toRead.front();
            toRead.pop_front();
            return {c + " " + text};
        }
        std::string text = writeText(c, kApp, "bob:1");
        if (text.empty())
            return {};
        writes.push_back(text);
        // Still sending: the empty list comes when the test says so.
        return {c, "APPLICATION " + kApp + " SENDING bob:1=" + std::to_string(text.size() / 2)};
    }
};

Packet connectionPacket(unsigned code, unsigned port, uint32_t seq, unsigned repCode = 0) {
    Packet p;
    p.kind = 1;
    p.code = code;
    p.port = port;
    p.seq = seq;
    p.repCode = repCode;
    p.connState1 = 2;
    p.queueFree1 = 30;
    return p;
}

Packet dataPacket(unsigned port, uint32_t seq, const std::string& payload) {
    Packet p;
    p.kind = 3;
    p.port = port;
    p.seq = seq;
    p.payload = payload;
    p.connState1 = 2;
    p.queueFree1 = 30;
    return p;
}

auto pumpALittle = [] { pumpFor(5); };

// After the controller is gone, the next instance() builds fresh singletons.
void expectFreshSingletons() {
    EXPECT_EQ(HB_A2AMODEL::instance()->getApplication(0).getName()[0], '\0');
    EXPECT_EQ(HB_SKYPECOM::instance()->getAttachStatus(), ATTACH_NONE);
    HB_A2AMODEL::destroyInstance();
    HB_SKYPECOM::destroyInstance();
}

TEST(Controller, RelaysInOrderAndResetsBothModelsOnDetach) {
    PeerScript peer;
    CPropaty settings;
    std::vector<std::string> log;
    {
        CLumcor controller;
        Recorder first(log, "1:"), second(log, "2:");
        controller.addListener(&first);
        controller.addListener(&second);
        EXPECT_EQ(controller.getAttachStatus(), ATTACH_NONE);
        controller.start(nullptr);
        ASSERT_TRUE(pumpUntil([&] { return controller.isSelectedUserConnectable() == 1; }, 15000));
        EXPECT_EQ(log[0], "1:attach");
        EXPECT_EQ(log[1], "2:attach");

        peer.fake.postLine("APPLICATION " + kApp + " STREAMS bob:1");
        ASSERT_TRUE(pumpUntil([&] { return controller.isGateOpen() == 1; }, 5000));
        EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
                  (std::vector<std::string>{"1:stream", "2:stream"}));

        // The next send fails: the window hears of it first, then both models reset.
        log.clear();
        peer.fake.setCopyDataResult(0);
        controller.disconnect();
        ASSERT_TRUE(pumpUntil([&] { return !log.empty(); }, 5000));
        EXPECT_EQ(controller.getAttachStatus(), ATTACH_NONE);
        EXPECT_EQ(controller.isGateOpen(), 0);
        EXPECT_EQ(controller.getSelectedUser(), nullptr);
        ASSERT_GE(log.size(), 6u);
        EXPECT_EQ(log[0], "1:attach");
        EXPECT_EQ(log[1], "2:attach");
        EXPECT_EQ(log[2], "1:stream");
        EXPECT_EQ(log[log.size() - 2], "1:model");
        EXPECT_EQ(log.back(), "2:model");
    }
    expectFreshSingletons();
}

// The peer of these exchanges is the script of a classic gate, written packet
// by packet: this gate is kept classic so that the wire is the classic one
// (the announcement of gates of this version has tests of its own).
TEST(ControllerExchange, ClientSideForwardsALocalProgram) {
    PeerScript peer;
    CPropaty settings;
    settings.setClassicOnly(1);
    settings.setAppMode(APPMODE_CLIENT);
    const unsigned port = static_cast<unsigned>(freePort());
    settings.setClientPort(0, static_cast<int>(port));
    std::vector<std::string> log;
    DiagCapture cap;
    {
        CLumcor controller;
        Recorder window(log, "");
        controller.addListener(&window);
        controller.start(nullptr);
        ASSERT_TRUE(pumpUntil([&] { return controller.isSelectedUserConnectable() == 1; }, 15000));
        EXPECT_STREQ(controller.getSelectedUser(), "bob");
        EXPECT_EQ(controller.getSelectedUserStatus(), USER_STATUS_ONLINE);

        peer.fake.clearCommands();
        controller.connect();
        EXPECT_EQ(countPrefixed(peer.fake.commands(), "ALTER APPLICATION " + kApp + " CONNECT bob"),
                  1);
        EXPECT_EQ(countPrefixed(peer.fake.commands(), "ALTER APPLICATION  CONNECT bob"), 4);
        ASSERT_TRUE(pumpUntil(
            [&] { return controller.isGateOpen() == 1 && controller.isAccepting(0) == 1; }, 5000));

        // A local program connects: its connect request goes out as the stream's first packet.
        ScopedSocket client = connectTo(static_cast<int>(port));
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(pumpUntil([&] { return !peer.writes.empty(); }, 5000));
        EXPECT_EQ(peer.writes[0], "2800000002000100" + le16(port) +
                                      "0100010000000000000002001e000000000000000000" +
                                      std::string(16, '0'));

        peer.peerWrites(connectionPacket(2, port, 0, 1)); // the peer connected: release the worker
        ASSERT_TRUE(sendAll(client, "hello"));
        // The worker reads and queues in turn, so its read of a later byte
        // shows that "hello" waits in the queue. Ticks run then must leave it
        // there until the messenger reports its empty SENDING list.
        const std::string read = "Thread:TCP-Recieve port=" + std::to_string(port) + ",len=";
        ASSERT_TRUE(pumpUntil([&] { return cap.contains(read + "5\n"); }, 5000));
        ASSERT_TRUE(sendAll(client, "!"));
        ASSERT_TRUE(pumpUntil([&] { return cap.contains(read + "1\n"); }, 5000));
        for (int tick = 0; tick < 5; ++tick)
            HB_A2AMODEL::instance()->tick20();
        EXPECT_EQ(peer.writes.size(), 1u) << "nothing may be written before the empty SENDING list";
        peer.sendingDone();
        ASSERT_TRUE(pumpUntil([&] { return peer.writes.size() >= 2; }, 5000));
        std::vector<unsigned char> data = decode(peer.writes[1]);
        EXPECT_EQ(field16(data, 10), 3u);
        EXPECT_EQ(field16(data, 28), 1u);
        EXPECT_EQ(payloadOf(data), "hello");

        peer.peerWrites(dataPacket(port, 1, "world"));
        EXPECT_EQ(receive(client, 5, 5000, pumpALittle), "world");
        EXPECT_EQ(controller.isTcpConnected(0), 1);
        EXPECT_EQ(controller.isPeerConnected(0), 1);
        EXPECT_TRUE(pumpUntil([&] { return window.sent >= 5 && window.received >= 5; }, 5000));

        controller.disconnect();
        ASSERT_TRUE(pumpUntil([&] { return controller.isGateOpen() == 0; }, 5000));
        bool closed = false;
        receive(client, 1, 5000, pumpALittle, &closed);
        EXPECT_TRUE(closed) << "the local program's connection ends with the stream";
        EXPECT_EQ(HB_A2AMODEL::instance()->getApplication(0).getState(), APP_CREATED);
        // The book has it as closed here, once, with what went each way.
        ASSERT_TRUE(pumpUntil([&] { return controller.getRecord().size() == 1; }, 5000));
        const ConnectionFacts& facts = controller.getRecord().at(0);
        EXPECT_EQ(facts.ending, ENDING_USER);
        EXPECT_STREQ(facts.contact, "bob");
        EXPECT_EQ(facts.sent, 6u);
        EXPECT_EQ(facts.received, 5u);
    }
    expectFreshSingletons();
}

TEST(ControllerExchange, ServerSideConnectsTheLocalServiceOnRequest) {
    PeerScript peer;
    CPropaty settings;
    settings.setClassicOnly(1);
    ScopedSocket service = listenOn(0);
    ASSERT_TRUE(service.valid());
    settings.setServerPort(0, boundPort(service));
    {
        CLumcor controller;
        controller.start(nullptr);
        ASSERT_TRUE(pumpUntil([&] { return controller.isSelectedUserConnectable() == 1; }, 15000));
        peer.fake.postLine("APPLICATION " + kApp + " STREAMS bob:1"); // the selected contact calls
        ASSERT_TRUE(pumpUntil([&] { return controller.isGateOpen() == 1; }, 5000));
        EXPECT_EQ(controller.isAccepting(0), 0) << "a Server side does not listen";

        peer.peerWrites(connectionPacket(1, 12000, 0));
        ASSERT_TRUE(pumpUntil([&] { return !peer.writes.empty(); }, 5000));
        EXPECT_EQ(peer.writes[0], le16(40) + le16(0) + le16(2) + le16(1) + le16(12000) + le16(1) +
                                      le16(2) + le16(0) + le16(1) + le16(0) + le16(2) + le16(30) +
                                      le16(0) + le16(0) + le32(0) + std::string(16, '0'));
        ScopedSocket local = acceptFrom(service, 5000);
        ASSERT_TRUE(local.valid());

        peer.peerWrites(dataPacket(12000, 1, "ping"));
        EXPECT_EQ(receive(local, 4, 5000, pumpALittle), "ping");
        ASSERT_TRUE(sendAll(local, "pong"));
        peer.sendingDone();
        ASSERT_TRUE(pumpUntil([&] { return peer.writes.size() >= 2; }, 5000));
        EXPECT_EQ(payloadOf(decode(peer.writes[1])), "pong");

        // The peer's program went away: the local service is disconnected and
        // the worker says so in turn.
        peer.peerWrites(connectionPacket(3, 12000, 2));
        bool closed = false;
        receive(local, 1, 5000, pumpALittle, &closed);
        EXPECT_TRUE(closed);
        peer.sendingDone();
        ASSERT_TRUE(pumpUntil([&] { return peer.writes.size() >= 3; }, 5000));
        std::vector<unsigned char> bye = decode(peer.writes[2]);
        EXPECT_EQ(field16(bye, 10), 1u);
        EXPECT_EQ(field16(bye, 12), 3u);

        peer.fake.postLine("APPLICATION " + kApp + " STREAMS");
        ASSERT_TRUE(pumpUntil([&] { return controller.isGateOpen() == 0; }, 5000));
    }
    expectFreshSingletons();
}

} // namespace
