/*
 * The about box fills versionLine from the version text when it opens and shows it through data
 * exchange. A click on the home-page link, or Enter on it, opens the maker's home page.
 */
#include "ui/CAboutDlg.h"

#include "framework/CDataExchange.h"
#include "res/resource.h"
#include "ui/getVersionText.h"
#include "ui/homePage.h"

#include <commctrl.h>

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {
    // The link class must be registered before the dialog creates its home-page link control.
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_LINK_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&classes);
}

std::string makeVersionLine(const std::string& versionText) {
    std::string v = versionText;
    // Example: "1,2;3" becomes "1-2.3".
    for (char& c : v) {
        if (c == ',')
            c = '-';
        else if (c == ';')
            c = '.';
    }
    return std::string("VelmoraOne Ⅱ") + " " + v;
}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    versionLine = makeVersionLine(getVersionText());
    UpdateData(false);
    return TRUE;
}

void CAboutDlg::DoDataExchange(CDataExchange& dx) {
    ddxText(dx, IDC_VERSION, versionLine);
}

bool CAboutDlg::OnNotify(int id, NMHDR* header, LRESULT& result) {
    if (id != IDC_HOMEPAGE || (header->code != NM_CLICK && header->code != NM_RETURN))
        return false;
    openMakerHomePage(hwnd);
    result = 0;
    return true;
}
