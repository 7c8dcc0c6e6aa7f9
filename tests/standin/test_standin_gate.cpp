// SkypeStandIn.exe seen from its gate and from a linked peer: this program
// plays the gate with real window messages and a peer stand-in over TCP.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <algorithm>

#include "standin/link/Handshake.h"
#include "standin/gate/PacketText.h"
#include "standin/link/StreamFlow.h"
#include "standin/link/Wire.h"
#include "tests/standin/GateRole.h"
#include "tests/standin/StandInProcess.h"
#include "tests/standin/TestPeer.h"

namespace {

// Application name that the gate creates and bob announces back. A stream can only be connected
// after bob lists it in an Apps frame and zoe reports it CONNECTABLE.
const std::string kApp = "App1";

// Builds zoe's configuration text with CRLF line endings: her handle, listening port and attach
// policy, then contacts bob and carol on loopback at the given ports with their secrets.
// StandInAttach passes the other policies; every other caller keeps "allow".
std::string iniFor(unsigned short port, unsigned short bobPort, unsigned short carolPort,
                   const std::string& attach = "allow") {
    return "[SELF]\r\nHANDLE=zoe\r\nPORT=" + std::to_string(port) + "\r\nATTACH=" + attach +
           "\r\n[CONTACTS]\r\nbob=127.0.0.1:" + std::to_string(bobPort) +
           ",bobsecret\r\ncarol=127.0.0.1:" + std::to_string(carolPort) + ",carolsecret\r\n";
}

std::string helloFrom(const std::string& handle) {
    HelloFacts facts;
    facts.dialer = handle;
    facts.acceptor = "zoe";
    facts.sessionId = std::string(kCpaceSessionIdSize, 'n');
    facts.dialerPoint = std::string(kCpacePointSize, 'k');
    return helloPayload(facts);
}

// The stand-in "zoe" with contacts bob and carol, whose own stand-ins are
// played by TestPeer objects dialling in (nothing listens on their ports, so
// zoe's own dials fail and never compete).
class StandInGate : public ::testing::Test {
  protected:
    void SetUp() override {
        const int bobPort = freePort(), carolPort = freePort();
        port = standIn.startOnOwnPort(
            "zoe.ini", [&](unsigned short own) { return iniFor(own, bobPort, carolPort); });
        ASSERT_NE(0, port) << standIn.output();
    }

    void TearDown() override {
        standIn.control("quit");
        EXPECT_EQ(0, standIn.waitExit(10000)) << standIn.output();
        EXPECT_EQ(0, gate.nestedDeliveries()) << "a line reached the gate inside its own send";
    }

    void attach() {
        gate.discover();
        ASSERT_TRUE(gate.waitFor([&] { return !gate.attachCodes().empty(); })) << standIn.output();
        ASSERT_EQ(std::vector<int>{0}, gate.attachCodes());
    }

    // Takes exactly as many lines as are expected and compares them in order. A surplus line is
    // not caught here but by the next expectation, which then sees it first.
    void expectLines(const std::vector<std::string>& expected) {
        EXPECT_EQ(expected, gate.takeLines(expected.size())) << standIn.output();
    }

    // Returns only after the handshake succeeded and the gate saw the contact's ONLINE line. Later
    // expectations therefore start from a gate queue that holds nothing of this link.
    void link(TestPeer& peer, const std::string& handle, const std::string& secret) {
        ASSERT_TRUE(peer.connectTo(port));
        ASSERT_TRUE(peer.handshake(handle, "zoe", secret)) << standIn.output();
        ASSERT_TRUE(gate.waitLine("USER " + handle + " ONLINESTATUS ONLINE")) << standIn.output();
    }

    // Creates the application, links bob and has him announce the same one.
    void linkBobWithApp(TestPeer& bob) {
        attach();
        gate.command("CREATE APPLICATION " + kApp);
        expectLines({"CREATE APPLICATION " + kApp});
        link(bob, "bob", "bobsecret");
        Frame apps;
        ASSERT_TRUE(bob.waitFrame(FrameType::Apps, apps));
        EXPECT_EQ(appsPayload({kApp}), apps.payload);
        ASSERT_TRUE(bob.sendFrame(FrameType::Apps, appsPayload({kApp})));
        // bob's Apps frame is handled asynchronously. Each poll therefore sends a fresh GET and
        // consumes its one reply, until bob shows up as CONNECTABLE.
        ASSERT_TRUE(gate.waitFor([&] {
            gate.command("GET APPLICATION " + kApp + " CONNECTABLE");
            return gate.takeLines(1) ==
                   std::vector<std::string>{"APPLICATION " + kApp + " CONNECTABLE bob"};
        }));
    }

    // Connects stream 2 from zoe's side, then checks that bob receives an Open frame naming the
    // application and id 2.
    void connectBob(TestPeer& bob) {
        gate.command("ALTER APPLICATION " + kApp + " CONNECT bob");
        // zoe > bob, so zoe numbers its streams with even ids.
        expectLines({"ALTER APPLICATION " + kApp + " CONNECT bob",
                     "APPLICATION " + kApp + " CONNECTING bob",
                     "APPLICATION " + kApp + " STREAMS bob:2"});
        Frame open;
        ASSERT_TRUE(bob.waitFrame(FrameType::Open, open));
        EXPECT_EQ(openPayload(kApp, 2), open.payload);
    }

    unsigned short port = 0;
    StandInProcess standIn;
    GateRole gate;
};

} // namespace

TEST_F(StandInGate, AnswersTheUserCommandsOnlyToTheAttachedGate) {
    attach();
    struct Exchange {
        const char* command;
        const char* reply;
    } exchanges[] = {
        {"SEARCH FRIENDS", "USERS bob, carol"},
        {"GET CURRENTUSERHANDLE", "CURRENTUSERHANDLE zoe"},
        {"GET USERSTATUS", "USERSTATUS ONLINE"},
        {"GET USER bob ONLINESTATUS", "USER bob ONLINESTATUS OFFLINE"},
        {"GET USER zoe ONLINESTATUS", "USER zoe ONLINESTATUS ONLINE"},
        {"FOO BAR", "ERROR 2 Unknown command"},
        {"GET APPLICATION nope CONNECTABLE", "ERROR 541 Unknown or invalid application"},
        {"GET USER b.b ONLINESTATUS", "ERROR 542 Invalid user"},
    };
    for (const Exchange& e : exchanges) {
        EXPECT_NE(0, gate.command(e.command)) << e.command;
        expectLines({e.reply});
    }
    // A command from a window that did not attach returns 0. After 300 of message pumping, the
    // attached gate must still have no lines either.
    EXPECT_EQ(0, gate.commandFromStranger("SEARCH FRIENDS"));
    pumpMessages(300);
    EXPECT_TRUE(gate.lines().empty());
}

