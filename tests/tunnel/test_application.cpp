// One messenger application against a fake client: its commands, the stream
// list reconciliation, the SENDING and RECEIVED lists, polling and rates.
#include "tests/support/diag_capture.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/HB_SKYPEAPPLICATION.h"
#include "tunnel/HB_SKYPESTREAM.h"

#include <gtest/gtest.h>

#include <string>

using namespace tunneltest;

namespace {

// Records every stream change and every rate report; each report becomes one row of {index, sent,
// received}, so a test can compare a whole report with one vector literal.
class CountingListener : public HB_SKYPEAPPLICATIONLISTENER {
  public:
    int streamChanges = 0;
    std::vector<std::vector<double>> rates;
    void notifyStreamChange() override { ++streamChanges; }
    void notifyTransferRate(int index, double sent, double received) override {
        rates.push_back({static_cast<double>(index), sent, received});
    }
};

// Each test starts from an attached fake client whose contacts are bob and carol, with an
// application named "App" at index 0 and the counting listener attached.
class ApplicationTest : public ::testing::Test {
  protected:
    SkypeLink link;
    HB_SKYPEAPPLICATION app;
    CountingListener listener;

    void SetUp() override {
        ASSERT_TRUE(link.attached);
        link.settings.setEnableUser(1); // every contact may connect
        link.contacts("bob, carol");
        app.setName("App");
        app.setIndex(0);
        app.addListener(&listener);
        // Cleared last, so that only commands sent by a test body are compared.
        link.fake.clearCommands();
    }

