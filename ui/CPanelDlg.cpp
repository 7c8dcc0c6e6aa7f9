/*
 * Implements the behaviour both panels share. OnInitDialog creates the logo bar, registers the
 * panel as its listener, lays it across the top and starts the status and link timers. Each status
 * tick advances the CMsg model and copies its text to the status control. Each link tick runs the
 * subclass's refreshLinks. The main dialog's reports write the same model fields and indicator
 * state that OnCtlColor reads at paint time. Buttons and the logo bar's settings button reach the
 * controller only when ready() holds. OnDestroy stops the timers and the bar before the window
 * goes.
 */
#include "ui/CPanelDlg.h"

#include "common/CGateController.h"
#include "common/diag.h"
#include "common/text.h"
#include "framework/CDataExchange.h"
#include "res/resource.h"
#include "settings/CPropaty.h"
#include "skype/HB_SKYPECOM.h"
#include "skype/HB_SKYPEMODEL.h"
#include "ui/CPropatyDlg.h"
#include "ui/HB_SOUND.h"

#include <cstring>

namespace {

// CMsg counts a message's life in status ticks, so its six updates at 500 ms keep a message on the
// line for about three seconds.
const UINT kStatusPeriodMs = 500;
const UINT kLinkPeriodMs = 500;
// Room for every message the panel shows: a contact name is at most 50 bytes.
const size_t kMessageBuffer = 100;

// Grey fills the panel, its buttons and every static control that colourStatic does not list.
const COLORREF kBack = RGB(100, 100, 100);
const COLORREF kBlack = RGB(0, 0, 0);
const COLORREF kGreen = RGB(0, 255, 0);
const COLORREF kRed = RGB(255, 0, 0);
const COLORREF kWhite = RGB(255, 255, 255);
const COLORREF kBlue = RGB(0, 0, 255);

} // namespace

// textColor starts white and colours the two indicators and every unlisted static control.
CPanelDlg::CPanelDlg(int templateId, const char* className)
    : CDialog(templateId), className(className), backBrush(CreateSolidBrush(kBack)),
      offBrush(CreateSolidBrush(kBlack)), onBrush(CreateSolidBrush(kGreen)),
      alertBrush(CreateSolidBrush(kRed)), textColor(kWhite) {}

CPanelDlg::~CPanelDlg() {
    // The window must go while the brushes that paint it still exist.
    DestroyWindow();
}

BOOL CPanelDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The listener is added only when the bar's window exists; placeLogoBar returns early in the
    // other case.
    if (logoBar.Create(hwnd))
        logoBar.addListener(this);
    // The port text is set before the bar is placed; showPort in the bar pushes it to the control
    // only once the bar has a window.
    showPort();
    placeLogoBar();
    // Seeding the model here lets the first status tick show the controller's real attach state
    // instead of the field's initial 0.
    if (controller)
        msg.attachStatus = controller->getAttachStatus();
    SetTimer(hwnd, TIMER_STATUS, kStatusPeriodMs, nullptr);
    SetTimer(hwnd, TIMER_LINK, kLinkPeriodMs, nullptr);
    // This is the subclass hook for further timers; OnDestroy calls the matching stopExtraTimers.
    startExtraTimers();
    return TRUE;
}

// Stretches the bar to the panel's full client width at the top left and keeps the bar's own
// template height. A 400-wide panel with a bar 40 high gives a 400x40 bar at (0,0).
void CPanelDlg::placeLogoBar() {
    HWND bar = logoBar.GetSafeHwnd();
    if (bar == nullptr)
        return;
    RECT panel = {};
    RECT own = {};
    GetClientRect(hwnd, &panel);
    GetWindowRect(bar, &own);
    MoveWindow(bar, 0, 0, panel.right - panel.left, own.bottom - own.top, TRUE);
    ShowWindow(bar, SW_SHOW);
}