// Walks one stream through its whole life: connect, write, read, a second stream opened by bob,
// disconnects from both ends, and finally the link itself closing.
TEST_F(StandInGate, CarriesAStreamToALinkedPeerBothWays) {
    TestPeer bob;
    linkBobWithApp(bob);
    connectBob(bob);

    // A 65000-character hex text is reported as SENDING bob:2=65000, counting the text's
    // characters. On the link, each pair of '7' characters becomes one byte 0x77, so the Data
    // frame carries the id, form byte 1 and 32500 bytes.
    std::string packet(65000, '7');
    gate.command("ALTER APPLICATION " + kApp + " WRITE bob:2 " + packet);
    expectLines({"ALTER APPLICATION " + kApp + " WRITE bob:2 " + packet,
                 "APPLICATION " + kApp + " SENDING bob:2=65000",
                 "APPLICATION " + kApp + " SENDING"});
    Frame data;
    ASSERT_TRUE(bob.waitFrame(FrameType::Data, data));
    // Lower-case hexadecimal text crosses the link as its bytes.
    EXPECT_EQ(idPayload(2) + '\x01' + std::string(32500, '\x77'), data.payload);

    // One write, so that both packets wait before the first READ; the second
    // is a text that went as it is.
    std::string both = bob.sealFrame(FrameType::Data, dataPayload(2, packText("aa")));
    both += bob.sealFrame(FrameType::Data, idPayload(2) + '\x00' + "bb BB");
    bob.sendRaw(both);
    // RECEIVED names only the first waiting packet, with its text length (2 for "aa"). After that
    // READ the line names the next one ("bb BB", 5). After the last READ a bare RECEIVED says
    // nothing more waits.
    expectLines({"APPLICATION " + kApp + " RECEIVED bob:2=2"});
    gate.command("ALTER APPLICATION " + kApp + " READ bob:2");
    expectLines({"ALTER APPLICATION " + kApp + " READ bob:2 aa",
                 "APPLICATION " + kApp + " RECEIVED bob:2=5"});
    gate.command("ALTER APPLICATION " + kApp + " READ bob:2");
    expectLines(
        {"ALTER APPLICATION " + kApp + " READ bob:2 bb BB", "APPLICATION " + kApp + " RECEIVED"});

    // bob's streams carry odd ids. The STREAMS line lists all open streams of the application,
    // here zoe's 2 and bob's 3.
    bob.sendFrame(FrameType::Open, openPayload(kApp, 3));
    expectLines({"APPLICATION " + kApp + " CONNECTING bob",
                 "APPLICATION " + kApp + " STREAMS bob:2 bob:3"});
    // A DISCONNECT from the gate drops the stream from the list and sends bob a Close frame
    // carrying its id. A Close from bob (id 3) drops his stream the same way.
    gate.command("ALTER APPLICATION " + kApp + " DISCONNECT bob:2");
    expectLines({"ALTER APPLICATION " + kApp + " DISCONNECT bob:2",
                 "APPLICATION " + kApp + " STREAMS bob:3"});
    Frame close;
    ASSERT_TRUE(bob.waitFrame(FrameType::Close, close));
    EXPECT_EQ(idPayload(2), close.payload);
    bob.sendFrame(FrameType::Close, idPayload(3));
    expectLines({"APPLICATION " + kApp + " STREAMS"});

    // A closed stream id is rejected with error 543 rather than reopened.
    gate.command("ALTER APPLICATION " + kApp + " WRITE bob:2 00");
    expectLines({"ERROR 543 Unknown or invalid stream"});

    bob.sendFrame(FrameType::Open, openPayload(kApp, 5));
    expectLines(
        {"APPLICATION " + kApp + " CONNECTING bob", "APPLICATION " + kApp + " STREAMS bob:5"});
    // Closing the whole link first empties the stream list and only then reports bob offline, in
    // that order.
    bob.close();
    expectLines({"APPLICATION " + kApp + " STREAMS", "USER bob ONLINESTATUS OFFLINE"});
}

