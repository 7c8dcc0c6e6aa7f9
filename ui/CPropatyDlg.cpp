#include "ui/CPropatyDlg.h"

#include "res/resource.h"
#include "settings/CPropaty.h"
#include "skype/HB_SKYPEMODEL.h"
#include "ui/parsePort.h"

#include <commctrl.h>

namespace {
const int kPortMin = 0;
const int kPortMax = 65535;
} // namespace

CPropatyDlg::CPropatyDlg() : CDialog(IDD_PROPATY) {
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&classes);
}

void CPropatyDlg::DoDataExchange(CDataExchange& dx) {
    ddxControl(dx, IDC_AUTOCONNECTUSER, combo);
    ddxCheck(dx, IDC_CENABLEUSER, allowContacts);
    ddxCheck(dx, IDC_CAUTOCONNECT, autoConnect);
    ddxCheck(dx, IDC_CSOUND, soundOn);
    ddxComboText(dx, IDC_AUTOCONNECTUSER, autoConnectUser);
}

// Client mode is APPMODE 1 exactly; any other stored value runs as Server.
bool CPropatyDlg::isClientMode() const {
    return settings->getAppMode() == APPMODE_CLIENT;
}

std::vector<std::string> CPropatyDlg::contactNames() {
    std::vector<std::string> names;
    // The controller has started the user model before any panel can open this dialog.
    if (!controller)
        return names;
    for (const USERINFO& user : HB_SKYPEMODEL::instance()->getUsers())
        names.emplace_back(user.name);
    return names;
}

BOOL CPropatyDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (!settings || !controller)
        return TRUE;
    loadPort();
    soundOn = settings->getSoundMode();
    allowContacts = settings->getEnableUser();
    autoConnect = settings->getAutoConnect();
    autoConnectUser = settings->getAutoConnectUser();
    fillContactList();
    enableByMode();
    UpdateData(false);
    return TRUE;
}

void CPropatyDlg::loadPort() {
    HWND spin = GetDlgItem(IDC_PORTSPIN);
    SendMessageA(spin, UDM_SETRANGE32, kPortMin, kPortMax);
    int port = isClientMode() ? settings->getClientPort(0) : settings->getServerPort(0);
    SendMessageA(spin, UDM_SETPOS32, 0, port);
}

// A stored contact missing from the list still shows: as the only entry when
// the list is empty, otherwise in the edit field (by the data exchange).
void CPropatyDlg::fillContactList() {
    std::vector<std::string> names = contactNames();
    if (names.empty() && !autoConnectUser.empty())
        names.push_back(autoConnectUser);
    for (const std::string& name : names)
        combo.send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
}

// Disabled controls still show, and OK still saves, their loaded values.
void CPropatyDlg::enableByMode() {
    bool client = isClientMode();
    EnableWindow(GetDlgItem(IDC_CENABLEUSER), client ? FALSE : TRUE);
    EnableWindow(GetDlgItem(IDC_CAUTOCONNECT), client ? TRUE : FALSE);
    EnableWindow(GetDlgItem(IDC_AUTOCONNECTUSER), client ? TRUE : FALSE);
}

void CPropatyDlg::OnOK() {
    UpdateData(true);
    if (!settings || !controller) {
        EndDialog(IDCANCEL); // nothing could be stored, so nothing is reported as saved
        return;
    }
    if (autoConnect && autoConnectUser.empty()) {
        MessageBoxA(hwnd, "自動接続先のユーザIDが設定されていません。", "DranvelOne", MB_OK);
        return;
    }
    storePort();
    settings->setSoundMode(soundOn);
    settings->setEnableUser(allowContacts);
    settings->setAutoConnect(autoConnect);
    settings->setAutoConnectUser(autoConnectUser.c_str());
    settings->save();
    EndDialog(IDOK);
}

// Only the port of the current mode is edited. A text that is no whole number
// from 0 to 65535 keeps the stored port rather than saving whatever the spin
// control guesses from it.
void CPropatyDlg::storePort() {
    SendMessageA(GetDlgItem(IDC_PORTSPIN), UDM_SETRANGE32, kPortMin, kPortMax);
    int port = 0;
    if (!parsePort(windowText(GetDlgItem(IDC_PORT)), port))
        return;
    if (isClientMode())
        settings->setClientPort(0, port);
    else
        settings->setServerPort(0, port);
}
