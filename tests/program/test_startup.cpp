// Start-up pieces that need no window: the switches of the command line, the
// lines that report them, the program folder and the single-instance name.
#include "app/CDranvelOneApp.h"
#include "common/flags.h"
#include "tests/support/diag_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct SwitchCase {
    std::vector<const char*> args; // after the program name
    int debug;
    int local;
};

class Switches : public ::testing::Test {
  protected:
    void SetUp() override { debugMode = 0, localOnly = 1; }
    void TearDown() override { debugMode = 0, localOnly = 1; }
};

TEST_F(Switches, OnlyTheExactArgumentsCount) {
    const SwitchCase cases[] = {
        {{}, 0, 1},
        {{"-s652"}, 0, 1},
        {{"-D1190"}, 0, 1},
        {{"/D119"}, 0, 1},
        {{"-S6520"}, 0, 1},
        {{"-S652 "}, 0, 1},
        {{"-nolocalonly"}, 0, 1},
        {{"-S652"}, 1, 1},
        {{"-NOLOCALONLY"}, 0, 0},
        {{"-S652", "-NOLOCALONLY"}, 1, 0},
        {{"-NOLOCALONLY", "x", "-S652"}, 1, 0},
    };
    for (const SwitchCase& c : cases) {
        debugMode = 0, localOnly = 1;
        std::vector<char*> argv = {const_cast<char*>("DranvelOne.exe")};
        for (const char* arg : c.args)
            argv.push_back(const_cast<char*>(arg));
        CDranvelOneApp::applySwitches(static_cast<int>(argv.size()), argv.data());
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(c.debug, debugMode) << label;
        EXPECT_EQ(c.local, localOnly) << label;
    }
}

TEST_F(Switches, ArgumentLinesNumberFromOneAndNameDebugMode) {
    char* argv[] = {const_cast<char*>("DranvelOne.exe"), const_cast<char*>("-NOLOCALONLY"),
                    const_cast<char*>("-S652")};
    DiagCapture capture;
    CDranvelOneApp::writeArgumentLines(3, argv);
    EXPECT_EQ("1番目の引数=-NOLOCALONLY\n2番目の引数=-S652\nDEBUGMODE ON\n", capture.text());
}

TEST(ProgramFolder, IsThePathBeforeItsLastBackslash) {
    EXPECT_EQ("C:\\Program Files\\Dranvel One",
              CDranvelOneApp::folderOf("C:\\Program Files\\Dranvel One\\DranvelOne.exe"));
    EXPECT_EQ("", CDranvelOneApp::folderOf("DranvelOne.exe"));
    EXPECT_EQ("", CDranvelOneApp::folderOf(nullptr));
    // The module's own path, not the command line's first word: absolute,
    // unquoted, and the folder this test program lies in.
    std::string folder = CDranvelOneApp::moduleFolder();
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    EXPECT_FALSE(folder.empty());
    EXPECT_EQ(0u, std::string(path).find(folder + "\\"));
    EXPECT_EQ(std::string::npos, folder.find('"'));
}

TEST(SingleInstance, MutexNameIsThePrefixAndTheTitleInCp932) {
    // "Ⅱ" of code page 932 is the two bytes 0x87 0x55.
    EXPECT_EQ(std::string("__HOLLOWBROOK__VelmoraOne \x87\x55"), CDranvelOneApp::mutexName());
}

} // namespace