// Checks flow control on stream 2. Once the window is used up, one WRITE is held back, while a
// stream of a second application on the same link keeps flowing.
TEST_F(StandInGate, HoldsAWriteUntilThePeerGivesCreditWhileOtherApplicationsFlow) {
    TestPeer bob;
    linkBobWithApp(bob);
    connectBob(bob);
    const std::string app2 = "App2";
    gate.command("CREATE APPLICATION " + app2);
    expectLines({"CREATE APPLICATION " + app2});
    bob.sendFrame(FrameType::Open, openPayload(app2, 3));
    expectLines(
        {"APPLICATION " + app2 + " CONNECTING bob", "APPLICATION " + app2 + " STREAMS bob:3"});

    // bob's gate reads nothing of bob:2, so zoe may send one window of it.
    const std::string write = "ALTER APPLICATION " + kApp + " WRITE bob:2 ";
    const std::string sending = "APPLICATION " + kApp + " SENDING bob:2=60000";
    const std::string done = "APPLICATION " + kApp + " SENDING";
    std::vector<std::string> packets;
    size_t charged = 0;
    while (charged + 30005 <= kStreamWindow) {
        packets.push_back(std::string(60000, static_cast<char>('a' + packets.size() % 6)));
        gate.command(write + packets.back());
        expectLines({write + packets.back(), sending, done});
        charged += 30005;
    }
    // This packet no longer fits the window. It gets SENDING bob:2=60000 but not the empty SENDING
    // that releases the gate.
    packets.push_back(std::string(60000, '9'));
    gate.command(write + packets.back());
    expectLines({write + packets.back(), sending});
    // The reply to an unrelated command is the next line, proving no empty SENDING slipped in for
    // the held WRITE.
    gate.command("GET USERSTATUS");
    expectLines({"USERSTATUS ONLINE"}); // and no empty SENDING before it
    gate.command(write + "00");
    expectLines({"ERROR 543 Unknown or invalid stream"}); // one held WRITE per stream, no more

    // Another application's stream on the same link goes on.
    gate.command("ALTER APPLICATION " + app2 + " WRITE bob:3 Not Hex");
    expectLines({"ALTER APPLICATION " + app2 + " WRITE bob:3 Not Hex",
                 "APPLICATION " + app2 + " SENDING bob:3=7", "APPLICATION " + app2 + " SENDING"});
    Frame data;
    // bob receives every packet that fitted, in order, each packed as packText produces it.
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        ASSERT_TRUE(bob.waitFrame(FrameType::Data, data)) << i;
        ASSERT_EQ(dataPayload(2, packText(packets[i])), data.payload) << i;
    }
    // The next frame is bob:3's: the held one has not gone.
    ASSERT_TRUE(bob.waitFrame(FrameType::Data, data));
    EXPECT_EQ(idPayload(3) + '\x00' + "Not Hex", data.payload);

    // Giving back 30005 bytes, the amount the loop charges per packet, makes room for the held
    // packet. It then goes out and the gate gets its empty SENDING.
    bob.sendFrame(FrameType::Credit, idPayload(2) + idPayload(30005));
    EXPECT_TRUE(gate.waitLine(done)) << standIn.output();
    ASSERT_TRUE(bob.waitFrame(FrameType::Data, data));
    EXPECT_EQ(dataPayload(2, packText(packets.back())), data.payload);

    // Credit beyond the window breaks the protocol.
    bob.sendFrame(FrameType::Credit,
                  idPayload(2) + idPayload(static_cast<uint32_t>(kStreamWindow)));
    EXPECT_TRUE(bob.waitClosed());
    EXPECT_TRUE(
        standIn.waitOutput("link down: bob (bob gave credit beyond the window of stream 2)"))
        << standIn.output();
}

// bob sends until his view of the window is used up, zoe's gate reads, and credit must come back.
// Any byte beyond the regained credit must close the link.
TEST_F(StandInGate, GivesCreditAsItsGateReadsAndDropsAPeerThatWritesBeyondIt) {
    TestPeer bob;
    linkBobWithApp(bob);
    connectBob(bob);
    // bob's own count of the credit left on stream 2, reduced by dataCharge for each packet he
    // sends.
    size_t credit = kStreamWindow; // as bob sees it
    auto sendData = [&](const PacketText& packet) {
        credit -= dataCharge(packet);
        return bob.sendFrame(FrameType::Data, dataPayload(2, packet));
    };
    // bob fills the window with packets in both forms; zoe's gate reads none.
    std::vector<std::string> texts;
    // Two of every three packets are 20000 hex digits and go packed. Every third is a short text
    // that is not hex and goes as it is. The loop stops once less than 10005 of credit remains.
    for (int i = 0; credit >= 10005; ++i) {
        texts.push_back(i % 3 == 2 ? "text #" + std::to_string(i) + " as it is"
                                   : std::string(20000, static_cast<char>('0' + i % 10)));
        ASSERT_TRUE(sendData(packText(texts.back())));
    }
    // Only the first packet is announced, with its text length of 20000.
    expectLines({"APPLICATION " + kApp + " RECEIVED bob:2=20000"});
    // zoe has taken every packet when bob's stream 3 opens behind them, and
    // has given no credit for any: the next frame bob sees is the gate's.
    bob.sendFrame(FrameType::Open, openPayload(kApp, 3));
    expectLines({"APPLICATION " + kApp + " CONNECTING bob",
                 "APPLICATION " + kApp + " STREAMS bob:2 bob:3"});
    // zoe must still be able to send on another stream while stream 2 waits unread. The Data frame
    // for bob:3 must reach bob before any Credit frame, since zoe's gate has read nothing yet.
    gate.command("ALTER APPLICATION " + kApp + " WRITE bob:3 ff");
    expectLines({"ALTER APPLICATION " + kApp + " WRITE bob:3 ff",
                 "APPLICATION " + kApp + " SENDING bob:3=2", "APPLICATION " + kApp + " SENDING"});
    Frame frame;
    ASSERT_TRUE(bob.waitFrame(FrameType::Data, frame, 10000, false)) << "credit came unread";

    // Reading gives the window back in steps, and every packet comes in order
    // and unchanged.
    size_t readBytes = 0;
    uint32_t granted = 0;
    // Each READ returns the next text unchanged. Its RECEIVED line names the following packet's
    // length, or is bare after the last packet. readBytes adds each packet's charge to give the
    // total freed by reading.
    for (size_t i = 0; i < texts.size(); ++i) {
        gate.command("ALTER APPLICATION " + kApp + " READ bob:2");
        std::string next =
            i + 1 < texts.size() ? " bob:2=" + std::to_string(texts[i + 1].size()) : "";
        expectLines({"ALTER APPLICATION " + kApp + " READ bob:2 " + texts[i],
                     "APPLICATION " + kApp + " RECEIVED" + next});
        readBytes += dataCharge(packText(texts[i]));
    }
    // Credit arrives in grants of at least kCreditStep each, always for stream 2 and never above
    // what was read. The loop collects grants until less than one step is left ungranted.
    while (readBytes - granted >= kCreditStep) {
        ASSERT_TRUE(bob.waitFrame(FrameType::Credit, frame)) << "granted " << granted;
        WireReader reader(frame.payload);
        uint32_t id = 0;
        uint32_t bytes = 0;
        ASSERT_TRUE(reader.u32(id) && reader.u32(bytes) && reader.atEnd());
        EXPECT_EQ(2u, id);
        EXPECT_GE(bytes, kCreditStep);
        granted += bytes;
        ASSERT_LE(granted, readBytes);
    }
    credit += granted;

    // bob uses all of its credit, then writes one frame more.
    while (credit > 0) {
        size_t body = std::min<size_t>(credit, 60005) - 5;
        if (credit - (body + 5) > 0 && credit - (body + 5) < 5) {
            body -= 5;
        }
        ASSERT_TRUE(sendData(PacketText{TextForm::AsIs, std::string(body, 'Z')}));
    }
    // zoe must report data waiting before the extra frame is sent. mark presumably starts the
    // output search after this point, so the diagnostic must come from what follows.
    EXPECT_NE("", gate.waitLineStarting("APPLICATION " + kApp + " RECEIVED bob:2="));
    standIn.mark();
    // An empty packet still costs its overhead, and there is no credit left for it. zoe closes the
    // link, which drops the stream and takes bob offline.
    sendData(PacketText{TextForm::AsIs, ""});
    EXPECT_TRUE(bob.waitClosed());
    EXPECT_TRUE(standIn.waitOutput("link down: bob (bob wrote beyond the window of stream 2)"))
        << standIn.output();
    expectLines({"APPLICATION " + kApp + " STREAMS", "USER bob ONLINESTATUS OFFLINE"});
}

