// The gateway controller: the one object through which the window side reaches
// the messenger link and the tunnel. start() creates the command channel, the
// user model and the A2A model (in that order, so every attach notification
// reaches the controller first), names the system's application and starts the
// link; the destructor ends those singletons again in reverse order. In between
// it relays the lower layers' events to its listeners and forwards the panels'
// one-line operations and queries. User-interface thread only.
#pragma once

#include "app/CConnectionBook.h"
#include "app/CVelmoraForTcpComListener.h"
#include "common/CGateController.h"
#include "skype/HB_SKYPECOMUSER.h"
#include "skype/MODELLISTENER.h"
#include "tunnel/HB_A2AMODELLISTENER.h"

#include <windows.h>

#include <string>
#include <vector>

class HB_SKYPECOM;
class HB_SKYPEMODEL;
class HB_A2AMODEL;

// The messenger application name under which both peers meet.
#define VELMORA_APPLICATION_NAME "VelmoraOne0000"

class CVelmoraForTcpCom : public CGateController,
                          public HB_SKYPECOMUSER,
                          public MODELLISTENER,
                          public HB_A2AMODELLISTENER {
  public:
    CVelmoraForTcpCom();
    virtual ~CVelmoraForTcpCom();
    CVelmoraForTcpCom(const CVelmoraForTcpCom&) = delete;
    CVelmoraForTcpCom& operator=(const CVelmoraForTcpCom&) = delete;

    // Appends a listener (not owned, never removed). Register before start().
    void addListener(CVelmoraForTcpComListener* listener);
    // Wires and starts the lower layers on the main window. Called once.
    void start(HWND parent);

    // HB_SKYPECOMUSER: only the attach status matters here.
    void notifyConnectStatsuChange(int status) override;
    void notifyCurrentUser(const char* text) override;
    void notifyCurrentUserOnlineStatus(const char* text) override;
    void notifyUsers(const char* text) override;
    void notifyUser(const char* text) override;
    void notifyA2Adata(const char* line) override;

    // MODELLISTENER
    void notifyModelChange() override;

    // HB_A2AMODELLISTENER
    void notifyStreamChange() override;
    void notifyTransferRate(int applicationIndex, double bytesSent, double bytesReceived) override;

    // Window side (CGateController). Apart from getAttachStatus these are called only after
    // start().
    int getAttachStatus() override;
    void connect() override;
    void disconnect() override;
    const char* getSelectedUser() override;
    int getSelectedUserStatus() override;
    int isSelectedUserConnectable() override;
    void selectNext() override;
    void selectUser(const std::string& name) override;
    void selectUser(const char* name);
    int isGateOpen(); // 1 when some application holds a stream slot
    int isAccepting(int applicationIndex) override;
    int isTcpConnected(int applicationIndex) override;
    int isPeerConnected(int applicationIndex) override;

    // The record of connections ([RECORD] FILE= names its file; empty: none).
    void setRecordFile(const std::string& path) { book.setRecordFile(path); }
    const CConnectionRecord& getRecord() const { return book.getRecord(); }
    // The connection application 0 relays now; 0 when none is up.
    // The connections being relayed now, of every stream.
    std::vector<ConnectionFacts> getCurrentConnections();
    // The rates application 0 reported last (payload bytes of the last second).
    double getSentRate() const { return sentRate; }
    double getReceivedRate() const { return receivedRate; }

  private:
    HWND parentWindow;
    HB_SKYPECOM* channel;
    HB_SKYPEMODEL* model;
    HB_A2AMODEL* a2a;
    std::vector<CVelmoraForTcpComListener*> listeners;
    // Ends after the destructor's body has ended the lower layers: the
    // connections their stop ended are still taken into the record.
    CConnectionBook book;
    double sentRate;
    double receivedRate;

    void openThrowawayListener();
};
