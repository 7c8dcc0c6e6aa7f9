/*
 * Implements the Server panel. showPort shows the stored server port, or 0 without settings.
 * refreshLinks samples stream 0's TCP and peer states at each link tick. The connect button closes
 * the gate, or opens it in debug mode only, and the select button steps to the next contact.
 */
#include "ui/CServerDlg.h"

#include "common/CGateController.h"
#include "common/diag.h"
#include "common/flags.h"
#include "framework/CDataExchange.h"
#include "res/resource.h"
#include "settings/CPropaty.h"
#include "skype/HB_SKYPECOM.h"

CServerDlg::CServerDlg() : CPanelDlg(IDD_SERVER, "CServerDlg") {}

CServerDlg::~CServerDlg() = default;

void CServerDlg::showPort() {
    logoBar.showServerPort(settings ? settings->getServerPort(0) : 0);
}

void CServerDlg::refreshLinks() {
    if (controller == nullptr)
        return;
    // Both flags drop to 0 unless the command channel is attached, so a lost link turns both
    // indicators black.
    if (controller->getAttachStatus() == ATTACH_SUCCESS) {
        tcpConnected = controller->isTcpConnected(0);
        peerConnected = controller->isPeerConnected(0);
    } else {
        tcpConnected = peerConnected = 0;
    }
    // Setting the texts repaints both indicators, so their colours follow too.
    SetDlgItemTextA(hwnd, IDC_INDICATOR_C, "C");
    SetDlgItemTextA(hwnd, IDC_INDICATOR_P, "P");
}

void CServerDlg::OnBconnect() {
    diagPrintf("CServerDlg::OnBconnect()\n");
    if (!ready())
        return;
    // The button's label decides: any text but "open" means the gate is open and is closed.
    if (windowText(GetDlgItem(IDC_BCONNECT)) != "open")
        closeGate();
    else if (debugMode == 1)
        openGate();
    else
        showMessage("SERVERからの接続はできません");
}

void CServerDlg::OnBselect() {
    if (!ready())
        return;
    if (!selectButtonEnabled()) {
        showMessage("現在ユーザ切り替えはできません。");
        return;
    }
    stepToNextContact();
}
