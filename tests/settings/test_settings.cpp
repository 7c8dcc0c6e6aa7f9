#include "settings/CPropaty.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Each test works in a fresh folder of its own, made current before the store
// is built, the way start-up makes the program's folder current.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        char name[64];
        snprintf(name, sizeof name, "dranvel_settings_%lu_%d", GetCurrentProcessId(), counter++);
        folder = std::string(temp) + name;
        CreateDirectoryA(folder.c_str(), nullptr);
        GetCurrentDirectoryA(sizeof previous, previous);
        ASSERT_TRUE(SetCurrentDirectoryA(folder.c_str()));
        DeleteFileA(iniFile().c_str());
    }
    void TearDown() override {
        SetCurrentDirectoryA(previous);
        DeleteFileA(iniFile().c_str());
        RemoveDirectoryA(folder.c_str());
    }
    std::string iniFile() const { return folder + "\\DranvelOne.ini"; }
    void writeFile(const std::string& text) {
        FILE* f = fopen(iniFile().c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    std::string folder;
    char previous[MAX_PATH] = {};
    static int counter;
};
int SettingsTest::counter = 0;

} // namespace

TEST_F(SettingsTest, ConstructionRecordsTheInstanceAndThePath) {
    CPropaty store;
    EXPECT_EQ(&store, CVelmoraPropaty::getInstance());
    EXPECT_EQ(iniFile(), store.getIniPath());
    // Nothing is read before load(): both ports are still 0.
    EXPECT_EQ(0, store.getClientPort(0));
    EXPECT_EQ(0, store.getServerPort(0));
    EXPECT_EQ(1, store.getSoundMode());
}

TEST_F(SettingsTest, FirstStartWithoutFileGivesDefaults) {
    CPropaty store;
    store.load();
    CVelmoraPropaty* settings = CVelmoraPropaty::getInstance();
    EXPECT_EQ(APPMODE_SERVER, settings->getAppMode());
    EXPECT_EQ(1, settings->getSoundMode());
    EXPECT_EQ(0, settings->getEnableUser());
    EXPECT_EQ(0, settings->getAutoConnect());
    EXPECT_EQ("", settings->getAutoConnectUser());
    EXPECT_EQ(12000, settings->getClientPort(0));
    EXPECT_EQ(12000, settings->getServerPort(0));
    EXPECT_EQ(0, settings->isMultiStreamAllowed());
    for (int index : {0, 1, 4, -1}) {
        EXPECT_STREQ("localhost", settings->getServerHost(index));
        EXPECT_EQ(1, settings->isApplicationEnabled(index));
    }
    // load() reads only: no file appears.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(iniFile().c_str()));
}

TEST_F(SettingsTest, SaveThenLoadRestoresEveryValue) {
    struct Case {
        int appMode, enableUser, soundMode, autoConnect;
        const char* user;
        int clientPort, serverPort;
    } cases[] = {
        {APPMODE_CLIENT, 1, 0, 1, "alice", 5900, 22},
        {APPMODE_SERVER, 0, 1, 0, "", 0, 65535},     // an empty user is written as an empty value
        {APPMODE_CLIENT, 1, 1, 1, "ユーザ名", 1, 2}, // cp932 bytes unchanged
    };
    for (const Case& c : cases) {
        {
            CPropaty store;
            store.setAppMode(c.appMode);
            store.setEnableUser(c.enableUser);
            store.setSoundMode(c.soundMode);
            store.setAutoConnect(c.autoConnect);
            store.setAutoConnectUser(c.user);
            store.setClientPort(0, c.clientPort);
            store.setServerPort(0, c.serverPort);
            store.save();
        }
        CPropaty store;
        store.load();
        EXPECT_EQ(c.appMode, store.getAppMode());
        EXPECT_EQ(c.enableUser, store.getEnableUser());
        EXPECT_EQ(c.soundMode, store.getSoundMode());
        EXPECT_EQ(c.autoConnect, store.getAutoConnect());
        EXPECT_EQ(c.user, store.getAutoConnectUser());
        EXPECT_EQ(c.clientPort, store.getClientPort(0));
        EXPECT_EQ(c.serverPort, store.getServerPort(0));
    }
    char user[32] = "x";
    GetPrivateProfileStringA("CLIENT", "AUTOCONNECTUSER", "missing", user, sizeof user,
                             iniFile().c_str());
    EXPECT_STREQ("ユーザ名", user);
}

TEST_F(SettingsTest, SettersWithoutSaveAreLostAtTheNextStart) {
    {
        CPropaty store;
        store.load();
        store.setClientPort(0, 4000);
        store.setAutoConnectUser(nullptr);
        EXPECT_EQ("", store.getAutoConnectUser());
    }
    CPropaty store;
    store.load();
    EXPECT_EQ(12000, store.getClientPort(0));
}

TEST_F(SettingsTest, OddValuesInTheFileAreReadSafely) {
    std::string longName(600, 'u');
    writeFile("[SYSTEM]\r\nAPPMODE=abc\r\nENABLEUSER=7x\r\nSOUNDMODE=\r\n"
              "[CLIENT]\r\nAUTOCONNECT=-1\r\nAUTOCONNECTUSER=" +
              longName + "\r\nPORT=99999999999999\r\n[SERVER]\r\nPORT=123456\r\n");
    CPropaty store;
    store.load();
    // A key that is present but not a number reads as 0, not as its default.
    EXPECT_EQ(0, store.getAppMode());
    EXPECT_EQ(7, store.getEnableUser());
    // An empty value counts as missing for the profile API: the default stays.
    EXPECT_EQ(1, store.getSoundMode());
    EXPECT_EQ(-1, store.getAutoConnect());
    // Values are not limited: a port beyond 65535 is kept as it is.
    EXPECT_EQ(123456, store.getServerPort(0));
    // A number too large for an int is whatever the profile API makes of it;
    // what matters is that it is read through the API and nothing breaks.
    EXPECT_EQ(static_cast<int>(GetPrivateProfileIntA("CLIENT", "PORT", 12000, iniFile().c_str())),
              store.getClientPort(0));
    // The user name is bounded by its 261-byte buffer.
    std::string user = store.getAutoConnectUser();
    EXPECT_LE(user.size(), 260u);
    EXPECT_GT(user.size(), 0u);
    EXPECT_EQ(std::string(user.size(), 'u'), user);
}

TEST_F(SettingsTest, OverlongCp932NameIsNotCutInsideACharacter) {
    // 'a' followed by two-byte characters: a cut at 260 bytes would split one.
    std::string name = "a";
    for (int i = 0; i < 200; ++i)
        name += "名";
    writeFile("[CLIENT]\r\nAUTOCONNECTUSER=" + name + "\r\n");
    CPropaty store;
    store.load();
    std::string user = store.getAutoConnectUser();
    ASSERT_LE(user.size(), 260u);
    EXPECT_EQ(name.substr(0, user.size()), user);
    EXPECT_EQ(1u, user.size() % 2) << "ends in half a character";
}
