#include "app/CDranvelOneDlg.h"

#include "app/CControlAnswer.h"
#include "app/CDranvelOneApp.h"
#include "app/CRecordFile.h"
#include "common/GateControl.h"
#include "common/Owners.h"
#include "common/diag.h"
#include "res/resource.h"
#include "ui/CAboutDlg.h"
#include "ui/CAppModeDlg.h"
#include "ui/CClientDlg.h"
#include "ui/CServerDlg.h"
#include "ui/HB_SOUND.h"

namespace {

// Message boxes carry the program's name; the window title stays unique to
// the main window, which other programs find by it.
const char kBoxCaption[] = "DranvelOne";

// The start-up information's show value: the minimizing ones (and the
// maximized one) have the bit of value 2.
const WORD kShowMinimizedBit = 2;

} // namespace

CDranvelOneDlg::CDranvelOneDlg(HWND parent)
    : CDialog(IDD_DRANVELONE_DIALOG, parent),
      icon(LoadIconA(CDialog::resourceModule(), MAKEINTRESOURCEA(IDR_MAINFRAME))),
      velmoraOpenMessage(0), lastAttachStatus(0), closeRequested(0), lastGateOpen(0),
      controllerStarted(false), windowGone(false), holdStartMinimized(false) {}

// The members then end in reverse order: the controller (and with it the
// lower layers) before the settings.
CDranvelOneDlg::~CDranvelOneDlg() {
    DestroyWindow();
    destroyPanel();
}

bool CDranvelOneDlg::isClientMode() {
    return settings.getAppMode() == APPMODE_CLIENT;
}

CPanelDlg* CDranvelOneDlg::currentPanel() {
    if (windowGone)
        return nullptr;
    if (isClientMode())
        return clientPanel.get();
    return serverPanel.get();
}

BOOL CDranvelOneDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The settings, mode and about dialogs are opened without a parent: this
    // window owns them and is disabled while one is up.
    CDialog::setMainWindow(hwnd);
    addSystemMenuItems();
    SendMessageA(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageA(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    velmoraOpenMessage = RegisterWindowMessageA("VELMORAOPEN");
    centerWindow();
    SetWindowTextA(hwnd, GATE_WINDOW_TITLE);
    settings.load();
    controller.setRecordFile(
        CRecordFile::pathIn(settings.getDirectory(), settings.getRecordFile()));
    createPanel();
    controller.addListener(this);
    controller.start(hwnd);
    controllerStarted = true;
    centerWindow();
    HB_SOUND* sound = HB_SOUND::instance();
    sound->window = hwnd;
    sound->enabled = settings.getSoundMode();
    centerWindow();
    showAtStart();
    return TRUE;
}

void CDranvelOneDlg::addSystemMenuItems() {
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    if (menu == nullptr)
        return;
    appendMenuItem(menu, IDS_APPMODE, IDM_APPMODE);
    appendMenuItem(menu, IDS_ABOUTBOX, IDM_ABOUTBOX);
}

void CDranvelOneDlg::appendMenuItem(HMENU menu, UINT stringId, UINT command) {
    char text[256] = {};
    if (LoadStringA(CDialog::resourceModule(), stringId, text, sizeof text) <= 0)
        return;
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, command, text);
}

