// The command channel against a fake client window in the same process:
// discovery and attach, commands on the wire, lines routed to the receivers,
// refused senders, failed sends and lines that arrive during a send.
#include "common/Owners.h"
#include "skype/HB_SKYPECOM.h"
#include "skype/HB_SKYPEMODEL.h"
#include "tests/support/diag_capture.h"
#include "tests/support/fake_skype.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes every call as one entry of a shared journal, so the order across
// receivers is visible too.
struct Recorder : HB_SKYPECOMUSER {
    Recorder(std::vector<std::string>& journal, const char* tag) : journal(journal), tag(tag) {}
    void notifyConnectStatsuChange(int status) override { add("status", std::to_string(status)); }
    void notifyCurrentUser(const char* text) override { add("current", text); }
    void notifyCurrentUserOnlineStatus(const char* text) override { add("userstatus", text); }
    void notifyUsers(const char* text) override { add("users", text); }
    void notifyUser(const char* text) override { add("user", text); }
    void notifyA2Adata(const char* line) override { add("a2a", line); }
    void add(const char* slot, const std::string& text) {
        journal.push_back(std::string(tag) + slot + ":" + text);
    }
    std::vector<std::string>& journal;
    const char* tag;
};

// Returns once every message posted to this thread so far has been handled:
// a timer message is made only while no posted message waits.
bool timerFired = false;
void CALLBACK onSettleTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    timerFired = true;
}
bool settle() {
    timerFired = false;
    SetTimer(nullptr, 0, 1, onSettleTimer);
    return pumpUntil([] { return timerFired; });
}

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        parent.reset(CreateWindowExA(0, "STATIC", "owner", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                     nullptr, GetModuleHandleA(nullptr), nullptr));
        ASSERT_NE(nullptr, parent.get());
        com = HB_SKYPECOM::instance();
        com->addUser(&recorder);
    }
    void TearDown() override {
        HB_SKYPEMODEL::destroyInstance();
        HB_SKYPECOM::destroyInstance();
        parent.reset();
        pumpFor(0);
    }
    // Starts the channel and waits for the first attach answer.
    bool startAndWaitForAnswer() {
        com->start(parent.get());
        return pumpUntil([&] { return !journal.empty(); });
    }
    bool attach(FakeSkype& fake) {
        if (!startAndWaitForAnswer())
            return false;
        journal.clear();
        return com->getAttachStatus() == ATTACH_SUCCESS && com->getSkypeWindow() == fake.hwnd();
    }
    void tick() { SendMessageA(com->getOwnWindow(), WM_TIMER, 1, 0); }

    DiagCapture capture;
    std::vector<std::string> journal;
    Recorder recorder{journal, ""};
    OwnedWindow parent;
    HB_SKYPECOM* com = nullptr;
};

} // namespace

TEST_F(ChannelTest, StartRegistersTheMessagesAndBroadcastsOnce) {
    FakeSkype fake(FakeSkype::noAnswer());
    com->start(parent.get());
    EXPECT_TRUE(pumpUntil([&] { return fake.discoverCount() == 1; }));
    EXPECT_EQ(com->getOwnWindow(), fake.client());
    EXPECT_EQ(ATTACH_NONE, com->getAttachStatus());
    EXPECT_TRUE(
        capture.contains("RegisterWindowMessage(Get SkypeControlAPIAttach Message):message="));
    EXPECT_TRUE(capture.contains("RegisterWindowMessage(Get SkypeControlAPIDiscover):message="));
    EXPECT_TRUE(capture.contains("Message to skype(0):skypeControlAPIDiscover\n"
                                 "●<-broadcastMessage() to skype ret=1\n"));
}