// Checks that when the link itself backs up, a WRITE's empty SENDING is withheld until bob drains
// it, even though the window never runs out.
TEST_F(StandInGate, HoldsTheEmptySendingWhileTheLinkIsCongested) {
    TestPeer bob;
    linkBobWithApp(bob);
    connectBob(bob);
    const std::string done = "APPLICATION " + kApp + " SENDING";
    // Upper-case, so that it goes as it is and fills the link twice as fast.
    std::string packet(60000, 'C');
    const uint32_t cost = static_cast<uint32_t>(dataCharge(packText(packet)));
    int written = 0;
    bool held = false;
    // bob gives credit for every write but reads nothing: sooner or later the
    // link is congested and a WRITE is not released.
    while (!held && written < 400) {
        gate.command("ALTER APPLICATION " + kApp + " WRITE bob:2 " + packet);
        ++written;
        ASSERT_TRUE(bob.sendFrame(FrameType::Credit, idPayload(2) + idPayload(cost)));
        held = !gate.waitLine(done, 2000);
    }
    ASSERT_TRUE(held) << "the stand-in released every WRITE although bob read nothing";
    // While a WRITE is held, a further WRITE on the same stream is refused with error 543 rather
    // than queued.
    gate.command("ALTER APPLICATION " + kApp + " WRITE bob:2 " + packet);
    EXPECT_EQ("ERROR 543 Unknown or invalid stream", gate.waitLineStarting("ERROR"))
        << "a second WRITE while held must not be queued";
    // Reading every written frame, the held one included, unblocks the link. Only then may the
    // held WRITE's empty SENDING arrive.
    for (int i = 0; i < written; ++i) {
        Frame data;
        ASSERT_TRUE(bob.waitFrame(FrameType::Data, data)) << i;
        ASSERT_EQ(dataPayload(2, packText(packet)), data.payload) << i;
    }
    EXPECT_TRUE(gate.waitLine(done, 10000)) << "the held WRITE was never released";
}

TEST_F(StandInGate, AVanishedGateReleasesItsApplicationsAndStreams) {
    TestPeer bob;
    linkBobWithApp(bob);
    connectBob(bob);
    // When the gate window disappears, zoe closes stream 2 toward bob and announces an empty
    // application list.
    gate.vanish();
    Frame close;
    ASSERT_TRUE(bob.waitFrame(FrameType::Close, close, 10000)) << standIn.output();
    EXPECT_EQ(idPayload(2), close.payload);
    Frame apps;
    ASSERT_TRUE(bob.waitFrame(FrameType::Apps, apps));
    EXPECT_EQ(appsPayload({}), apps.payload);
}

// Checks that each hostile handshake closes the connection with a diagnostic and never reaches the
// gate. A recorded honest handshake must also fail when replayed.
TEST_F(StandInGate, TheHandshakeRefusesHostileDialers) {
    attach();
    // An honest handshake recorded on the wire, to be replayed below.
    std::string recorded;
    {
        // The honest link ends when this block ends. Its OFFLINE line is taken before the hostile
        // cases, so that only carol's line can follow them.
        TestPeer honest;
        link(honest, "bob", "bobsecret");
        recorded = honest.sentBytes();
    }
    expectLines({"USER bob ONLINESTATUS OFFLINE"});
    struct Case {
        const char* name;
        const char* handle;
        const char* secret;
        Twist twist;
        const char* diagnostic;
        const char* refusal; // in the stand-in's Refuse frame, when it sends one
    } cases[] = {
        {"wrong secret", "bob", "not-bobs-secret", Twist::None, "bob gave a wrong proof", nullptr},
        {"another contact's secret", "carol", "bobsecret", Twist::None, "carol gave a wrong proof",
         nullptr},
        {"unknown handle", "mallory", "bobsecret", Twist::None, "unknown user 'mallory'", nullptr},
        {"protocol 1 peer", "bob", "bobsecret", Twist::Protocol1,
         "bob speaks link protocol 1; this stand-in speaks 3 only",
         "link protocol 1 is not spoken here"},
        {"protocol 2 peer", "bob", "bobsecret", Twist::Protocol2,
         "speaks link protocol 2; this stand-in speaks 3 only",
         "link protocol 2 is not spoken here"},
        {"later protocol", "bob", "bobsecret", Twist::Protocol4,
         "speaks link protocol 4; this stand-in speaks 3 only",
         "link protocol 4 is not spoken here"},
        {"substituted point", "bob", "bobsecret", Twist::SubstitutePoint, "bob gave a wrong proof",
         nullptr},
        {"confirmation for the other role", "bob", "bobsecret", Twist::OtherRole,
         "bob gave a wrong proof", nullptr},
        {"identity point", "bob", "bobsecret", Twist::IdentityPoint, "bob sent an unusable point",
         nullptr},
        {"no point at all", "bob", "bobsecret", Twist::InvalidPoint, "bob sent an unusable point",
         nullptr},
    };
    int address = 10;
    for (const Case& c : cases) {
        // Each hostile peer from an address of its own, so that one's back-off
        // does not stand in the way of the next.
        std::string from = "127.0.0." + std::to_string(address++);
        standIn.mark();
        TestPeer peer;
        ASSERT_TRUE(peer.connectTo(port, from.c_str())) << c.name;
        // Every hostile handshake must report failure, and zoe must close the connection. A Refuse
        // text is checked only where the case names one.
        EXPECT_FALSE(peer.handshake(c.handle, "zoe", c.secret, c.twist)) << c.name;
        EXPECT_TRUE(peer.waitClosed()) << c.name;
        EXPECT_TRUE(standIn.waitOutput(c.diagnostic)) << c.name << "\n" << standIn.output();
        if (c.refusal) {
            EXPECT_NE(std::string::npos, peer.refusal.find(c.refusal))
                << c.name << ": " << peer.refusal;
        }
    }
    standIn.mark();
    TestPeer replay;
    // The replay comes from an address of its own. Replayed bytes do not satisfy a new handshake,
    // and zoe reports them as a wrong proof from bob.
    ASSERT_TRUE(replay.connectTo(port, "127.0.0.40"));
    replay.sendRaw(recorded);
    EXPECT_TRUE(replay.waitClosed());
    EXPECT_TRUE(standIn.waitOutput("bob gave a wrong proof")) << "a replayed handshake\n"
                                                              << standIn.output();
    // The next line the gate sees is carol's: no refused peer came online before it.
    TestPeer carol;
    // carol links honestly. Her ONLINE line must be the gate's only next line.
    ASSERT_TRUE(carol.connectTo(port));
    ASSERT_TRUE(carol.handshake("carol", "zoe", "carolsecret")) << standIn.output();
    expectLines({"USER carol ONLINESTATUS ONLINE"});
}

