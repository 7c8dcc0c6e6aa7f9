// The command lines sent to the messenger: their exact bytes, and that a line
// longer than the caller's buffer is cut there and never written past it.
#include "skype/MessengerCommands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct CommandCase {
    const char* name;
    std::function<bool(char*, size_t)> format;
    std::string text;
};

std::vector<CommandCase> commandCases(const char* application, const char* user) {
    const std::string app = application;
    const std::string who = user;
    return {
        {"online status", [=](char* b, size_t n) { return formatGetUserOnlineStatus(b, n, user); },
         "GET USER " + who + " ONLINESTATUS"},
        {"create", [=](char* b, size_t n) { return formatCreateApplication(b, n, application); },
         "CREATE APPLICATION " + app},
        {"connectable",
         [=](char* b, size_t n) { return formatGetApplicationConnectable(b, n, application); },
         "GET APPLICATION " + app + " CONNECTABLE"},
        {"connect", [=](char* b, size_t n) { return formatConnectUser(b, n, application, user); },
         "ALTER APPLICATION " + app + " CONNECT " + who},
        {"disconnect",
         [=](char* b, size_t n) { return formatDisconnectStream(b, n, application, user, 7); },
         "ALTER APPLICATION " + app + " DISCONNECT " + who + ":7"},
        {"read", [=](char* b, size_t n) { return formatReadStream(b, n, application, user, -3); },
         "ALTER APPLICATION " + app + " READ " + who + ":-3"},
        {"write",
         [=](char* b, size_t n) {
             return formatWriteStream(b, n, application, user, 2147483647, "0A1B");
         },
         "ALTER APPLICATION " + app + " WRITE " + who + ":2147483647 0A1B"},
        {"connect echo", [=](char* b, size_t n) { return formatConnectEcho(b, n, user); },
         "CONNECT " + who},
        {"stream address", [=](char* b, size_t n) { return formatStreamAddress(b, n, user, 12); },
         who + ":12"},
    };
}

TEST(MessengerCommands, WritesEveryCommandExactly) {
    for (const CommandCase& c : commandCases("VelmoraOne0000", "alice")) {
        char buffer[1024];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_TRUE(c.format(buffer, sizeof buffer)) << c.name;
        EXPECT_EQ(c.text, std::string(buffer)) << c.name;
    }
    // The application name goes in as it is, even when empty.
    for (const CommandCase& c : commandCases("", "bob")) {
        char buffer[1024];
        EXPECT_TRUE(c.format(buffer, sizeof buffer)) << c.name;
        EXPECT_EQ(c.text, std::string(buffer)) << c.name;
    }
}

// A line one byte too long for its buffer, and a name far longer than any
// buffer, are cut to size - 1 bytes; the bytes after the buffer stay untouched.
TEST(MessengerCommands, TooLongLineIsCutInsideTheBuffer) {
    const std::string longName(300, 'n');
    for (const CommandCase& c : commandCases(longName.c_str(), longName.c_str())) {
        for (size_t size : {c.text.size() + 1, c.text.size(), size_t(100), size_t(1)}) {
            const bool fits = size > c.text.size();
            std::vector<char> memory(size + 16, 'G');
            EXPECT_EQ(fits, c.format(memory.data(), size)) << c.name << " size " << size;
            EXPECT_EQ(c.text.substr(0, size - 1), std::string(memory.data())) << c.name;
            EXPECT_EQ(std::string(16, 'G'), std::string(memory.data() + size, 16))
                << c.name << " size " << size;
        }
    }
}

} // namespace