TEST(ChannelAttach, EachAttachCodeSetsItsStatus) {
    struct Case {
        int code;
        int status;
        bool storesWindow;
        const char* log;
    } cases[] = {
        {0, ATTACH_SUCCESS, true, "CTLAPI->:SKYPECONTROLAPI_ATTACH_SUCCESS, SkypeHandle="},
        {1, ATTACH_PENDING_AUTHORIZATION, false,
         "CTLAPI->:SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION\n"},
        {2, ATTACH_REFUSED, false, "CTLAPI->:SKYPECONTROLAPI_ATTACH_REFUSE\n"},
        {3, ATTACH_NOT_AVAILABLE, false, "CTLAPI->:SKYPECONTROLAPI_ATTCH_NOT_AVAILABLE\n"},
        {0x8001, ATTACH_API_AVAILABLE, false, "CTLAPI->:SKYPECONTROLAPI_ATTCH_API_AVAILABLE\n"},
        {7, ATTACH_NONE, false, "**MSG OWARI\n"}, // unknown: nothing changes, still told
    };
    for (const Case& c : cases) {
        DiagCapture capture;
        std::vector<std::string> journal;
        Recorder first(journal, "1."), second(journal, "2.");
        HB_SKYPECOM* com = HB_SKYPECOM::instance();
        com->addUser(&first);
        com->addUser(nullptr); // empty entries are skipped
        com->addUser(&second);
        FakeSkype fake({c.code});
        com->start(nullptr);
        EXPECT_TRUE(pumpUntil([&] { return journal.size() == 2; })) << c.code;
        std::string status = std::to_string(c.status);
        EXPECT_EQ((std::vector<std::string>{"1.status:" + status, "2.status:" + status}), journal)
            << c.code;
        EXPECT_EQ(c.status, com->getAttachStatus()) << c.code;
        EXPECT_EQ(c.storesWindow ? fake.hwnd() : nullptr, com->getSkypeWindow()) << c.code;
        EXPECT_TRUE(capture.contains(c.log)) << c.code;
        EXPECT_TRUE(capture.contains("**MSG OWARI\n")) << c.code;
        HB_SKYPECOM::destroyInstance();
        pumpFor(0);
    }
}

TEST_F(ChannelTest, LatePendingAnswerKeepsTheAttach) {
    FakeSkype fake({0, 1});
    com->start(parent.get());
    ASSERT_TRUE(pumpUntil([&] { return journal.size() == 2; }));
    EXPECT_EQ(ATTACH_SUCCESS, com->getAttachStatus());
    EXPECT_EQ(fake.hwnd(), com->getSkypeWindow());
    EXPECT_EQ((std::vector<std::string>{"status:1", "status:1"}), journal);
}

// The channel's own 5 s timer runs as well: on a slow machine it may add a
// broadcast of its own, so the counts are taken relative to the last one.
TEST_F(ChannelTest, TicksBroadcastAgainUntilAnAttachSucceeds) {
    FakeSkype fake({2});
    ASSERT_TRUE(startAndWaitForAnswer());
    EXPECT_EQ(ATTACH_REFUSED, com->getAttachStatus());
    int before = fake.discoverCount();
    tick();
    EXPECT_TRUE(pumpUntil([&] { return fake.discoverCount() > before; }));
    EXPECT_EQ(ATTACH_REFUSED, com->getAttachStatus());

    fake.setAttachCodes({0});
    tick();
    EXPECT_TRUE(pumpUntil([&] { return com->getAttachStatus() == ATTACH_SUCCESS; }));
    // Attached: the ticks are idle, the timer's own ones too.
    ASSERT_TRUE(settle());
    int attached = fake.discoverCount();
    tick();
    ASSERT_TRUE(settle());
    EXPECT_EQ(attached, fake.discoverCount());
    // A refusal after the attach changes the status but keeps the client window.
    fake.sendAttach(com->getOwnWindow(), 2);
    EXPECT_EQ(ATTACH_REFUSED, com->getAttachStatus());
    EXPECT_EQ(fake.hwnd(), com->getSkypeWindow());
}

