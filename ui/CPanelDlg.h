// What the Client and the Server panel share: the borderless child dialog that
// fills the main window, with the logo bar at its top, the open/close and
// select buttons, the link indicators, the selected contact and the status
// line. Every action is a call on the gateway controller; every setting is read
// from the main dialog's settings. The two panels differ in their buttons'
// rules, in the "C" indicator and in the automatic connection.
// User-interface thread only.
#pragma once

#include "common/Owners.h"
#include "framework/CDialog.h"
#include "ui/CLogoDlg.h"
#include "ui/CMsg.h"

class CPropaty;
class CGateController;

#define USERDISP_OFFLINE 0
#define USERDISP_ONLINE 1
#define USERDISP_CONNECTABLE 2

#define TIMER_STATUS 1
#define TIMER_LINK 2

class CPanelDlg : public CDialog, public CLogoDlgListener {
  public:
    // Neither is owned; the main dialog sets both before it creates the window.
    CPropaty* settings = nullptr;
    CGateController* controller = nullptr;

    ~CPanelDlg() override;

    // Reports of the main dialog.
    void changeAttachStatus(int status);
    void updateUserDisplay();
    void setGateState(int open);
    // Rates in bytes per second and the connections up, over all of them.
    void setRates(double send, double receive, int connections);

    // The main dialog's connect, disconnect and select requests; the panel's
    // own buttons use the same operations.
    void openGate();
    void closeGate();
    virtual void OnBconnect() = 0;
    virtual void OnBselect() = 0;

    // CLogoDlgListener: the settings dialog, from the logo bar's button.
    void notifyPropatyClicked() override;

    // The LED state of the logo bar (LED_GREEN, LED_BLUE, LED_RED).
    int ledState() const { return logoBar.led.state; }

  protected:
    CPanelDlg(int templateId, const char* className);

    BOOL OnInitDialog() override;
    bool OnCommand(int id, int notifyCode, HWND control) override;
    void OnTimer(UINT_PTR id) override;
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT type) override;
    void OnDestroy() override;

    // Shows the port of the panel's mode in the logo bar.
    virtual void showPort() = 0;
    // Timer 2: reads the link states and sets the indicator texts.
    virtual void refreshLinks() = 0;
    // Whether the "C" indicator is lit.
    virtual bool linkIndicatorLit() const = 0;
    // Timers beyond the status line and the indicators.
    virtual void startExtraTimers() {}
    virtual void stopExtraTimers() {}

    // Formats a status-line message (at most 99 bytes, like every message the
    // panel shows) and starts showing it.
    void showMessage(const char* text, const char* argument = nullptr);
    bool selectButtonEnabled() const;
    // Selects the next contact and tells by sound whether it can be connected to.
    void stepToNextContact();
    bool ready() const { return settings != nullptr && controller != nullptr; }

    const char* className;
    CLogoDlg logoBar;
    Brush backBrush;
    Brush offBrush;
    Brush onBrush;
    Brush alertBrush;
    COLORREF textColor;
    CMsg msg;
    int userDisplayState = USERDISP_OFFLINE;
    int tcpConnected = 0;
    int peerConnected = 0;

  private:
    void refreshStatusLine();
    void placeLogoBar();
    HBRUSH colourStatic(HDC dc, HWND control);
    bool statusLineIsAlert() const;
};
