// The mode dialog: Server (0) or Client (1), the index of the checked radio
// button. The caller presets `mode` with the stored mode and reads it after OK.
#pragma once

#include "framework/CDialog.h"

class CAppModeDlg : public CDialog {
  public:
    CAppModeDlg();

    int mode = -1; // -1 while neither button is checked

  protected:
    void DoDataExchange(CDataExchange& dx) override;
    bool OnCommand(int id, int notifyCode, HWND control) override;
    void OnOK() override;
};