TEST_F(ChannelTest, CommandsArriveByteForByte) {
    FakeSkype fake;
    ASSERT_TRUE(attach(fake));
    std::string longCommand = "ALTER APPLICATION x WRITE bob:1 " + std::string(600, 'f');
    EXPECT_NE(0, com->sendCommand("SEARCH FRIENDS"));
    EXPECT_NE(0, com->sendCommand("GET USER 通信 ONLINESTATUS"));
    EXPECT_NE(0, com->sendCommand(longCommand.c_str()));

    const auto& raw = fake.rawCommands();
    ASSERT_EQ(3u, raw.size());
    EXPECT_EQ(std::string("SEARCH FRIENDS\0", 15), raw[0].bytes);
    EXPECT_EQ(std::string("GET USER 通信 ONLINESTATUS") + '\0', raw[1].bytes);
    EXPECT_EQ(longCommand + '\0', raw[2].bytes);
    for (const auto& command : raw) {
        EXPECT_EQ(com->getOwnWindow(), command.sender);
        EXPECT_EQ(0u, command.data);
    }
    EXPECT_TRUE(capture.contains("<-(0): SEARCH FRIENDS\n"));
    // Only the log copy of a long command is cut, at 512 bytes.
    EXPECT_TRUE(capture.contains("<-(0): " + longCommand.substr(0, 512) + "\n"));
}

TEST_F(ChannelTest, LinesGoToTheirReceivers) {
    FakeSkype fake;
    ASSERT_TRUE(attach(fake));
    struct Case {
        std::string line;
        std::vector<std::string> calls;
        bool unsupported;
    } cases[] = {
        {"CREATE APPLICATION app", {"a2a:CREATE APPLICATION app"}, false},
        {"DELETE APPLICATION app", {"a2a:DELETE APPLICATION app"}, false},
        {"ALTER APPLICATION app READ bob:1 ab", {"a2a:ALTER APPLICATION app READ bob:1 ab"}, false},
        {"APPLICATION app STREAMS bob:1", {"a2a:APPLICATION app STREAMS bob:1"}, false},
        {"CURRENTUSERHANDLE me", {"current:me"}, false},
        {"USERSTATUS ONLINE", {"userstatus:ONLINE"}, false},
        {"USERS a, b", {"users:a, b"}, false},
        {"USER a ONLINESTATUS ONLINE", {"user:a ONLINESTATUS ONLINE"}, false},
        // A keyword with nothing after it passes an empty text.
        {"USERS", {"users:"}, false},
        {"USER", {"user:"}, false},
        {"CONNSTATUS ONLINE", {}, false},
        {"CALL 12 STATUS RINGING", {}, false},
        {"ERROR 68 Access denied", {}, true},
        {"", {}, true},
    };
    for (const Case& c : cases) {
        journal.clear();
        capture.clear();
        EXPECT_EQ(1, fake.sendLine(c.line)) << c.line;
        EXPECT_EQ(c.calls, journal) << c.line;
        EXPECT_TRUE(capture.contains("->(0): " + c.line + "\n")) << c.line;
        EXPECT_EQ(c.unsupported, capture.contains("未サポートの書式\n")) << c.line;
    }
}

TEST_F(ChannelTest, OddByteCountsStayInsideTheRecord) {
    FakeSkype fake;
    ASSERT_TRUE(attach(fake));
    // No NUL in the record: the text ends with the byte count.
    const char noNul[] = "USERS alXXXX";
    EXPECT_EQ(1, fake.sendBytes(noNul, 8));
    // A keyword that fills the whole record.
    EXPECT_EQ(1, fake.sendBytes("USERS", 5));
    // Zero bytes: logged, answered, not dispatched.
    EXPECT_EQ(1, fake.sendBytes("USER x", 0, nullptr, 7));
    EXPECT_EQ((std::vector<std::string>{"users:al", "users:"}), journal);
    EXPECT_TRUE(capture.contains("->(7): \n"));
}

