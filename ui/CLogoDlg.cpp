#include "ui/CLogoDlg.h"

#include "common/text.h"
#include "framework/CDataExchange.h"
#include "res/resource.h"
#include "ui/homePage.h"

#include <commctrl.h>

CLogoDlg::CLogoDlg()
    : CDialog(IDD_LOGO), clientBrush(CreateSolidBrush(RGB(253, 140, 2))),
      serverBrush(CreateSolidBrush(RGB(255, 255, 0))),
      ledBackBrush(CreateSolidBrush(RGB(255, 255, 180))) {
    // The maker's link is a SysLink control, which comes with the common controls.
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_LINK_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&classes);
}

// The window goes while this object can still answer its messages.
CLogoDlg::~CLogoDlg() {
    DestroyWindow();
}

void CLogoDlg::addListener(CLogoDlgListener* listener) {
    listeners.push_back(listener);
}

void CLogoDlg::showClientPort(int port) {
    isClient = 1;
    showPort("Client [%d]", port);
}

void CLogoDlg::showServerPort(int port) {
    isClient = 0;
    showPort("Server [%d]", port);
}

void CLogoDlg::showPort(const char* format, int port) {
    char buffer[64];
    formatText(buffer, sizeof buffer, format, port);
    portText = buffer;
    if (hwnd) {
        UpdateData(false);
        InvalidateRect(hwnd, nullptr, TRUE); // the mode colour may have changed
    }
}

void CLogoDlg::DoDataExchange(CDataExchange& dx) {
    ddxControl(dx, IDC_LED, led);
    ddxText(dx, IDC_PORTTEXT, portText);
}

// Texts keep the system's colour; only the backgrounds follow the mode.
HBRUSH CLogoDlg::OnCtlColor(HDC dc, HWND control, UINT type) {
    HBRUSH brush = DefaultCtlColor(dc, control, type);
    switch (type) {
    case CTLCOLOR_BTN:
    case CTLCOLOR_DLG:
        return modeBrush();
    case CTLCOLOR_STATIC:
        SetBkMode(dc, TRANSPARENT);
        return GetDlgCtrlID(control) == IDC_LED ? ledBackBrush.get() : modeBrush();
    default:
        return brush;
    }
}

bool CLogoDlg::OnPaint() {
    PaintScope paint(hwnd);
    RECT client;
    GetClientRect(hwnd, &client);
    drawFrame(paint.get(), client.right - client.left, client.bottom - client.top);
    return true;
}

void CLogoDlg::drawFrame(HDC dc, int w, int h) {
    Pen white(CreatePen(PS_SOLID, 1, RGB(255, 255, 255)));
    SelectScope restore(dc, white);
    MoveToEx(dc, 0, 0, nullptr);
    LineTo(dc, w - 1, 0);
    LineTo(dc, w - 1, h - 1);
    LineTo(dc, 0, h - 1);
    LineTo(dc, 0, 0);
}

bool CLogoDlg::OnCommand(int id, int notifyCode, HWND) {
    if (id != IDC_BPROPATY || notifyCode != BN_CLICKED)
        return false;
    // A listener may add another while it is called; the list is walked by index.
    for (size_t i = 0; i < listeners.size(); ++i)
        if (listeners[i])
            listeners[i]->notifyPropatyClicked();
    return true;
}

bool CLogoDlg::OnNotify(int id, NMHDR* header, LRESULT& result) {
    if (id != IDC_HOMEPAGE || (header->code != NM_CLICK && header->code != NM_RETURN))
        return false;
    openMakerHomePage(hwnd);
    result = 0;
    return true;
}
