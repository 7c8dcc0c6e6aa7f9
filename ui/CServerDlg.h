// The panel of Server mode: the peer opens the gate, so "open" is refused here
// (except in debug mode); the user may close the gate and picks the contact
// that is allowed to connect. The "C" indicator lights only while a forwarded
// connection is established.
#pragma once

#include "ui/CPanelDlg.h"

class CServerDlg : public CPanelDlg {
  public:
    CServerDlg();
    ~CServerDlg() override;

    void OnBconnect() override;
    void OnBselect() override;

  protected:
    void showPort() override;
    void refreshLinks() override;
    bool linkIndicatorLit() const override { return tcpConnected != 0; }
};