TEST_F(ChannelTest, CopyDataFromAnyOtherWindowIsRefused) {
    FakeSkype fake(FakeSkype::noAnswer());
    com->start(parent.get());
    ASSERT_TRUE(pumpUntil([&] { return fake.discoverCount() == 1; }));
    // Not attached: neither the would-be client nor a sender of 0 gets in.
    EXPECT_EQ(0, fake.sendLine("USERS a", com->getOwnWindow()));
    COPYDATASTRUCT record = {0, 8, const_cast<char*>("USERS a")};
    EXPECT_EQ(0,
              SendMessageA(com->getOwnWindow(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record)));

    fake.sendAttach(com->getOwnWindow(), 0);
    ASSERT_EQ(ATTACH_SUCCESS, com->getAttachStatus());
    journal.clear();
    capture.clear();
    FakeSkype stranger(FakeSkype::noAnswer());
    EXPECT_EQ(0, stranger.sendLine("USERS a", com->getOwnWindow()));
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ("", capture.text());
}

TEST_F(ChannelTest, FailedSendDetachesAndTellsReceiversLater) {
    FakeSkype fake;
    ASSERT_TRUE(attach(fake));
    FakeSkype watcher(
        FakeSkype::noAnswer()); // counts the discover broadcasts once the client is gone
    fake.destroy();

    EXPECT_EQ(0, com->sendCommand("SEARCH FRIENDS"));
    EXPECT_EQ(0, com->sendCommand("GET CURRENTUSERHANDLE"));
    EXPECT_EQ(ATTACH_NONE, com->getAttachStatus());
    EXPECT_EQ(nullptr, com->getSkypeWindow());
    EXPECT_TRUE(journal.empty()) << "receivers called from inside the send";
    EXPECT_TRUE(capture.contains("Message to skype failure!!! ret=0\n"
                                 "★LUMCORSTATUS CHANGE SKYPECONTROLAPI_NO_ATTACH\n"));

    ASSERT_TRUE(settle());
    EXPECT_EQ((std::vector<std::string>{"status:0"}), journal);
    tick();
    EXPECT_TRUE(pumpUntil([&] { return watcher.discoverCount() >= 1; }));
}

// A restarted client announces itself (or attaches again at once) before the
// notice of the failed send is handled: the receivers hear the lines that came
// before the failure, then ATTACH_NONE, then the new status, and nothing after.
TEST_F(ChannelTest, AnAttachAfterAFailedSendComesAfterItsNotice) {
    FakeSkype fake;
    ASSERT_TRUE(attach(fake));
    for (int code : {0x8001, 0}) {
        fake.sendAttach(com->getOwnWindow(), 0);
        ASSERT_EQ(ATTACH_SUCCESS, com->getAttachStatus());
        journal.clear();
        fake.setCopyDataResult(0); // the client does not take the line
        fake.setInlineHook([&](const std::string&) { fake.sendLine("USERS z"); });
        EXPECT_EQ(0, com->sendCommand("SEARCH FRIENDS"));
        fake.setInlineHook(nullptr);
        fake.setCopyDataResult(1);
        EXPECT_TRUE(journal.empty()) << code;

        fake.sendAttach(com->getOwnWindow(), code);
        int status = code == 0 ? ATTACH_SUCCESS : ATTACH_API_AVAILABLE;
        std::vector<std::string> expected = {"users:z", "status:0",
                                             "status:" + std::to_string(status)};
        EXPECT_EQ(expected, journal) << code;
        EXPECT_EQ(status, com->getAttachStatus()) << code;
        ASSERT_TRUE(settle());
        EXPECT_EQ(expected, journal) << code;
    }
}

// The failure happens in a send made while another send is still waiting for
// the client, and the client's answer comes before that outer send returns:
// nobody is told inside the send, and afterwards the order still holds.
TEST_F(ChannelTest, AnAttachInsideASendWaitsBehindTheNotice) {
    FakeSkype fake;
    ASSERT_TRUE(attach(fake));
    fake.setInlineHook([&](const std::string& command) {
        if (command != "SEARCH FRIENDS")
            return;
        fake.setCopyDataResult(0);
        EXPECT_EQ(0, com->sendCommand("GET CURRENTUSERHANDLE"));
        fake.setCopyDataResult(1);
        EXPECT_EQ(1, fake.sendAttach(com->getOwnWindow(), 0x8001));
    });
    com->sendCommand("SEARCH FRIENDS");
    EXPECT_TRUE(journal.empty()) << "receivers called from inside the send";
    EXPECT_TRUE(pumpUntil([&] { return journal.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"status:0", "status:32769"}), journal);
    EXPECT_EQ(ATTACH_API_AVAILABLE, com->getAttachStatus());
}

