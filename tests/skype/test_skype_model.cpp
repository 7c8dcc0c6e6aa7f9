// The word splitter and the user model's parsing, driven through the receiver
// operations directly. The channel is never started here, so nothing is
// broadcast and every command the model sends simply fails.
#include "settings/CPropaty.h"
#include "skype/HB_SKYPECOM.h"
#include "skype/HB_SKYPEMODEL.h"
#include "skype/nextToken.h"
#include "tests/support/diag_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Each case gives nextToken a text, an optional delimiter and a buffer size, then checks the token
// written and the pointer returned for the rest. With no delimiter the cases split at spaces,
// controls, '.', '_' and ':'. A given delimiter replaces that set, yet a space still ends the
// word, and the single space after a delimiter is kept: "a, b" leaves " b".
TEST(NextToken, SplitsWordsAsTheGrammarSays) {
    struct Case {
        const char* text;
        const char* delimiter;
        size_t size;
        const char* token;
        const char* rest; // null: the word ended at the end of the text
    } cases[] = {
        {"  abc", nullptr, 16, "abc", nullptr},
        {"a,b", ",", 16, "a", "b"},
        {"a.b", nullptr, 16, "a", "b"},
        {"a, b", ",", 16, "a", " b"},
        {"a b", ",", 16, "a", "b"},
        {"a.b", " ", 16, "a.b", nullptr},
        {"\t\r\n\v\f x_y", nullptr, 16, "x", "y"},
        {"alice:12=5", nullptr, 16, "alice", "12=5"},
        {"", nullptr, 16, "", nullptr},
        {nullptr, ",", 16, "", nullptr},
        {"   ", nullptr, 16, "", nullptr},
        // Bytes of 0x80 and above never end a word.
        {"通信,b", ",", 16, "通信", "b"},
        // Overlong words: cut to size - 1, the rest of the word skipped.
        {"abcdef", nullptr, 4, "abc", nullptr},
        {"abcdef ghi", nullptr, 4, "abc", "ghi"},
        {"abcdef", nullptr, 1, "", nullptr},
        // A cut never leaves half a two-byte character.
        {"通信中", nullptr, 4, "通", nullptr},
    };
    // The buffer is filled with 'x' first, so a write past byte size - 1 shows up as a changed
    // byte at buffer[size]. No case uses a size above 16, so that check stays inside the 32-byte
    // buffer.
    for (const Case& c : cases) {
        char buffer[32];
        memset(buffer, 'x', sizeof buffer);
        const char* rest = nextToken(c.text, buffer, c.size, c.delimiter);
        std::string label = std::string("text '") + (c.text ? c.text : "(null)") + "'";
        EXPECT_STREQ(c.token, buffer) << label;
        // Example: "abcdef" with size 4 writes "abc" and its terminator into bytes 0 to 3, so
        // buffer[4] must still read 'x'.
        EXPECT_EQ('x', buffer[c.size]) << label << ": wrote past the token buffer";
        if (c.rest)
            EXPECT_STREQ(c.rest, rest) << label;
        else
            EXPECT_EQ(nullptr, rest) << label;
    }
}

namespace {

// Counts change notices. The tests compare against a count taken just before the step under test,
// so they check only the notices that step sends.
struct CountingListener : MODELLISTENER {
    int changes = 0;
    void notifyModelChange() override { ++changes; }
};

// Each test gets a fresh model singleton with the counting listener attached. TearDown destroys
// the model and then the channel, so no contact list or listener reaches the next test.
class ModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model = HB_SKYPEMODEL::instance();
        model->addListener(&listener);
    }
    void TearDown() override {
        HB_SKYPEMODEL::destroyInstance();
        HB_SKYPECOM::destroyInstance();
    }
    // Gives the contact names in stored order. statusOf returns -1 for a name not in the list,
    // which sets a missing contact apart from any status value.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const USERINFO& user : model->getUsers())
            out.push_back(user.name);
        return out;
    }
    int statusOf(const char* name) const {
        for (const USERINFO& user : model->getUsers())
            if (strcmp(user.name, name) == 0)
                return user.status;
        return -1;
    }

    DiagCapture capture; // keeps the failed sends' lines off the test output
    CountingListener listener;
    HB_SKYPEMODEL* model = nullptr;
};

} // namespace

// Every notifyUsers call sends exactly one change notice, even for empty text. Empty words between
// commas are dropped, so ",,a," yields just "a".
TEST_F(ModelTest, ContactListKeepsNonEmptyWordsInOrder) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"alice, bob", {"alice", "bob"}},
        {"a, b,", {"a", "b"}},
        {",,a,", {"a"}},
        {"", {}},
        {"  solo ", {"solo"}},
    };
    for (const Case& c : cases) {
        int before = listener.changes;
        model->notifyUsers(c.text);
        EXPECT_EQ(c.names, names()) << c.text;
        EXPECT_EQ(before + 1, listener.changes) << c.text;
    }
}

