// The main of every GoogleTest program: Winsock is started once for the whole
// run, as each program's main does, so no test or helper has to start it.
#include "common/Owners.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    WinsockSession winsock;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