TEST_F(ChannelTest, LinesDuringASendWaitForItToReturn) {
    FakeSkype fake;
    ASSERT_TRUE(attach(fake));
    fake.setInlineHook([&](const std::string& command) {
        fake.sendLine("USER a ONLINESTATUS ONLINE");
        fake.sendLine("ALTER APPLICATION app WRITE bob:1 00");
    });
    EXPECT_NE(0, com->sendCommand("ALTER APPLICATION app WRITE bob:1 00"));
    EXPECT_TRUE(journal.empty()) << "lines dispatched inside the send";
    // A line that comes straight after still queues behind them.
    fake.setInlineHook(nullptr);
    fake.sendLine("USERSTATUS AWAY");
    EXPECT_TRUE(journal.empty());

    EXPECT_TRUE(pumpUntil([&] { return journal.size() == 3; }));
    EXPECT_EQ(
        (std::vector<std::string>{"user:a ONLINESTATUS ONLINE",
                                  "a2a:ALTER APPLICATION app WRITE bob:1 00", "userstatus:AWAY"}),
        journal);
}

TEST_F(ChannelTest, LinesFromAFailedSendComeInOrderBeforeItsNotice) {
    FakeSkype fake;
    ASSERT_TRUE(attach(fake));
    fake.setCopyDataResult(0);
    fake.setInlineHook([&](const std::string&) {
        fake.sendLine("USERS z");
        fake.sendLine("APPLICATION app STREAMS bob:1");
    });
    EXPECT_EQ(0, com->sendCommand("SEARCH FRIENDS"));
    EXPECT_TRUE(journal.empty()) << "receivers called from inside the send";
    EXPECT_TRUE(pumpUntil([&] { return journal.size() == 3; }));
    EXPECT_EQ(
        (std::vector<std::string>{"users:z", "a2a:APPLICATION app STREAMS bob:1", "status:0"}),
        journal);
}

TEST_F(ChannelTest, ModelFillsItselfAfterTheAttach) {
    HB_SKYPEMODEL* model = HB_SKYPEMODEL::instance();
    FakeSkype fake;
    fake.addReply("SEARCH FRIENDS", {"USERS alice, bob,"});
    fake.addReply("GET USER alice ONLINESTATUS", {"USER alice ONLINESTATUS ONLINE"});
    fake.addReply("GET USER bob ONLINESTATUS", {"USER bob ONLINESTATUS OFFLINE"});
    fake.addReply("GET CURRENTUSERHANDLE", {"CURRENTUSERHANDLE me"});
    com->start(parent.get());
    ASSERT_TRUE(pumpUntil([&] { return std::string(model->getCurrentUser()) == "me"; }));
    EXPECT_EQ((std::vector<std::string>{"SEARCH FRIENDS", "GET USER alice ONLINESTATUS",
                                        "GET USER bob ONLINESTATUS", "GET CURRENTUSERHANDLE"}),
              fake.commands());
    ASSERT_EQ(2u, model->getUsers().size());
    EXPECT_EQ(USER_STATUS_ONLINE, model->getUsers()[0].status);
    EXPECT_EQ(USER_STATUS_OFFLINE, model->getUsers()[1].status);
    EXPECT_STREQ("alice", model->getSelectedUser());
}

TEST_F(ChannelTest, HiddenWindowGoesWithItsOwner) {
    FakeSkype fake(FakeSkype::noAnswer());
    com->start(parent.get());
    HWND own = com->getOwnWindow();
    ASSERT_TRUE(IsWindow(own));
    parent.reset(); // the owner window ends at this moment
    EXPECT_FALSE(IsWindow(own));
    EXPECT_EQ(nullptr, com->getOwnWindow());
    EXPECT_TRUE(capture.contains("HB_SKYPECOM::skypeWndProc() WM_DESTROY MESSAGE\n"));
}