// This first sets up a selected, connectable "bob" who is online and flagged for application 2. A
// new list then replaces all of it: the selection goes back to the first entry, bob is offline
// again and every application flag is cleared.
TEST_F(ModelTest, ContactListReplyStartsFromNothing) {
    model->notifyUsers("alice, bob");
    model->notifyUser("bob ONLINESTATUS ONLINE");
    model->setApplicationUsers(2, "bob");
    model->selectNext();
    ASSERT_STREQ("bob", model->getSelectedUser());
    ASSERT_EQ(1, model->isSelectedUserConnectable());

    model->notifyUsers("carol, bob");
    EXPECT_STREQ("carol", model->getSelectedUser());
    EXPECT_EQ(USER_STATUS_OFFLINE, statusOf("bob"));
    for (const USERINFO& user : model->getUsers())
        for (int flag : user.application)
            EXPECT_EQ(0, flag) << user.name;
}

// A handle longer than the stored field is kept as its first 49 bytes. Lookups by the full 60-byte
// handle through isFriend, notifyUser and setApplicationUsers still find the cut record.
TEST_F(ModelTest, LongHandlesAreCutAndStillFindTheirRecord) {
    std::string longName(60, 'q');
    model->notifyUsers(("alice, " + longName).c_str());
    ASSERT_EQ(2u, model->getUsers().size());
    const USERINFO& stored = model->getUsers()[1];
    EXPECT_EQ(std::string(49, 'q'), std::string(stored.name));
    EXPECT_EQ(1, model->isFriend(longName.c_str()));
    model->notifyUser((longName + " ONLINESTATUS ONLINE").c_str());
    EXPECT_EQ(USER_STATUS_ONLINE, model->getUsers()[1].status);
    model->setApplicationUsers(0, longName.c_str());
    EXPECT_EQ(1, model->getUsers()[1].application[0]);

    // 25 two-byte characters: 50 bytes cut to 24 whole characters.
    std::string wide;
    // Example: 25 copies of a two-byte character make 50 bytes. A cut at 49 would split the 25th
    // character, so only 24 whole characters are kept, 48 bytes.
    for (int i = 0; i < 25; ++i)
        wide += "通";
    model->notifyUsers(wide.c_str());
    EXPECT_EQ(48u, strlen(model->getUsers()[0].name));

    // The current user's handle is cut the same way: only the first word is taken, at most 49
    // bytes of it.
    model->notifyCurrentUser((longName + " tail").c_str());
    EXPECT_EQ(std::string(49, 'q'), std::string(model->getCurrentUser()));
}

// Each case first rebuilds alice as online and me as offline, then applies one line. Only OFFLINE
// and UNKNOWN take alice offline, and AWAY leaves her online. Lines that are malformed, name
// another property or name an unknown user change nothing, and no status line sends a change
// notice.
TEST_F(ModelTest, ContactStatusLines) {
    struct Case {
        const char* line;
        int alice;
        int me;
    } cases[] = {
        {"alice ONLINESTATUS OFFLINE", USER_STATUS_OFFLINE, USER_STATUS_OFFLINE},
        {"alice ONLINESTATUS UNKNOWN", USER_STATUS_OFFLINE, USER_STATUS_OFFLINE},
        {"alice ONLINESTATUS AWAY", USER_STATUS_ONLINE, USER_STATUS_OFFLINE},
        {"alice ONLINESTATUS", USER_STATUS_ONLINE, USER_STATUS_OFFLINE},
        {"alice", USER_STATUS_ONLINE, USER_STATUS_OFFLINE},
        {"", USER_STATUS_ONLINE, USER_STATUS_OFFLINE},
        {"alice MOOD OFFLINE", USER_STATUS_ONLINE, USER_STATUS_OFFLINE},
        {"nobody ONLINESTATUS OFFLINE", USER_STATUS_ONLINE, USER_STATUS_OFFLINE},
        // The current user's own status never lands on a contact of the same name.
        {"me ONLINESTATUS ONLINE", USER_STATUS_ONLINE, USER_STATUS_OFFLINE},
    };
    for (const Case& c : cases) {
        model->notifyUsers("alice, me");
        model->notifyCurrentUser("me");
        model->notifyUser("alice ONLINESTATUS ONLINE");
        int before = listener.changes;
        model->notifyUser(c.line);
        EXPECT_EQ(c.alice, statusOf("alice")) << c.line;
        EXPECT_EQ(c.me, statusOf("me")) << c.line;
        EXPECT_EQ(before, listener.changes) << c.line;
    }
}

// Only BUDDYSTATUS 3 adds a contact, and only when the name is not listed yet; the new contact is
// appended as offline. Value 2 adds nothing, and none of these calls sends a change notice.
TEST_F(ModelTest, BuddyStatusThreeAddsAContactOnce) {
    model->notifyUsers("alice");
    int before = listener.changes;
    model->notifyUser("bob BUDDYSTATUS 2");
    model->notifyUser("carol BUDDYSTATUS 3");
    model->notifyUser("carol BUDDYSTATUS 3");
    model->notifyUser("alice BUDDYSTATUS 3");
    EXPECT_EQ((std::vector<std::string>{"alice", "carol"}), names());
    EXPECT_EQ(USER_STATUS_OFFLINE, statusOf("carol"));
    EXPECT_EQ(before, listener.changes);
}