void CDranvelOneDlg::centerWindow() {
    RECT window = {};
    GetWindowRect(hwnd, &window);
    int width = window.right - window.left;
    int height = window.bottom - window.top;
    int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    SetWindowPos(hwnd, nullptr, x < 0 ? 0 : x, y < 0 ? 0 : y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CDranvelOneDlg::showAtStart() {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    GetStartupInfoA(&startup);
    bool minimized = (startup.wShowWindow & kShowMinimizedBit) != 0;
    // The dialog box shows its window in the normal state when its message
    // loop first finds the queue empty, under Wine even a window that is
    // already visible: that restore is refused (WM_QUERYOPEN).
    holdStartMinimized = minimized;
    ShowWindow(hwnd, minimized ? SW_MINIMIZE : SW_SHOW);
}

void CDranvelOneDlg::createPanel() {
    CPanelDlg* panel;
    if (isClientMode()) {
        clientPanel = std::make_unique<CClientDlg>();
        panel = clientPanel.get();
    } else {
        serverPanel = std::make_unique<CServerDlg>();
        panel = serverPanel.get();
    }
    panel->settings = &settings;
    panel->controller = &controller;
    if (!panel->Create(hwnd)) {
        diagPrintf("CDranvelOneDlg::createPanel(): the panel cannot be created\n");
        destroyPanel();
        return;
    }
    fitToPanel(panel->GetSafeHwnd());
    syncPanel(panel);
}

void CDranvelOneDlg::fitToPanel(HWND panel) {
    RECT own = {};
    GetWindowRect(panel, &own);
    int width = own.right - own.left;
    int height = own.bottom - own.top;
    SetWindowPos(panel, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(panel, SW_SHOW);
    RECT window = {};
    RECT client = {};
    GetWindowRect(hwnd, &window);
    GetClientRect(hwnd, &client);
    int frameWidth = (window.right - window.left) - (client.right - client.left);
    int frameHeight = (window.bottom - window.top) - (client.bottom - client.top);
    SetWindowPos(hwnd, nullptr, 0, 0, width + frameWidth, height + frameHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW);
}

// A new panel starts with a green lamp and no contact; it is told the real
// state at once instead of waiting for the next change.
void CDranvelOneDlg::syncPanel(CPanelDlg* panel) {
    int status = controller.getAttachStatus();
    panel->changeAttachStatus(status);
    lastAttachStatus = status;
    if (!controllerStarted)
        return;
    panel->updateUserDisplay();
    panel->setGateState(controller.isGateOpen() ? 1 : 0);
}

void CDranvelOneDlg::destroyPanel() {
    if (clientPanel) {
        clientPanel->DestroyWindow();
        clientPanel.reset();
    }
    if (serverPanel) {
        if (serverPanel->GetSafeHwnd())
            SendMessageA(serverPanel->GetSafeHwnd(), WM_CLOSE, 0, 0);
        serverPanel->DestroyWindow();
        serverPanel.reset();
    }
}

void CDranvelOneDlg::notifyAttachStatusChange() {
    int status = controller.getAttachStatus();
    CPanelDlg* panel = currentPanel();
    if (status != lastAttachStatus && panel)
        panel->changeAttachStatus(status);
    lastAttachStatus = status;
    diagPrintf("notify from SkypeCom status chenge %d\n", status);
}

void CDranvelOneDlg::notifySkypeModelChange() {
    if (CPanelDlg* panel = currentPanel())
        panel->updateUserDisplay();
}

void CDranvelOneDlg::notifyStreamChange() {
    int open = controller.isGateOpen() ? 1 : 0;
    if (lastGateOpen == 0 && open == 1) {
        lastGateOpen = 1;
        if (!windowGone)
            HB_SOUND::instance()->playGateOpen();
        if (isClientMode())
            announceOpenGate();
    } else if (lastGateOpen == 1 && open == 0) {
        lastGateOpen = 0;
        if (!windowGone)
            HB_SOUND::instance()->playGateClose();
    }
    if (CPanelDlg* panel = currentPanel())
        panel->setGateState(open);
}

void CDranvelOneDlg::announceOpenGate() {
    BOOL posted = PostMessageA(HWND_BROADCAST, velmoraOpenMessage, 4, 0);
    diagPrintf("●<-broadcastMessage() to WindowOf ret=%d\n", posted);
}

void CDranvelOneDlg::notifyTransferRate(int applicationIndex, double bytesSent,
                                        double bytesReceived) {
    if (applicationIndex != 0)
        return;
    if (CPanelDlg* panel = currentPanel())
        panel->setRates(bytesSent, bytesReceived,
                        static_cast<int>(controller.getCurrentConnections().size()));
}

bool CDranvelOneDlg::OnSysCommand(UINT command, LPARAM) {
    switch (command & 0xFFF0) {
    case IDM_ABOUTBOX: {
        CAboutDlg about;
        about.DoModal();
        return true;
    }
    case IDM_APPMODE:
        changeMode();
        return true;
    case SC_RESTORE:
        holdStartMinimized = false; // the user's restore is never refused
        return false;
    default:
        return false;
    }
}

void CDranvelOneDlg::changeMode() {
    if (controller.isGateOpen()) {
        MessageBoxA(hwnd, "接続中は変更できません.", kBoxCaption, MB_OK);
        return;
    }
    CAppModeDlg dialog;
    int before = settings.getAppMode();
    dialog.mode = before;
    // A dialog left with neither button checked changes nothing.
    if (dialog.DoModal() != IDOK ||
        (dialog.mode != APPMODE_SERVER && dialog.mode != APPMODE_CLIENT))
        return;
    // The gate may have opened while the dialog was up (a peer, the automatic
    // connection, message 1226): the panel must not be swapped under it.
    if (controller.isGateOpen()) {
        MessageBoxA(hwnd, "接続中は変更できません.", kBoxCaption, MB_OK);
        return;
    }
    settings.setAppMode(dialog.mode);
    if (dialog.mode != before) {
        destroyPanel();
        createPanel();
    }
    settings.save();
}

void CDranvelOneDlg::OnClose() {
    if (closeRequested == 0 && controllerStarted && controller.isTcpConnected(0) == 1 &&
        MessageBoxA(hwnd, "接続中ですが終了しますか？", kBoxCaption, MB_YESNO | MB_ICONQUESTION) !=
            IDYES)
        return;
    EndDialog(IDCANCEL);
}

// Escape goes through the same confirmation as the close box; Enter must not
// end the program at all.
void CDranvelOneDlg::OnCancel() {
    OnClose();
}

void CDranvelOneDlg::OnOK() {}

void CDranvelOneDlg::OnDestroy() {
    CDialog::OnDestroy();
    destroyPanel();
    HB_SOUND::destroyInstance();
    windowGone = true;
}

bool CDranvelOneDlg::OnPaint() {
    if (!IsIconic(hwnd))
        return false;
    PaintScope paint(hwnd);
    SendMessageA(hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(paint.get()), 0);
    RECT client = {};
    GetClientRect(hwnd, &client);
    int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(paint.get(), x, y, icon);
    return true;
}

bool CDranvelOneDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (message == WM_COPYDATA) { // DranvelCtl's questions
        result =
            controllerStarted ? CControlAnswer::answer(hwnd, wParam, lParam, controller) : FALSE;
        return true;
    }
    if (message == WM_QUERYOPEN) {
        if (!holdStartMinimized)
            return false;
        holdStartMinimized = false;
        result = FALSE;
        return true;
    }
    CPanelDlg* panel = currentPanel();
    switch (message) {
    case GATE_MSG_CLOSE:
        closeRequested = 1;
        SendMessageA(hwnd, WM_CLOSE, 0, 0);
        break;
    case GATE_MSG_OPEN:
        if (panel)
            panel->openGate();
        break;
    case GATE_MSG_DISCONNECT:
        if (panel)
            panel->closeGate();
        break;
    case GATE_MSG_SELECT:
        if (panel)
            panel->OnBselect();
        break;
    default:
        return false;
    }
    result = 1;
    return true;
}
