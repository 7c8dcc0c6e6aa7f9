#include "ui/CClientDlg.h"

#include "common/CGateController.h"
#include "common/diag.h"
#include "framework/CDataExchange.h"
#include "res/resource.h"
#include "settings/CPropaty.h"
#include "skype/HB_SKYPECOM.h"

namespace {

const UINT kAutoConnectPeriodMs = 100;
// Ticks of the automatic-connection timer between two attempts (60 s).
const int kAutoConnectRetryTicks = 600;

} // namespace

CClientDlg::CClientDlg() : CPanelDlg(IDD_CLIENT, "CClientDlg") {}

CClientDlg::~CClientDlg() = default;

void CClientDlg::DoDataExchange(CDataExchange& dx) {
    ddxText(dx, IDC_STATUS, stateText);
}

void CClientDlg::showPort() {
    logoBar.showClientPort(settings ? settings->getClientPort(0) : 0);
}

void CClientDlg::startExtraTimers() {
    SetTimer(hwnd, TIMER_AUTOCONNECT, kAutoConnectPeriodMs, nullptr);
}

void CClientDlg::stopExtraTimers() {
    KillTimer(hwnd, TIMER_AUTOCONNECT);
}

void CClientDlg::OnTimer(UINT_PTR id) {
    if (id == TIMER_AUTOCONNECT)
        autoConnect();
    else
        CPanelDlg::OnTimer(id);
}

void CClientDlg::refreshLinks() {
    if (controller == nullptr)
        return;
    if (controller->getAttachStatus() == ATTACH_SUCCESS) {
        accepting = controller->isAccepting(0);
        tcpConnected = controller->isTcpConnected(0);
        peerConnected = controller->isPeerConnected(0);
    } else {
        accepting = tcpConnected = peerConnected = 0;
    }
    // Setting the texts repaints both indicators, so their colours follow too.
    SetDlgItemTextA(hwnd, IDC_INDICATOR_C, tcpConnected ? "C" : "L");
    SetDlgItemTextA(hwnd, IDC_INDICATOR_P, "P");
}

// Keeps the configured contact selected and opens the gate to it: at once when
// it becomes connectable, then again every minute while it stays so.
void CClientDlg::autoConnect() {
    if (!ready() || controller->getAttachStatus() != ATTACH_SUCCESS)
        return;
    std::string user = settings->getAutoConnectUser();
    if (settings->getAutoConnect() == 0 || user.empty())
        return;
    controller->selectUser(user);
    // A configured contact missing from the list leaves some other contact
    // selected; the gate must never open to that one.
    const char* selected = controller->getSelectedUser();
    if (selected == nullptr || user != selected)
        return;
    if (!controller->isSelectedUserConnectable())
        return;
    if (autoConnectCountdown != 0) {
        --autoConnectCountdown;
        return;
    }
    autoConnectCountdown = kAutoConnectRetryTicks;
    controller->connect();
    showMessage("STREAM接続操作を行いました(自動)");
}

void CClientDlg::OnBconnect() {
    diagPrintf("CVelmoraForTcpDlg::OnBconnect()\n");
    if (!ready())
        return;
    if (windowText(GetDlgItem(IDC_BCONNECT)) == "open")
        openGate();
    else
        closeGate();
}

void CClientDlg::OnBselect() {
    diagPrintf("CVelmoraForTcpDlg::OnBconnect()\n");
    if (!ready())
        return;
    if (settings->getAutoConnect() != 0) {
        showMessage("自動接続モードです。ユーザの切り替えはできません。");
        return;
    }
    if (!selectButtonEnabled()) {
        showMessage("現在ユーザ切り替えはできません。");
        return;
    }
    stepToNextContact();
}
