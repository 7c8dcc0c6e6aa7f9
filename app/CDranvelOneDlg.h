// The program's only top-level window. Its whole client area is the panel of
// the current mode; it owns the settings and the gateway controller, passes the
// controller's reports on to the panel, plays the gate sounds, announces an
// opened gate with the registered message "VELMORAOPEN" (Client mode), offers
// the about box and the mode change in its system menu, asks before closing
// while a connection is up, and takes the private messages 1225 to 1228 by
// which another program closes it or works its panel.
#pragma once

#include "app/CLumcor.h"
#include "app/CVelmoraForTcpComListener.h"
#include "framework/CDialog.h"
#include "settings/CPropaty.h"

#include <memory>

class CClientDlg;
class CServerDlg;
class CPanelDlg;

#define IDM_ABOUTBOX 0x0010
#define IDM_APPMODE 0x0020

class CDranvelOneDlg : public CDialog, public CVelmoraForTcpComListener {
  public:
    explicit CDranvelOneDlg(HWND parent = nullptr);
    ~CDranvelOneDlg() override;

    void createPanel();
    void destroyPanel();

    // CVelmoraForTcpComListener
    void notifyAttachStatusChange() override;
    void notifySkypeModelChange() override;
    void notifyStreamChange() override;
    void notifyTransferRate(int applicationIndex, double bytesSent, double bytesReceived) override;

    // The panel of the current mode, or null.
    CPanelDlg* currentPanel();
    bool isClientMode();

  protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    bool OnPaint() override;
    HICON OnQueryDragIcon() override { return icon; }
    void OnClose() override;
    void OnDestroy() override;
    bool OnSysCommand(UINT command, LPARAM lParam) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

  private:
    void addSystemMenuItems();
    void appendMenuItem(HMENU menu, UINT stringId, UINT command);
    void centerWindow();
    void showAtStart();
    void changeMode();
    void announceOpenGate();
    void syncPanel(CPanelDlg* panel);
    void fitToPanel(HWND panel);

    HICON icon;
    UINT velmoraOpenMessage;
    std::unique_ptr<CClientDlg> clientPanel;
    std::unique_ptr<CServerDlg> serverPanel;
    CPropaty settings;
    CLumcor controller;
    int lastAttachStatus;
    int closeRequested;
    int lastGateOpen;
    bool controllerStarted;
    bool windowGone;
    bool holdStartMinimized; // refuse the dialog box's own restore after a minimized start
};
