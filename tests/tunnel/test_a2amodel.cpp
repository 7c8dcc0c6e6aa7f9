// The A2A model: line routing, application creation on attach, connecting the
// selected contact, queries, and the timers that drive the applications.
#include "tests/support/diag_capture.h"
#include "tests/tunnel/tunnel_support.h"
#include "tunnel/HB_A2AMODEL.h"

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

const char kApp[] = "VelmoraOne0000";

class RateListener : public HB_A2AMODELLISTENER {
  public:
    int streamChanges = 0;
    int rates = 0;
    std::vector<int> indexes; // of the applications that reported, in order
    void notifyStreamChange() override { ++streamChanges; }
    void notifyTransferRate(int index, double, double) override {
        ++rates;
        indexes.push_back(index);
    }
};

class A2AModelTest : public ::testing::Test {
  protected:
    SkypeLink link;
    HB_A2AMODEL* model = nullptr;
    RateListener listener;

    void SetUp() override {
        ASSERT_TRUE(link.attached);
        link.settings.setEnableUser(1);
        link.contacts("bob, carol");
        model = HB_A2AMODEL::instance();
        model->setApplication(0, kApp);
        model->addListener(&listener);
        link.fake.clearCommands();
    }
    void TearDown() override { HB_A2AMODEL::destroyInstance(); }
};

TEST_F(A2AModelTest, LinesReachTheApplicationTheyName) {
    model->createA2AApplication(); // an echo is recognised only after the command
    struct Case {
        std::string line;
        std::vector<std::string> commands;
        const char* diagnostic; // "" when none may appear
        int gateOpen;
    } cases[] = {
        {"CREATE APPLICATION Unknown", {}, "", 0},
        {"CREATE APPLICATION VelmoraOne0000",
         {"GET APPLICATION VelmoraOne0000 CONNECTABLE"},
         "CREATE REPLY OK \n",
         0},
        {"CREATED APPLICATION VelmoraOne0000",
         {},
         "HB_A2AMODEL::notifyA2Adata():未サポート書式：CREATED APPLICATION VelmoraOne0000\n",
         0},
        {"ALTER USER x", {}, "HB_A2AMODEL::notifyA2Adata():未サポート書式：ALTER USER x\n", 0},
        {"ALTER APPLICATION", {}, "", 0},
        {"APPLICATION", {}, "", 0},
        {"DELETE APPLICATION VelmoraOne0000", {}, "", 0},
        {"APPLICATION Other STREAMS bob:3", {}, "", 0},
        {"APPLICATION VelmoraOne0000 STREAMS bob:3", {}, "CONNECT USERID=bob, ID=3\n", 1},
        {"ALTER APPLICATION VelmoraOne0000 READ bob:3 " + packetHex(Packet()),
         {},
         "READ REPLY OK\nreceive NULL packet !\n",
         1},
        {"APPLICATION VelmoraOne0000 STREAMS carol:5",
         {"ALTER APPLICATION VelmoraOne0000 DISCONNECT carol:5"},
         "",
         1},
        {"APPLICATION VelmoraOne0000 STREAMS", {}, "!!STREAM ALL DISCONNECT DETECT!\n", 0},
    };
    for (const Case& c : cases) {
        link.fake.clearCommands();
        DiagCapture cap;
        model->notifyA2Adata(c.line.c_str());
        EXPECT_EQ(link.fake.commands(), c.commands) << c.line;
        if (*c.diagnostic)
            EXPECT_TRUE(cap.contains(c.diagnostic)) << c.line << "\n" << cap.text();
        else
            EXPECT_FALSE(cap.contains("未サポート書式")) << c.line;
        EXPECT_EQ(model->isGateOpen(), c.gateOpen) << c.line;
    }
}

TEST_F(A2AModelTest, EveryAttachCreatesTheNamedApplicationAgain) {
    model->notifyConnectStatsuChange(ATTACH_PENDING_AUTHORIZATION);
    model->notifyConnectStatsuChange(ATTACH_SUCCESS);
    model->notifyConnectStatsuChange(ATTACH_SUCCESS);
    EXPECT_EQ(link.fake.commands(),
              (std::vector<std::string>{"CREATE APPLICATION VelmoraOne0000",
                                        "CREATE APPLICATION VelmoraOne0000"}));
}

// The name is taken before the first CONNECT: a client that answers inline
// with a new contact list must not change whom the other four ask for.
TEST_F(A2AModelTest, ConnectAsksForTheSelectedContactInEveryApplication) {
    bool rebuilt = false;
    link.fake.setInlineHook([&](const std::string& command) {
        if (!rebuilt && command.find(" CONNECT ") != std::string::npos) {
            rebuilt = true;
            HB_SKYPEMODEL::instance()->notifyUsers("carol");
        }
    });
    model->connectSelectedUser();
    link.fake.setInlineHook(nullptr);
    std::vector<std::string> connects;
    for (const std::string& command : link.fake.commands())
        if (command.find(" CONNECT ") != std::string::npos)
            connects.push_back(command);
    EXPECT_EQ(connects, (std::vector<std::string>{
                            "ALTER APPLICATION VelmoraOne0000 CONNECT bob",
                            "ALTER APPLICATION  CONNECT bob", "ALTER APPLICATION  CONNECT bob",
                            "ALTER APPLICATION  CONNECT bob", "ALTER APPLICATION  CONNECT bob"}));

    // With a stream to the contact already present, that application does not ask again.
    model->notifyA2Adata("APPLICATION VelmoraOne0000 STREAMS carol:1");
    link.fake.clearCommands();
    model->connectSelectedUser(); // carol is selected now
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION VelmoraOne0000 CONNECT"), 0);
    EXPECT_EQ(countPrefixed(link.fake.commands(), "ALTER APPLICATION  CONNECT carol"), 4);
}

TEST_F(A2AModelTest, QueriesOutsideTheApplicationsAnswerNo) {
    for (int index : {-1, 5}) {
        EXPECT_EQ(model->isAccepting(index), 0);
        EXPECT_EQ(model->isTcpConnected(index), 0);
        EXPECT_EQ(model->isPeerConnected(index), 0);
    }
}

// Application 0 is named, so the 1000 ms timer reports its rate every second.
TEST_F(A2AModelTest, TheTimersDriveTheApplications) {
    EXPECT_TRUE(pumpUntil([&] { return listener.rates >= 2; }, 5000));
    model->notifyA2Adata("APPLICATION VelmoraOne0000 STREAMS bob:3");
    link.fake.clearCommands();
    // 601 ticks of 20 ms: a keep-alive from the timer alone.
    EXPECT_TRUE(pumpUntil(
        [&] {
            return countPrefixed(link.fake.commands(),
                                 "ALTER APPLICATION VelmoraOne0000 WRITE bob:3") == 1;
        },
        40000));
    model->resetAll();
    EXPECT_EQ(model->isGateOpen(), 0);
}

// The four unnamed applications carry no index of their own (0 until named):
// a report from any of them would overwrite application 0's rates with zeros.
TEST_F(A2AModelTest, OnlyTheNamedApplicationReportsRates) {
    listener.indexes.clear();
    model->tick1000();
    EXPECT_EQ(listener.indexes, std::vector<int>{0});
}

} // namespace
