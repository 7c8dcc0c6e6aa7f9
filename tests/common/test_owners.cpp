// Handing a socket from one owner to another: whatever the moves, each socket
// is closed exactly once, by the owner that holds it last.
#include "common/Owners.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

bool isOpenSocket(SOCKET s) {
    int type = 0;
    int length = sizeof type;
    return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

} // namespace

TEST(ScopedSocket, AMovedSocketIsClosedOnceByItsLastOwner) {
    SOCKET first = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET second = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, first);
    ASSERT_NE(INVALID_SOCKET, second);
    {
        ScopedSocket target(second);
        {
            ScopedSocket source(first);
            ScopedSocket moved(std::move(source));
            target = std::move(moved);
            EXPECT_FALSE(source.valid());
            EXPECT_FALSE(moved.valid());
        } // the owners moved from end here and must leave the socket alone
        EXPECT_EQ(first, target.get());
        EXPECT_TRUE(isOpenSocket(first)) << "an owner moved from closed the socket";
        EXPECT_FALSE(isOpenSocket(second))
            << "the socket replaced by the assignment was not closed";
    }
    EXPECT_FALSE(isOpenSocket(first));
}
