// The status-line model: texts by attach status, gate state and rates, and the
// six updates for which a message holds the line.
#include "skype/HB_SKYPECOMUSER.h"
#include "ui/CMsg.h"

#include <gtest/gtest.h>

namespace {

// Each row sets the five inputs on a fresh CMsg, runs one update and compares the text. Rates are
// shown divided by 1000 with one decimal: send 1500 gives S:1.5, and 123456 gives 123.5. Receive
// 49 still adds the rate part as R:0.0, because any positive rate adds it. Rows with up 8 add the
// count as 接続:8.
TEST(CMsg, StatusTextByStateAndRates) {
    struct Case {
        int attach, gate;
        double send, receive;
        const char* expected;
        // Value for connectionsUp; rows that omit it leave it 0.
        int up;
    } cases[] = {
        {ATTACH_NONE, 0, 0, 0, "通信ドライバと未接続"},
        {ATTACH_PENDING_AUTHORIZATION, 0, 0, 0, "通信ドライバと認証中"},
        {ATTACH_REFUSED, 1, 5000, 0, "通信ドライバと切断中"},
        {ATTACH_SUCCESS, 0, 5000, 5000, "Gateは閉じています"},
        {ATTACH_SUCCESS, 1, 0, 0, "Gateは開いています"},
        {ATTACH_SUCCESS, 1, 1500, 0, "Gateは開いています S:1.5,R:0.0 [KB/S]"},
        {ATTACH_SUCCESS, 1, 0, 49,
         "Gateは開いています S:0.0,R:0.0 [KB/S]"}, // any positive rate shows
        {ATTACH_SUCCESS, 1, 123456, 2000, "Gateは開いています S:123.5,R:2.0 [KB/S]"},
        {ATTACH_SUCCESS, 1, 1e300, 1, nullptr}, // huge rates: a long text, but no overflow
        // Several connections at once: their count, and the rates over all of them.
        {ATTACH_SUCCESS, 1, 0, 0, "Gateは開いています", 1},
        {ATTACH_SUCCESS, 1, 8000, 16000, "Gateは開いています 接続:8 S:8.0,R:16.0 [KB/S]", 8},
        {ATTACH_SUCCESS, 0, 8000, 0, "Gateは閉じています", 8},
    };
    for (const Case& c : cases) {
        CMsg msg;
        msg.attachStatus = c.attach;
        msg.gateOpen = c.gate;
        msg.sendRate = c.send;
        msg.receiveRate = c.receive;
        msg.connectionsUp = c.up;
        msg.update();
        // For 1e300 the exact digits are not fixed, so the check is only that the text starts with
        // the open-gate prefix and S:1.
        if (c.expected)
            EXPECT_EQ(c.expected, msg.getText()) << c.attach << "/" << c.send;
        else
            EXPECT_EQ(0u, msg.getText().find("Gateは開いています S:1")) << msg.getText();
    }
}

// First, an update with default fields gives the not-connected text. Then, with either of these
// two statuses, a further update leaves that text unchanged.
TEST(CMsg, NotAvailableStatusesLeaveTheTextAlone) {
    for (int status : {ATTACH_NOT_AVAILABLE, ATTACH_API_AVAILABLE}) {
        CMsg msg;
        msg.update();
        EXPECT_EQ("通信ドライバと未接続", msg.getText());
        msg.attachStatus = status;
        msg.update();
        EXPECT_EQ("通信ドライバと未接続", msg.getText()) << status;
    }
}

// setMessage shows the text at once, and six updates keep it. On the seventh update the state text
// returns, and it includes the sendRate set in the meantime: 2000 is shown as S:2.0.
TEST(CMsg, MessageHoldsForSixUpdatesThenTheStateReturns) {
    CMsg msg;
    msg.attachStatus = ATTACH_SUCCESS;
    msg.gateOpen = 1;
    msg.setMessage("接続操作を行いました");
    EXPECT_EQ("接続操作を行いました", msg.getText()); // at once
    msg.sendRate = 2000;                              // stored meanwhile, shown afterwards
    for (int i = 0; i < 6; ++i) {
        msg.update();
        EXPECT_EQ("接続操作を行いました", msg.getText()) << i;
    }
    msg.update();
    EXPECT_EQ("Gateは開いています S:2.0,R:0.0 [KB/S]", msg.getText());
}

// Four of the six updates for "first" are used up. Then "second" starts a full six again, and the
// seventh update falls back to the default not-connected text.
TEST(CMsg, NewMessageRestartsTheSixUpdates) {
    CMsg msg;
    msg.setMessage("first");
    for (int i = 0; i < 4; ++i)
        msg.update();
    msg.setMessage("second");
    for (int i = 0; i < 6; ++i) {
        msg.update();
        EXPECT_EQ("second", msg.getText()) << i;
    }
    msg.update();
    EXPECT_EQ("通信ドライバと未接続", msg.getText());
}

// While the status is not available, updates leave the text alone, so the hold never runs out even
// after ten updates.
TEST(CMsg, MessageStaysWhileTheLinkIsNotAvailable) {
    CMsg msg;
    msg.attachStatus = ATTACH_NOT_AVAILABLE;
    msg.setMessage("!alert");
    for (int i = 0; i < 10; ++i)
        msg.update();
    EXPECT_EQ("!alert", msg.getText());
}

} // namespace