// The handle stops at the first word break, here '.', and each call logs its raw argument.
TEST_F(ModelTest, CurrentUserTakesTheFirstWord) {
    model->notifyCurrentUser("me.x rest");
    EXPECT_STREQ("me", model->getCurrentUser());
    EXPECT_TRUE(capture.contains("HB_SKYPEMODEL::notifyCurrentUser(me.x rest)\n"));
    model->notifyCurrentUserOnlineStatus("ONLINE");
    EXPECT_TRUE(capture.contains("HB_SKYPEMODEL::notifyCurrentUserOnlineStatus(ONLINE)\n"));
}

// With an empty list every selection query gives its empty value: null, -1 or 0. selectNext still
// sends one change notice.
TEST_F(ModelTest, SelectionWithoutContacts) {
    EXPECT_EQ(nullptr, model->getSelectedUser());
    EXPECT_EQ(-1, model->getSelectedUserStatus());
    EXPECT_EQ(0, model->isSelectedUserConnectable());
    EXPECT_EQ(0, model->isSelectedUser("alice"));
    model->selectNext();
    EXPECT_EQ(nullptr, model->getSelectedUser());
    EXPECT_EQ(1, listener.changes);
}

// The list has four entries, with "b" twice. Two steps from "a" reach "c", and two more wrap
// through the second "b" back to "a". selectUser("b") picks the later "b" at index 3, so the next
// step wraps to "a". All three of the last calls send a notice, including the one naming an
// unknown user.
TEST_F(ModelTest, SelectionStepsWrapsAndSelectsByName) {
    model->notifyUsers("a, b, c, b");
    model->selectNext();
    model->selectNext();
    EXPECT_STREQ("c", model->getSelectedUser());
    model->selectNext();
    model->selectNext();
    EXPECT_STREQ("a", model->getSelectedUser());

    int before = listener.changes;
    model->selectUser("nobody");
    EXPECT_STREQ("a", model->getSelectedUser());
    model->selectUser("b"); // the last of equal names wins
    model->selectNext();
    EXPECT_STREQ("a", model->getSelectedUser());
    EXPECT_EQ(before + 3, listener.changes);
}

// The name list splits on spaces and skips empty words. Applications 5 and -1 are ignored, so four
// calls send only two notices. Once alice, the selected first contact, is flagged for application
// 3, she becomes connectable. An empty list clears only that application's flags, so bob keeps
// application 1.
TEST_F(ModelTest, ApplicationFlags) {
    model->notifyUsers("alice, bob, carol");
    int before = listener.changes;
    model->setApplicationUsers(1, "bob  carol ");
    model->setApplicationUsers(3, "alice");
    model->setApplicationUsers(5, "alice"); // no such application
    model->setApplicationUsers(-1, "alice");
    const std::vector<USERINFO>& users = model->getUsers();
    EXPECT_EQ((std::vector<int>{0, 1, 1}),
              (std::vector<int>{users[0].application[1], users[1].application[1],
                                users[2].application[1]}));
    EXPECT_EQ(1, users[0].application[3]);
    EXPECT_EQ(1, model->isSelectedUserConnectable());
    EXPECT_EQ(before + 2, listener.changes);

    model->setApplicationUsers(3, "");
    EXPECT_EQ(0, users[0].application[3]);
    EXPECT_EQ(0, model->isSelectedUserConnectable());
    EXPECT_EQ(1, users[1].application[1]);
}

// isUserAllowed follows the setting made through CPropaty. With ENABLEUSER 0 only the selected
// contact is admitted, which here is alice, the first entry. With 1 any listed contact is
// admitted, and a name not in the list never is.
TEST_F(ModelTest, AdmissionFollowsTheSetting) {
    CPropaty settings;
    model->notifyUsers("alice, bob");
    struct Case {
        int enableUser;
        const char* peer;
        int allowed;
    } cases[] = {
        {0, "alice", 1}, {0, "bob", 0}, {0, "carol", 0},
        {1, "alice", 1}, {1, "bob", 1}, {1, "carol", 0},
    };
    for (const Case& c : cases) {
        settings.setEnableUser(c.enableUser);
        EXPECT_EQ(c.allowed, model->isUserAllowed(c.peer))
            << "ENABLEUSER " << c.enableUser << " peer " << c.peer;
    }
}

// reset empties the list, the current user and the selection, and sends exactly one change notice.
TEST_F(ModelTest, ResetForgetsEverything) {
    model->notifyUsers("alice, bob");
    model->notifyCurrentUser("me");
    model->selectNext();
    int before = listener.changes;
    model->reset();
    EXPECT_TRUE(model->getUsers().empty());
    EXPECT_STREQ("", model->getCurrentUser());
    EXPECT_EQ(nullptr, model->getSelectedUser());
    EXPECT_EQ(before + 1, listener.changes);
}