// Checks zoe's guard on bob's secret. Only one handshake per address runs at a time; wrong proofs
// from unproved addresses draw on one shared budget; the real bob still links, and nobody gets a
// guess while he is linked.
TEST_F(StandInGate, StrangersShareOneGuessBudgetAndTheGenuinePeerStillLinks) {
    attach();
    standIn.mark();
    // Four parallel Hellos from one address: one handshake goes on, the
    // others are refused before they could spend anything.
    TestPeer parallel[4];
    for (TestPeer& peer : parallel) {
        ASSERT_TRUE(peer.connectTo(port, "127.0.0.9"));
    }
    EXPECT_TRUE(parallel[0].handshake("bob", "zoe", "guess", Twist::HelloOnly));
    for (int i = 1; i < 4; ++i) {
        EXPECT_FALSE(parallel[i].handshake("bob", "zoe", "guess", Twist::HelloOnly)) << i;
    }
    EXPECT_TRUE(standIn.waitOutput("a handshake for bob from 127.0.0.9 is already under way"))
        << standIn.output();
    // Left without a proof, the one handshake spent no guess.
    parallel[0].close();
    ASSERT_TRUE(standIn.waitOutput("link from bob not made: closed by the other side"))
        << standIn.output();
    // Guesses from many addresses share bob's one budget.
    for (int i = 0; i < 4; ++i) {
        TestPeer guesser;
        ASSERT_TRUE(guesser.connectTo(port, ("127.0.0." + std::to_string(20 + i)).c_str()));
        EXPECT_FALSE(guesser.handshake("bob", "zoe", "guess" + std::to_string(i)));
        std::string left = std::to_string(3 - i) + " guesses left";
        EXPECT_TRUE(standIn.waitOutput("wrong proof: bob at 127.0.0." + std::to_string(20 + i) +
                                       " (their dial); " + left))
            << standIn.output();
    }
    // With the budget spent, a fifth address is refused before any proof is counted.
    TestPeer fifth;
    ASSERT_TRUE(fifth.connectTo(port, "127.0.0.30"));
    EXPECT_FALSE(fifth.handshake("bob", "zoe", "guess5"));
    EXPECT_TRUE(standIn.waitOutput("no guess left at bob for addresses it has not proved from "
                                   "(127.0.0.30)"))
        << standIn.output();
    // bob himself, from the address he is configured at, links at once;
    // while he is linked, nobody else gets a guess at his secret at all.
    TestPeer bob;
    link(bob, "bob", "bobsecret");
    standIn.mark();
    // While bob is linked, a further handshake for bob is refused as already linked.
    TestPeer whileLinked;
    ASSERT_TRUE(whileLinked.connectTo(port, "127.0.0.8"));
    EXPECT_FALSE(whileLinked.handshake("bob", "zoe", "guess4"));
    EXPECT_TRUE(standIn.waitOutput("already linked to bob")) << standIn.output();
}

// Checks that wrong proofs from bob's configured address set a back-off for that address alone.
// The first sets 1 s, and a later one logs 2 s.
TEST_F(StandInGate, WrongProofsFromAKnownAddressBackItOff) {
    attach();
    standIn.mark();
    // 127.0.0.1 is where bob is configured: its wrong proofs back it off on
    // its own, without touching the strangers' budget.
    TestPeer guesser;
    ASSERT_TRUE(guesser.connectTo(port));
    EXPECT_FALSE(guesser.handshake("bob", "zoe", "guess1"));
    ASSERT_TRUE(standIn.waitOutput("wrong proof: bob at 127.0.0.1 (their dial); next attempt there "
                                   "in 1 s"))
        << standIn.output();
    // Each try uses a fresh peer with a wrong secret, then looks for the 2 s message for up to
    // 100. The poll repeats until that message appears.
    ASSERT_TRUE(gate.waitFor([&] {
        TestPeer later;
        return later.connectTo(port) && !later.handshake("bob", "zoe", "guess2") &&
               standIn.waitOutput("next attempt there in 2 s", 100);
    })) << standIn.output();
}

