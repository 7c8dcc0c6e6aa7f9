// The settings store: the user's choices held in memory and kept in the profile
// file "DranvelOne.ini" of the directory that was current at construction
// (start-up makes that the program's own folder). Setters change memory only;
// the file changes through save().
#pragma once

#include "settings/CVelmoraPropaty.h"

#include <string>

class CPropaty : public CVelmoraPropaty {
  public:
    CPropaty();
    ~CPropaty() override;

    void load(); // replaces every value with the file's, or the defaults for missing keys
    void save(); // writes every value

    const std::string& getIniPath() const { return iniPath; }
    const std::string& getDirectory() const { return directory; }
    // CLASSIC= of section SYSTEM, like FILE= below read by load() only: a
    // user sets it by hand to pair the gate with a classic one.
    // FILE= of section RECORD as written (empty: no record file). Read by
    // load() only: save() leaves the key as the user wrote it.
    const std::string& getRecordFile() const { return recordFile; }

    int getEnableUser() override;
    void setEnableUser(int enable) override;
    int isApplicationEnabled(int index) override;
    void reservedSlot3(int first, int second) override;
    int getClientPort(int index) override;
    void setClientPort(int index, int port) override;
    int getAppMode() override;
    void setAppMode(int mode) override;
    const char* getServerHost(int index) override;
    void reservedSlot9(int index, const char* text) override;
    int getServerPort(int index) override;
    void setServerPort(int index, int port) override;
    int getAutoConnect() override;
    void setAutoConnect(int enable) override;
    std::string getAutoConnectUser() override;
    void setAutoConnectUser(const char* user) override;
    int reservedSlot16() override;
    void reservedSlot17(int value) override;
    void setSoundMode(int mode) override;
    int getSoundMode() override;
    void reservedSlot20() override;
    void reservedSlot21() override;
    int reservedSlot22() override;
    void reservedSlot23(int value) override;
    int reservedSlot24() override;
    void reservedSlot25(int value) override;
    int reservedSlot26() override;
    void reservedSlot27(int value) override;
    int reservedSlot28() override;
    void reservedSlot29(int value) override;
    int reservedSlot30() override;
    void reservedSlot31(int value) override;
    int isMultiStreamAllowed() override;
    const char* reservedSlot34() override;
    int isClassicOnly() override { return classicOnly; }
    void setClassicOnly(int value) { classicOnly = value ? 1 : 0; }
    // MAXCONNECTIONS= of section SYSTEM, read by load() only like CLASSIC=.
    int getConnectionLimit() override { return connectionLimit; }
    void setConnectionLimit(int value);

  private:
    const char* iniFileName;
    std::string directory;
    std::string iniPath;
    int appMode;
    int soundMode;
    int enableUser;
    int autoConnect;
    std::string autoConnectUser;
    int serverPort;
    int clientPort;
    std::string recordFile;
    int classicOnly;
    int connectionLimit;
};
