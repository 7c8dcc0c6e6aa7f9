#include "ui/CAppModeDlg.h"

#include "framework/CDataExchange.h"
#include "res/resource.h"

CAppModeDlg::CAppModeDlg() : CDialog(IDD_APPMODE) {}

void CAppModeDlg::DoDataExchange(CDataExchange& dx) {
    ddxRadio(dx, IDC_RSERVER, mode);
}

// `mode` follows a click at once.
bool CAppModeDlg::OnCommand(int id, int notifyCode, HWND) {
    if ((id != IDC_RSERVER && id != IDC_RCLIENT) || notifyCode != BN_CLICKED)
        return false;
    UpdateData(true);
    return true;
}

// With no mode chosen (a stored mode that is neither 0 nor 1) OK waits for a
// choice: ending with OK would hand the caller -1 to store as the mode.
void CAppModeDlg::OnOK() {
    int preset = mode;
    UpdateData(true);
    if (mode != 0 && mode != 1) {
        mode = preset;
        return;
    }
    EndDialog(IDOK);
}