// Checks that malformed frames close only their own connection. Strangers send bad handshake
// bytes, and then linked bob sends an unknown frame type while carol's link stays up.
TEST_F(StandInGate, AMalformedFrameClosesOnlyItsOwnLink) {
    attach();
    TestPeer bob;
    TestPeer carol;
    link(bob, "bob", "bobsecret");
    link(carol, "carol", "carolsecret");
    // Raw bytes sent before any handshake, with the diagnostic each must produce. They cover bad
    // length fields, Hellos too long, too short or naming an invalid handle, and a Data frame sent
    // too early.
    struct Case {
        const char* name;
        std::string bytes;
        const char* diagnostic;
    } cases[] = {
        {"oversized length", std::string("\x7f\xff\xff\xff", 4) + "garbage",
         "oversized or malformed handshake frame"},
        {"zero length", std::string(4, '\0'), "oversized or malformed handshake frame"},
        {"hello larger than any handshake needs",
         encodeFrame(FrameType::Hello, std::string(600, 'h')),
         "oversized or malformed handshake frame"},
        {"short hello", encodeFrame(FrameType::Hello, "\x00"), "malformed hello"},
        {"hello from a handle with a line break", encodeFrame(FrameType::Hello, helloFrom("bo\nb")),
         "malformed hello"},
        {"data before the handshake", encodeFrame(FrameType::Data, "x"), "unexpected frame 13"},
    };
    for (const Case& c : cases) {
        standIn.mark();
        TestPeer stranger;
        ASSERT_TRUE(stranger.connectTo(port));
        stranger.sendRaw(c.bytes);
        EXPECT_TRUE(stranger.waitClosed()) << c.name;
        EXPECT_TRUE(standIn.waitOutput(c.diagnostic)) << c.name << "\n" << standIn.output();
    }
    // bob's linked connection misbehaves too: only his link goes.
    bob.sendFrame(static_cast<FrameType>(99), "?");
    EXPECT_TRUE(bob.waitClosed());
    expectLines({"USER bob ONLINESTATUS OFFLINE"});
    gate.command("GET USER carol ONLINESTATUS");
    expectLines({"USER carol ONLINESTATUS ONLINE"});
    EXPECT_TRUE(carol.sendFrame(FrameType::Ping, ""));
}

TEST_F(StandInGate, FollowsItsControlLines) {
    attach();
    TestPeer bob;
    link(bob, "bob", "bobsecret");
    standIn.control("send USER bob BUDDYSTATUS 3");
    expectLines({"USER bob BUDDYSTATUS 3"});
    // An attach code given on the control line reaches the gate as a second attach reply.
    standIn.control("attach 0x8001");
    EXPECT_TRUE(gate.waitFor([&] { return gate.attachCodes().size() == 2; }));
    EXPECT_EQ(0x8001, gate.attachCodes().back());
    standIn.control("drop bob");
    expectLines({"USER bob ONLINESTATUS OFFLINE"});
    EXPECT_TRUE(bob.waitClosed());
    // Offline, zoe tells the gate USERSTATUS OFFLINE and closes incoming connections. Back online,
    // bob can link again.
    standIn.control("offline");
    expectLines({"USERSTATUS OFFLINE"});
    TestPeer refused;
    ASSERT_TRUE(refused.connectTo(port));
    EXPECT_TRUE(refused.waitClosed()) << "an offline stand-in takes no links";
    standIn.control("online");
    expectLines({"USERSTATUS ONLINE"});
    TestPeer again;
    link(again, "bob", "bobsecret");
}

// For each attach policy, the gate must receive exactly these codes in this order. It may only
// send commands under "pending", whose 1 is followed by 0. After "refuse" or "unavailable" a
// command is not taken.
TEST(StandInAttach, AnswersDiscoveryAsItsPolicySays) {
    struct Case {
        const char* policy;
        std::vector<int> codes;
        bool commandsTaken;
    } cases[] = {
        {"pending", {1, 0}, true},
        {"refuse", {2}, false},
        {"unavailable", {3}, false},
    };
    for (const Case& c : cases) {
        const int bobPort = freePort(), carolPort = freePort();
        StandInProcess standIn;
        ASSERT_NE(0, standIn.startOnOwnPort("policy.ini", [&](unsigned short own) {
            return iniFor(own, bobPort, carolPort, c.policy);
        })) << standIn.output();
        GateRole gate;
        gate.discover();
        EXPECT_TRUE(gate.waitFor([&] { return gate.attachCodes().size() >= c.codes.size(); }))
            << c.policy;
        // Pumping for 1500 after the expected codes lets any extra late attach reply arrive and
        // fail the comparison.
        pumpMessages(1500);
        EXPECT_EQ(c.codes, gate.attachCodes()) << c.policy;
        EXPECT_EQ(c.commandsTaken, gate.command("GET CURRENTUSERHANDLE") != 0) << c.policy;
        standIn.closeInput();
        EXPECT_EQ(0, standIn.waitExit()) << "the end of input ends the stand-in";
    }
}

// bob's one-character secret must draw the shorter-than-16 warning. carol's longer secret must
// not. No secret text may appear in the output.
TEST(StandInConfiguration, WarnsOfEachShortSecretAtStart) {
    const int bobPort = freePort(), carolPort = freePort();
    StandInProcess standIn;
    ASSERT_NE(0, standIn.startOnOwnPort("short.ini", [&](unsigned short own) {
        return "[SELF]\r\nHANDLE=zoe\r\nPORT=" + std::to_string(own) +
               "\r\n[CONTACTS]\r\nbob=127.0.0.1:" + std::to_string(bobPort) +
               ",k\r\ncarol=127.0.0.1:" + std::to_string(carolPort) +
               ",a secret of some length\r\n";
    })) << standIn.output();
    std::string output = standIn.output();
    EXPECT_NE(std::string::npos,
              output.find("warning: the secret for contact bob is shorter than 16"))
        << output;
    EXPECT_EQ(std::string::npos, output.find("contact carol is shorter")) << output;
    EXPECT_EQ(std::string::npos, output.find("a secret of some length")) << "a secret was printed";
    standIn.control("quit");
    EXPECT_EQ(0, standIn.waitExit());
}