// Only clicks are handled; any other notification or control id returns false for default
// handling.
bool CPanelDlg::OnCommand(int id, int notifyCode, HWND) {
    if (notifyCode != BN_CLICKED)
        return false;
    if (id == IDC_BCONNECT) {
        OnBconnect();
        return true;
    }
    if (id == IDC_BSELECT) {
        OnBselect();
        return true;
    }
    return false;
}

void CPanelDlg::OnTimer(UINT_PTR id) {
    if (id == TIMER_STATUS)
        refreshStatusLine();
    else if (id == TIMER_LINK)
        refreshLinks();
}

// The status line is rewritten only when its text changes, so it does not flicker.
void CPanelDlg::refreshStatusLine() {
    // update counts down the message's remaining ticks, so it must run exactly once per status
    // tick.
    msg.update();
    std::string text = msg.getText();
    if (text != windowText(GetDlgItem(IDC_STATUS)))
        SetDlgItemTextA(hwnd, IDC_STATUS, text.c_str());
}

void CPanelDlg::changeAttachStatus(int status) {
    diagPrintf("%s::changeAttachStatus():notify from SkypeCom status chenge %d\n", className,
               status);
    // The status is stored for the status line before the lamp switch, so states that leave the
    // lamp alone still reach the text.
    msg.attachStatus = status;
    int led;
    switch (status) {
    case ATTACH_NONE:
    case ATTACH_REFUSED:
        led = LED_RED;
        break;
    case ATTACH_SUCCESS:
        led = LED_GREEN;
        break;
    case ATTACH_PENDING_AUTHORIZATION:
        led = LED_BLUE;
        break;
    default:
        return; // "not available" and "API available" keep the lamp as it is
    }
    // Invalidate makes the LED repaint in its new state.
    logoBar.led.state = led;
    logoBar.led.Invalidate(true);
}

void CPanelDlg::updateUserDisplay() {
    if (controller == nullptr)
        return;
    const char* user = controller->getSelectedUser();
    SetDlgItemTextA(hwnd, IDC_USERNAME, user ? user : "");
    // A contact that is not online shows OFFLINE. One that is online and connectable shows
    // CONNECTABLE, drawn green. One that is online but not connectable shows ONLINE, drawn blue
    // like OFFLINE.
    if (controller->getSelectedUserStatus() != USER_STATUS_ONLINE)
        userDisplayState = USERDISP_OFFLINE;
    else if (controller->isSelectedUserConnectable())
        userDisplayState = USERDISP_CONNECTABLE;
    else
        userDisplayState = USERDISP_ONLINE;
    // Repainting the name control applies the colour that colourStatic picks for the new state.
    InvalidateRect(GetDlgItem(IDC_USERNAME), nullptr, TRUE);
}

void CPanelDlg::setGateState(int open) {
    msg.gateOpen = open;
    // Only a value of exactly 1 labels the button "close" and locks the contact and settings
    // buttons. Any other value unlocks them.
    SetDlgItemTextA(hwnd, IDC_BCONNECT, open == 1 ? "close" : "open");
    // The contact and the settings change only while the gate is closed.
    EnableWindow(GetDlgItem(IDC_BSELECT), open == 1 ? FALSE : TRUE);
    EnableWindow(logoBar.GetDlgItem(IDC_BPROPATY), open == 1 ? FALSE : TRUE);
}

// The values are only stored here; the next status tick formats them.
void CPanelDlg::setRates(double send, double receive, int connections) {
    msg.sendRate = send;
    msg.receiveRate = receive;
    msg.connectionsUp = connections;
}

void CPanelDlg::openGate() {
    if (!ready())
        return;
    // Either outcome is reported through the status line as a short-lived message.
    if (controller->isSelectedUserConnectable()) {
        controller->connect();
        showMessage("接続操作を行いました");
    } else {
        showMessage("現在選択中のユーザは接続可能状態ではありません");
    }
}

void CPanelDlg::closeGate() {
    if (!ready())
        return;
    const char* name = controller->getSelectedUser();
    // Copied before the disconnect, which may rebuild what the name points into.
    char user[64];
    copyText(user, name);
    controller->disconnect();
    showMessage("%sへのSKYPE STREAM切断操作を行いました", user);
}

