// The settings store as the rest of the program sees it: an abstract interface
// whose one instance (a CPropaty owned by the main dialog) is reachable from
// every layer through getInstance(). The operations keep the slot order of the
// original interface, unused slots included, so the table reads the same in
// both places; the index argument of the port and host operations names an
// application and is ignored by the one implementation.
#pragma once

#include <string>

#define APPMODE_SERVER 0
#define APPMODE_CLIENT 1

class CVelmoraPropaty {
  public:
    // The last object constructed, or null before the first construction.
    static CVelmoraPropaty* getInstance();

    CVelmoraPropaty();
    CVelmoraPropaty(const CVelmoraPropaty&) = delete;
    CVelmoraPropaty& operator=(const CVelmoraPropaty&) = delete;

    virtual int getEnableUser() = 0;                             // 0
    virtual void setEnableUser(int enable) = 0;                  // 1
    virtual int isApplicationEnabled(int index) = 0;             // 2
    virtual void reservedSlot3(int first, int second) = 0;       // 3
    virtual int getClientPort(int index) = 0;                    // 4
    virtual void setClientPort(int index, int port) = 0;         // 5
    virtual int getAppMode() = 0;                                // 6
    virtual void setAppMode(int mode) = 0;                       // 7
    virtual const char* getServerHost(int index) = 0;            // 8
    virtual void reservedSlot9(int index, const char* text) = 0; // 9
    virtual int getServerPort(int index) = 0;                    // 10
    virtual void setServerPort(int index, int port) = 0;         // 11
    virtual int getAutoConnect() = 0;                            // 12
    virtual void setAutoConnect(int enable) = 0;                 // 13
    virtual std::string getAutoConnectUser() = 0;                // 14
    virtual void setAutoConnectUser(const char* user) = 0;       // 15
    virtual int reservedSlot16() = 0;                            // 16
    virtual void reservedSlot17(int value) = 0;                  // 17
    virtual void setSoundMode(int mode) = 0;                     // 18
    virtual int getSoundMode() = 0;                              // 19
    virtual void reservedSlot20() = 0;                           // 20
    virtual void reservedSlot21() = 0;                           // 21
    virtual int reservedSlot22() = 0;                            // 22
    virtual void reservedSlot23(int value) = 0;                  // 23
    virtual int reservedSlot24() = 0;                            // 24
    virtual void reservedSlot25(int value) = 0;                  // 25
    virtual int reservedSlot26() = 0;                            // 26
    virtual void reservedSlot27(int value) = 0;                  // 27
    virtual int reservedSlot28() = 0;                            // 28
    virtual void reservedSlot29(int value) = 0;                  // 29
    virtual int reservedSlot30() = 0;                            // 30
    virtual void reservedSlot31(int value) = 0;                  // 31
    virtual int isMultiStreamAllowed() = 0;                      // 32
    virtual ~CVelmoraPropaty();                                  // 33
    virtual const char* reservedSlot34() = 0;                    // 34
    // Beyond the original slots: 1 when the gate announces nothing to its
    // peers and speaks only the classic protocol (key CLASSIC of SYSTEM).
    virtual int isClassicOnly() = 0;
    // How many connections a stream carries at once between gates of this
    // version (key MAXCONNECTIONS of SYSTEM, 1 to 1024, default 64).
    virtual int getConnectionLimit() = 0;

  private:
    static CVelmoraPropaty* instance;
};