TEST(StandInConfiguration, RefusesBadConfigurationsWithAClearMessage) {
    // A listening socket holds one loopback port, so the configuration naming it must fail as port
    // in use. The socket is released only at the end of the test.
    ScopedSocket taken(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    int port = bindLoopbackPort(taken.get());
    ASSERT_NE(0, port);
    listen(taken.get(), 1);
    std::string busyPort = std::to_string(port);
    struct Case {
        std::string ini;
        const char* message;
    } cases[] = {
        {"[SELF]\r\nPORT=4000\r\n", "HANDLE is missing"},
        {"[SELF]\r\nHANDLE=zo_e\r\nPORT=4000\r\n", "letters and digits"},
        {"[SELF]\r\nHANDLE=zoe\r\nPORT=70000\r\n", "PORT must be a number"},
        {"[SELF]\r\nHANDLE=zoe\r\n", "PORT must be a number"},
        {"[SELF]\r\nHANDLE=zoe\r\nPORT=4000\r\nATTACH=maybe\r\n", "ATTACH must be"},
        {"[SELF]\r\nHANDLE=zoe\r\nPORT=4000\r\n[CONTACTS]\r\nbob=127.0.0.1:4001\r\n",
         "needs host:port,secret"},
        {"[SELF]\r\nHANDLE=zoe\r\nPORT=4000\r\n[CONTACTS]\r\nbob=secret\r\n",
         "needs host:port,secret"},
        {"[SELF]\r\nHANDLE=zoe\r\nPORT=4000\r\n[CONTACTS]\r\nbob=127.0.0.1:4001,\r\n", "no secret"},
        {"[SELF]\r\nHANDLE=zoe\r\nPORT=4000\r\n[CONTACTS]\r\nb-b=127.0.0.1:4001,s\r\n",
         "letters and digits"},
        {"[SELF]\r\nHANDLE=zoe\r\nPORT=" + busyPort + "\r\n", "port in use"},
        {"[SELF]\r\nHANDLE=zoe\r\nPORT=4000\r\n[CONTACTS]\r\nbob=127.0.0.1:4001,same one\r\n"
         "carol=127.0.0.1:4002,same one\r\n",
         "contacts bob and carol have the same secret"},
    };
    for (const Case& c : cases) {
        std::string path = StandInProcess::writeConfig("bad.ini", c.ini);
        StandInProcess standIn;
        ASSERT_TRUE(standIn.start("-config \"" + path + "\""));
        int code = standIn.waitExit();
        EXPECT_NE(0, code) << c.ini;
        EXPECT_NE(-1, code) << c.ini;
        EXPECT_NE(std::string::npos, standIn.output().find(c.message)) << c.ini << standIn.output();
    }
    // A line that lost its handle may be a secret: it is refused without being printed.
    std::string path = StandInProcess::writeConfig(
        "bad.ini", "[SELF]\r\nHANDLE=zoe\r\nPORT=4000\r\n[CONTACTS]\r\nhunter2secret\r\n");
    StandInProcess echoing;
    ASSERT_TRUE(echoing.start("-config \"" + path + "\""));
    EXPECT_EQ(2, echoing.waitExit());
    EXPECT_NE(std::string::npos, echoing.output().find("a contact line has no '='"))
        << echoing.output();
    EXPECT_EQ(std::string::npos, echoing.output().find("hunter2secret")) << echoing.output();
    taken.reset();
    StandInProcess missing;
    // A configuration path that cannot be read also fails, with its own message.
    ASSERT_TRUE(missing.start("-config no-such-file.ini"));
    EXPECT_NE(0, missing.waitExit());
    EXPECT_NE(std::string::npos, missing.output().find("cannot read configuration file"));
}

// -newsecret exits with 0 after printing. The test checks the output's length, a dash as the fifth
// character, and that two runs print different output.
TEST(StandInConfiguration, NewSecretPrintsAFreshSecretAndEnds) {
    StandInProcess first;
    StandInProcess second;
    ASSERT_TRUE(first.start("-newsecret"));
    ASSERT_TRUE(second.start("-newsecret"));
    EXPECT_EQ(0, first.waitExit());
    EXPECT_EQ(0, second.waitExit());
    std::string one = first.output();
    std::string two = second.output();
    ASSERT_GE(one.size(), 34u) << one;
    EXPECT_EQ('-', one[4]) << one;
    EXPECT_NE(one, two);
}

namespace {

// zoe dials bob, and bob's port is ours: each test plays the acceptor there.
class StandInDials : public ::testing::Test {
  protected:
    // The listener takes bob's configured port, so every dial zoe makes to bob arrives here, up to
    // 8 pending. carol's port has no listener. The gate attaches before each test starts.
    void SetUp() override {
        bobPort = bindLoopbackPort(listener.get());
        ASSERT_NE(0, bobPort);
        ASSERT_EQ(0, listen(listener.get(), 8));
        const int carolPort = freePort();
        port = standIn.startOnOwnPort("zoe-dials.ini", [&](unsigned short own) {
            return iniFor(own, static_cast<unsigned short>(bobPort),
                          static_cast<unsigned short>(carolPort));
        });
        ASSERT_NE(0, port) << standIn.output();
        gate.discover();
        ASSERT_TRUE(gate.waitFor([&] { return !gate.attachCodes().empty(); })) << standIn.output();
    }

    void TearDown() override {
        standIn.control("quit");
        EXPECT_EQ(0, standIn.waitExit(10000)) << standIn.output();
    }

    ScopedSocket listener{socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)};
    int bobPort = 0;
    unsigned short port = 0;
    StandInProcess standIn;
    GateRole gate;
};

} // namespace

