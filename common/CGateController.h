// What the panels and the settings dialog may ask of the gateway controller:
// its attach status, the selected contact, opening and closing the gate and the
// link states of the forwarded connection. The window classes in ui/ see only
// this face; the controller in app/ implements it, so neither folder reaches
// into the other. User-interface thread only.
#pragma once

#include <string>

class CGateController {
  public:
    virtual ~CGateController() = default;

    virtual int getAttachStatus() = 0;           // ATTACH_NONE (0) until the channel exists
    virtual void connect() = 0;                  // opens the gate to the selected contact
    virtual void disconnect() = 0;               // closes every stream
    virtual const char* getSelectedUser() = 0;   // null when there is no contact
    virtual int getSelectedUserStatus() = 0;     // -1 when there is no contact
    virtual int isSelectedUserConnectable() = 0; // 1 when the contact runs one of our applications
    virtual void selectNext() = 0;
    virtual void selectUser(const std::string& name) = 0;
    virtual int isAccepting(int applicationIndex) = 0;     // a local program may connect now
    virtual int isTcpConnected(int applicationIndex) = 0;  // a forwarded connection is up
    virtual int isPeerConnected(int applicationIndex) = 0; // the peer reports its connection up
};