    // "user:id" of each slot, "-" for a null slot.
    std::string slots() const {
        std::string text;
        // Slots are joined with single spaces in table order; a table holding bob:3 and then a
        // removed stream reads "bob:3 -", and an empty table gives "".
        for (size_t i = 0; i < app.getSlotCount(); ++i) {
            HB_SKYPESTREAM* s = app.getStream(i);
            text += (text.empty() ? "" : " ") +
                    (s ? std::string(s->getUser()) + ":" + std::to_string(s->getStreamId()) : "-");
        }
        return text;
    }
};

TEST_F(ApplicationTest, CreateEchoStartsPollingAndOtherNamesAreDeclined) {
    // The create command is sent first, because a CREATE echo counts only once it has been issued.
    app.createApplication();
    EXPECT_EQ(app.replyCreateApplication("CREATE APPLICATION Other"), 0);
    EXPECT_EQ(app.getState(), APP_NONE);
    EXPECT_EQ(app.replyCreateApplication("CREATE APPLICATION App"), 1);
    EXPECT_EQ(app.getState(), APP_CREATED);
    EXPECT_EQ(link.fake.commands(), (std::vector<std::string>{"CREATE APPLICATION App",
                                                              "GET APPLICATION App CONNECTABLE"}));

    link.fake.clearCommands();
    // After the CONNECTABLE query, 300 ticks of 20 ms send nothing; the 301st repeats the query,
    // which shows the polling period.
    for (int i = 0; i < 300; ++i)
        app.tick20();
    EXPECT_TRUE(link.fake.commands().empty());
    app.tick20();
    EXPECT_EQ(link.fake.commands(), std::vector<std::string>{"GET APPLICATION App CONNECTABLE"});
}

TEST_F(ApplicationTest, AnUnnamedApplicationSendsNothingAndReportsNothing) {
    // Without a name or an index, neither ticks nor rate collection reach the client or the
    // listener.
    HB_SKYPEAPPLICATION unused;
    unused.addListener(&listener);
    unused.createApplication();
    for (int i = 0; i < 700; ++i)
        unused.tick20();
    unused.tick1000();
    EXPECT_TRUE(link.fake.commands().empty());
    EXPECT_TRUE(listener.rates.empty());
}

// One stream at a time: a null slot left by a removed stream blocks new
// streams until an empty list clears the table.
TEST_F(ApplicationTest, StreamListsAreReconciledWithOneStreamAtATime) {
    // Each step gives the line fed, the slot table expected after it, how many stream-change
    // notices it causes, and which commands it sends.
    struct Step {
        const char* line;
        const char* slots;
        int changes;
        std::vector<std::string> commands;
    } steps[] = {
        {"STREAMS bob:3", "bob:3", 1, {}},
        {"STREAMS bob:3 carol:5", "bob:3", 0, {"ALTER APPLICATION App DISCONNECT carol:5"}},
        {"STREAMS carol:5", "-", 1, {"ALTER APPLICATION App DISCONNECT carol:5"}},
        {"STREAMS carol:6", "-", 0, {"ALTER APPLICATION App DISCONNECT carol:6"}},
        {"STREAMS", "", 1, {}},
        {"STREAMS carol:7,bob:8", "carol:7", 1, {"ALTER APPLICATION App DISCONNECT bob:8"}},
        {"STREAMS dave:9 carol:7", "carol:7", 0, {"ALTER APPLICATION App DISCONNECT dave:9"}},
    };
    // The steps build on each other: bob:3 fills the only slot, so carol is refused; once bob is
    // gone his null slot still refuses carol:6; the empty list clears the table; the
    // comma-separated list then admits carol:7 and refuses bob:8.
    for (const Step& step : steps) {
        link.fake.clearCommands();
        listener.streamChanges = 0;
        app.application(step.line);
        EXPECT_EQ(slots(), step.slots) << step.line;
        EXPECT_EQ(listener.streamChanges, step.changes) << step.line;
        EXPECT_EQ(link.fake.commands(), step.commands) << step.line;
    }
    // A filled slot keeps the application streaming; emptying the table returns it to APP_CREATED.
    EXPECT_EQ(app.getState(), APP_STREAMING);
    app.application("STREAMS bob"); // one word without punctuation: an empty list
    EXPECT_EQ(slots(), "");
    EXPECT_EQ(app.getState(), APP_CREATED);
}

TEST_F(ApplicationTest, MalformedStreamListsChangeNothing) {
    app.application("STREAMS bob:3");
    link.fake.clearCommands();
    listener.streamChanges = 0;
    DiagCapture cap;
    // An entry without ":id" makes the whole list a format error. Neither its well-formed entries
    // nor the absence of bob are acted on.
    app.application("STREAMS bob:3 carol");
    EXPECT_TRUE(cap.contains(
        "HB_SKYPEAPPLICATION::application(STREAMS bob:3 carol)書式エラーユーザ名なし\n"));
    app.application("STREAMS carol:5 dave");
    EXPECT_EQ(slots(), "bob:3"); // carol:5 was neither refused nor bob ended
    EXPECT_EQ(listener.streamChanges, 0);
    EXPECT_TRUE(link.fake.commands().empty());

    // An empty user name is an entry like any other (and no contact's).
    app.application("STREAMS");
    link.fake.clearCommands();
    // This runs after the table was emptied, so the nameless entry is refused like any foreign
    // stream.
    app.application("STREAMS :3");
    EXPECT_EQ(link.fake.commands(),
              std::vector<std::string>{"ALTER APPLICATION App DISCONNECT :3"});
}

TEST_F(ApplicationTest, OnlyAnEmptySendingListLetsStreamsWriteAgain) {
    app.application("STREAMS bob:3");
    HB_SKYPESTREAM* stream = app.getStream(0);
    ASSERT_NE(stream, nullptr);
    // A null packet marks the stream as busy sending until a SENDING list clears it.
    stream->sendNullPacket();
    ASSERT_EQ(stream->getSendReady(), 0);
    DiagCapture cap;
    // A list that still names the stream, even with a byte count, keeps it blocked; so does a
    // malformed entry.
    app.application("SENDING bob:3=1200");
    EXPECT_EQ(stream->getSendReady(), 0);
    app.application("SENDING bob:3");
    EXPECT_TRUE(cap.contains("HB_SKYPEAPPLICATION::application(SENDING bob:3)書式エラー IDなし\n"));
    EXPECT_EQ(stream->getSendReady(), 0);
    app.application("SENDING");
    EXPECT_EQ(stream->getSendReady(), 1);
    EXPECT_TRUE(cap.contains("!!STREAM SENDING ALL CLEAR DETECT!\n"));
}

TEST_F(ApplicationTest, ReceivedListsReadTheFirstListedStreamOnly) {
    struct Case {
        const char* line;
        std::vector<std::string> commands;
        const char* diagnostic;
    } cases[] = {
        {"RECEIVED bob:3=100 carol:5=20", {"ALTER APPLICATION App READ bob:3"}, ""},
        {"RECEIVED", {}, "HB_SKYPEAPPLICATION::application() RECEIVE SEQ COMLETE!\n"},
        {"RECEIVED bob:3", {}, "書式エラー\n"},
        {"RECEIVED bob:3=1 carol", {}, "書式エラー:APPLICATION RECEIVED RECEIVED bob:3=1 carol\n"},
        {"DATAGRAM bob:3", {}, "書式エラー:APPLICATION DATAGRAM DATAGRAM bob:3\n"},
        {"BOGUS", {}, "書式エラー：ここにはこないはず\n"},
    };
    for (const Case& c : cases) {
        link.fake.clearCommands();
        DiagCapture cap;
        app.application(c.line);
        EXPECT_EQ(link.fake.commands(), c.commands) << c.line;
        EXPECT_TRUE(cap.contains(c.diagnostic)) << c.line << "\n" << cap.text();
    }
}

TEST_F(ApplicationTest, ConnectableListsSetTheContactsFlags) {
    // bob is the selected contact, so only a list that contains bob makes him connectable. An
    // empty list clears the flag again.
    app.application("CONNECTABLE carol");
    EXPECT_EQ(HB_SKYPEMODEL::instance()->isSelectedUserConnectable(), 0); // bob is selected
    app.application("CONNECTABLE bob carol");
    EXPECT_EQ(HB_SKYPEMODEL::instance()->isSelectedUserConnectable(), 1);
    app.application("CONNECTABLE");
    EXPECT_EQ(HB_SKYPEMODEL::instance()->isSelectedUserConnectable(), 0);
}

// Names longer than the buffers are cut, never copied past them, and a READ
// reply too long for the receive buffer is dropped as an empty packet.
TEST_F(ApplicationTest, OverlongAndOddLinesAreBounded) {
    const std::string longName(5000, 'a');
    // The user part is cut to 99 characters in both the DISCONNECT and the READ command, which
    // shows the name buffer's bound.
    app.application(("STREAMS " + longName + ":1").c_str());
    EXPECT_EQ(link.fake.commands(), std::vector<std::string>{"ALTER APPLICATION App DISCONNECT " +
                                                             std::string(99, 'a') + ":1"});
    link.fake.clearCommands();
    app.application(("RECEIVED " + longName + ":1=5").c_str());
    EXPECT_EQ(link.fake.commands(), std::vector<std::string>{"ALTER APPLICATION App READ " +
                                                             std::string(99, 'a') + ":1"});

    app.application("STREAMS bob:3");
    DiagCapture cap;
    // The hex payload is longer than the receive buffer can take. It is still acknowledged, but it
    // is handled as a packet with no data.
    app.replyAlterApplication(("READ bob:3 " + std::string(2 * 65792 + 2, '0')).c_str());
    EXPECT_TRUE(cap.contains("READ REPLY OK\n")) << cap.text();
    EXPECT_TRUE(cap.contains("●●●●DATA NASHI headerSize=0\n")) << cap.text();
    // None of these lists or replies names a stream of this application.
    for (const char* line :
         {"READ", "READ ", "SENDING :=", "RECEIVED ::==", "DATAGRAM", "CONNECTABLE"}) {
        app.replyAlterApplication(line);
        app.application(line);
    }
    // None of these odd lines may disturb the stream already held.
    EXPECT_EQ(slots(), "bob:3");
}

TEST_F(ApplicationTest, ResetEndsEveryStreamAndRatesAreCollectedOnce) {
    app.application("STREAMS bob:3");
    app.getStream(0)->sendNullPacket(); // no payload: rates stay 0
    // One rate collection gives exactly one report per named application; a null packet adds no
    // payload, so both rates are zero.
    app.tick1000();
    ASSERT_EQ(listener.rates.size(), 1u);
    EXPECT_EQ(listener.rates[0], (std::vector<double>{0, 0, 0}));
    listener.streamChanges = 0;
    // Reset ends every stream, empties the slot table and returns to APP_NONE, with one notice for
    // the whole change.
    app.resetApplication();
    EXPECT_EQ(app.getSlotCount(), 0u);
    EXPECT_EQ(app.getState(), APP_NONE);
    EXPECT_EQ(listener.streamChanges, 1);
}

} // namespace