// The test plays bob as the acceptor of zoe's dials. Each hostile answer must close the dial with
// a diagnostic, and only failures after zoe's proof went out count as a wrong proof.
TEST_F(StandInDials, TheHandshakeRefusesHostileAcceptors) {
    struct Case {
        const char* name;
        const char* secret;
        AcceptorTwist twist;
        const char* diagnostic;
        bool counted; // whether zoe had spent a guess and counts the failure
    } cases[] = {
        // A dial that fails as the one before it is reported only once, so
        // neighbouring cases fail in different ways.
        {"identity point", "bobsecret", AcceptorTwist::IdentityPoint, "bob sent an unusable point",
         false},
        {"Ready before the challenge", "bobsecret", AcceptorTwist::ReadyFirst,
         "unexpected frame 4 in the handshake", false},
        {"no point at all", "bobsecret", AcceptorTwist::InvalidPoint, "bob sent an unusable point",
         false},
        {"wrong secret", "not-bobs-secret", AcceptorTwist::None, "bob gave a wrong proof", true},
        {"Refuse after the proof", "bobsecret", AcceptorTwist::RefuseLate,
         "unexpected frame 6 in the handshake", true},
        {"the dialer's confirmation sent back", "bobsecret", AcceptorTwist::OtherRole,
         "bob gave a wrong proof", true},
    };
    for (const Case& c : cases) {
        standIn.mark();
        TestPeer bob;
        // zoe's next dial to bob is awaited for up to 30000 in each case.
        ASSERT_TRUE(bob.acceptFrom(listener.get(), 30000)) << c.name << standIn.output();
        bob.answerHandshake("bob", c.secret, c.twist);
        EXPECT_TRUE(bob.waitClosed()) << c.name;
        EXPECT_TRUE(standIn.waitOutput(c.diagnostic)) << c.name << "\n" << standIn.output();
        if (c.counted) {
            EXPECT_TRUE(standIn.waitOutput("wrong proof: bob at 127.0.0.1 (our dial)"))
                << c.name << "\n"
                << standIn.output();
        }
    }
    // Nothing reached the gate until the honest bob answers.
    TestPeer bob;
    // After the hostile answers, the next dial is awaited for up to 90000. Its honest answer must
    // bring ONLINE as the gate's first and only line.
    ASSERT_TRUE(bob.acceptFrom(listener.get(), 90000)) << standIn.output();
    ASSERT_TRUE(bob.answerHandshake("bob", "bobsecret")) << standIn.output();
    EXPECT_EQ(std::vector<std::string>{"USER bob ONLINESTATUS ONLINE"}, gate.takeLines(1))
        << standIn.output();
}

TEST_F(StandInDials, ADialAbandonedAfterItsProofIsCountedWithoutAReady) {
    // bob takes zoe's dial and her Proof, and never answers; meanwhile he
    // dials zoe himself with the right secret. zoe keeps his dial (her
    // handle sorts after his) and gives hers up, but her Proof was out: an
    // acceptor that never confirms it may have tested a guess with it.
    TestPeer silent;
    // Once silent has zoe's proof, it neither confirms nor refuses, so answerHandshake reports
    // failure.
    ASSERT_TRUE(silent.acceptFrom(listener.get(), 30000)) << standIn.output();
    EXPECT_FALSE(silent.answerHandshake("bob", "bobsecret", AcceptorTwist::SilentAfterProof));
    standIn.mark();
    TestPeer bob;
    // bob's own dial with the right secret links at once. The gate sees him online while silent's
    // dial is still open.
    ASSERT_TRUE(bob.connectTo(port));
    ASSERT_TRUE(bob.handshake("bob", "zoe", "bobsecret")) << standIn.output();
    EXPECT_EQ(std::vector<std::string>{"USER bob ONLINESTATUS ONLINE"}, gate.takeLines(1))
        << standIn.output();
    // When silent closes, zoe counts the abandoned dial as a wrong proof, because her proof had
    // been sent without a confirmation.
    silent.close();
    EXPECT_TRUE(standIn.waitOutput("wrong proof: bob at 127.0.0.1 (our dial)")) << standIn.output();
}

// Checks the diagnostic after a minute without a link to carol. It waits up to 120000 for the line
// naming how the last dial ended.
TEST_F(StandInDials, SaysWhyAContactIsStillNotLinkedAfterAMinute) {
    // Nobody listens at carol's port: her dials are refused again and again.
    EXPECT_TRUE(
        standIn.waitOutput("not linked to carol for a minute: the last dial ended: ", 120000))
        << standIn.output();
}

TEST(StandInRelay, AMiddleWithAWrongSecretFailsOnBothSidesOnce) {
    // alice dials bob through the relay's port; bob's own dials go nowhere.
    ScopedSocket relayListener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const int relayPort = bindLoopbackPort(relayListener.get());
    ASSERT_EQ(0, listen(relayListener.get(), 8));
    const int nowhere = freePort();
    auto ini = [](const std::string& self, unsigned short own, const std::string& peer, int at) {
        return "[SELF]\r\nHANDLE=" + self + "\r\nPORT=" + std::to_string(own) +
               "\r\n[CONTACTS]\r\n" + peer + "=127.0.0.1:" + std::to_string(at) +
               ",our shared secret\r\n";
    };
    StandInProcess alice;
    StandInProcess bob;
    ASSERT_NE(0, alice.startOnOwnPort("alice.ini", [&](unsigned short own) {
        return ini("alice", own, "bob", relayPort);
    })) << alice.output();
    const unsigned short bobPort = bob.startOnOwnPort(
        "bob.ini", [&](unsigned short own) { return ini("bob", own, "alice", nowhere); });
    ASSERT_NE(0, bobPort) << bob.output();
    // The relay plays bob to alice and alice to bob, knowing a wrong secret.
    TestPeer toAlice;
    // alice's dial to "bob" lands on the relay, which answers it as bob. The relay also dials the
    // real bob as alice, using the same wrong secret on both sides.
    ASSERT_TRUE(toAlice.acceptFrom(relayListener.get())) << alice.output();
    TestPeer toBob;
    ASSERT_TRUE(toBob.connectTo(bobPort));
    EXPECT_FALSE(toBob.handshake("alice", "bob", "a guess"));
    EXPECT_FALSE(toAlice.answerHandshake("bob", "a guess"));
    EXPECT_TRUE(toAlice.waitClosed());
    EXPECT_TRUE(toBob.waitClosed());
    ASSERT_TRUE(alice.waitOutput("link to bob not made: bob gave a wrong proof")) << alice.output();
    ASSERT_TRUE(bob.waitOutput("link from alice not made: alice gave a wrong proof"))
        << bob.output();
    // Each side's output must contain "wrong proof: " exactly once, so neither counts the failure
    // twice. Each side is then asked to quit and must exit with 0.
    for (StandInProcess* side : {&alice, &bob}) {
        std::string output = side->output();
        size_t first = output.find("wrong proof: ");
        ASSERT_NE(std::string::npos, first) << output;
        EXPECT_EQ(std::string::npos, output.find("wrong proof: ", first + 1))
            << "one failure counted twice\n"
            << output;
        side->control("quit");
        EXPECT_EQ(0, side->waitExit());
    }
}
