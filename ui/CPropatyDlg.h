// The settings dialog: sounds, whether any contact may connect, the automatic
// connection with its contact, and the port of the current mode. OK writes the
// values into the settings and saves the whole profile file; Cancel stores nothing.
#pragma once

#include "framework/CDataExchange.h"
#include "framework/CDialog.h"

#include <string>
#include <vector>

class CPropaty;
class CGateController;

class CPropatyDlg : public CDialog {
  public:
    CPropatyDlg();

    CWindowRef combo;
    int allowContacts = 0;
    int autoConnect = 0;
    int soundOn = 0;
    std::string autoConnectUser;
    CPropaty* settings = nullptr;          // not owned
    CGateController* controller = nullptr; // not owned; its user model lists the contacts

  protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(CDataExchange& dx) override;
    // Names of the contacts, in the user model's order.
    virtual std::vector<std::string> contactNames();

  private:
    bool isClientMode() const;
    void loadPort();
    void storePort();
    void fillContactList();
    void enableByMode();
};