// The dialog saves the settings itself on OK. After OK the panel reapplies the sound switch to the
// shared player and redraws the bar's port, which the dialog may have changed. Cancel leaves
// everything as it was.
void CPanelDlg::notifyPropatyClicked() {
    if (!ready())
        return;
    CPropatyDlg dialog;
    dialog.settings = settings;
    dialog.controller = controller;
    if (dialog.DoModal() != IDOK)
        return;
    HB_SOUND::instance()->enabled = settings->getSoundMode();
    showPort();
}

void CPanelDlg::showMessage(const char* text, const char* argument) {
    char buffer[kMessageBuffer];
    // With an argument, text is a format holding one %s. Without one, text is copied as is, so a %
    // in it needs no escaping.
    if (argument)
        formatText(buffer, sizeof buffer, text, argument);
    else
        copyText(buffer, text);
    msg.setMessage(buffer);
}

bool CPanelDlg::selectButtonEnabled() const {
    HWND button = GetDlgItem(IDC_BSELECT);
    // This is false while the gate is open, because setGateState disables the button then.
    return button != nullptr && IsWindowEnabled(button);
}

HBRUSH CPanelDlg::OnCtlColor(HDC dc, HWND control, UINT type) {
    HBRUSH standard = DefaultCtlColor(dc, control, type);
    if (type == CTLCOLOR_BTN || type == CTLCOLOR_DLG)
        return backBrush;
    if (type != CTLCOLOR_STATIC)
        return standard;
    // A transparent text background lets the brush that colourStatic returns show behind the text.
    SetBkMode(dc, TRANSPARENT);
    return colourStatic(dc, control);
}

HBRUSH CPanelDlg::colourStatic(HDC dc, HWND control) {
    switch (GetDlgCtrlID(control)) {
    case IDC_INDICATOR_C:
        SetTextColor(dc, textColor);
        // The C indicator is green while the subclass reports it lit, and black otherwise.
        return linkIndicatorLit() ? onBrush : offBrush;
    case IDC_INDICATOR_P:
        SetTextColor(dc, textColor);
        return peerConnected ? onBrush : offBrush;
    case IDC_USERNAME:
        // The contact name is green on black when connectable and blue on black otherwise.
        SetTextColor(dc, userDisplayState == USERDISP_CONNECTABLE ? kGreen : kBlue);
        return offBrush;
    case IDC_STATUS:
        // An alert shows white on red; any other status text shows green on black.
        if (statusLineIsAlert()) {
            SetTextColor(dc, kWhite);
            return alertBrush;
        }
        SetTextColor(dc, kGreen);
        return offBrush;
    default:
        SetTextColor(dc, textColor);
        return backBrush;
    }
}

// An alert is a text with a "!" after its first byte.
bool CPanelDlg::statusLineIsAlert() const {
    std::string text = windowText(GetDlgItem(IDC_STATUS));
    size_t bang = text.find('!');
    // Only the first "!" counts. "X!" has it at 1 and is an alert. "!X" and "!a!" have it at 0 and
    // are not.
    return bang != std::string::npos && bang >= 1;
}

void CPanelDlg::OnDestroy() {
    // The timers and the bar go here, so no status or link tick runs after the panel's window is
    // destroyed.
    CDialog::OnDestroy();
    KillTimer(hwnd, TIMER_STATUS);
    KillTimer(hwnd, TIMER_LINK);
    stopExtraTimers();
    logoBar.DestroyWindow();
}

void CPanelDlg::stepToNextContact() {
    controller->selectNext();
    // The connectable sound needs a result of exactly 1. Either sound stays silent unless the
    // player's enabled flag is 1.
    if (controller->isSelectedUserConnectable() == 1)
        HB_SOUND::instance()->playUserConnectable();
    else
        HB_SOUND::instance()->playUserNotConnectable();
}
