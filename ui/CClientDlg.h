// The panel of Client mode: the user picks the contact to tunnel to and opens
// or closes the gate; with automatic connection configured, the panel opens it
// by itself whenever the configured contact can be reached. The "C" indicator
// reads "L" while a local program may connect and "C" once one has.
#pragma once

#include "ui/CPanelDlg.h"

#include <string>

#define TIMER_AUTOCONNECT 3

class CClientDlg : public CPanelDlg {
  public:
    CClientDlg();
    ~CClientDlg() override;

    void OnBconnect() override;
    void OnBselect() override;

  protected:
    void OnTimer(UINT_PTR id) override;
    void DoDataExchange(CDataExchange& dx) override;
    void showPort() override;
    void refreshLinks() override;
    bool linkIndicatorLit() const override { return accepting || tcpConnected; }
    void startExtraTimers() override;
    void stopExtraTimers() override;

  private:
    void autoConnect();

    std::string stateText;
    int accepting = 0;
    int autoConnectCountdown = 0;
};
