#include "ctl/CGateWindow.h"

#include "res/resource.h"

#include <cstring>

namespace {

const UINT kReadTimeoutMs = 2000;

// The panel's and the logo bar's controls, by the ids of the program's own templates.
const int kIdButton = IDC_BCONNECT; // the panel's open/close button
const int kIdLink = IDC_INDICATOR_C;
const int kIdPeer = IDC_INDICATOR_P;
const int kIdContact = IDC_USERNAME;
const int kIdStatusLine = IDC_STATUS;
const int kIdPortText = IDC_PORTTEXT;

// Descendant search: the panel is the child that holds the open/close button,
// the logo bar the one that holds the port text.
struct ChildSearch {
    int controlId;
    HWND found;
};

BOOL CALLBACK matchChild(HWND child, LPARAM param) {
    ChildSearch* search = reinterpret_cast<ChildSearch*>(param);
    if (GetDlgItem(child, search->controlId) == nullptr)
        return TRUE;
    search->found = child;
    return FALSE;
}

HWND findHolderOf(HWND root, int controlId) {
    ChildSearch search = {controlId, nullptr};
    EnumChildWindows(root, matchChild, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

BOOL CALLBACK matchTopLevel(HWND window, LPARAM param) {
    char title[64] = {};
    // For another process's window this reads the stored caption without
    // sending it a message, so a hung window cannot stop the search.
    GetWindowTextA(window, title, sizeof title);
    if (strcmp(title, GATE_WINDOW_TITLE) != 0 || findHolderOf(window, kIdButton) == nullptr)
        return TRUE;
    *reinterpret_cast<HWND*>(param) = window;
    return FALSE;
}

std::string modeOf(const std::string& portText) {
    if (portText.compare(0, 6, "Client") == 0)
        return "Client";
    if (portText.compare(0, 6, "Server") == 0)
        return "Server";
    return "unknown";
}

} // namespace

HWND CGateWindow::find() {
    HWND found = nullptr;
    EnumWindows(matchTopLevel, reinterpret_cast<LPARAM>(&found));
    return found;
}

CGateWindow::CGateWindow(HWND mainWindow) : mainWindow(mainWindow) {}

bool CGateWindow::send(UINT message, DWORD timeoutMs, LRESULT* result) {
    DWORD_PTR answer = 0;
    LRESULT ok = SendMessageTimeoutA(mainWindow, message, 0, 0, SMTO_ABORTIFHUNG | SMTO_NORMAL,
                                     timeoutMs, &answer);
    if (result)
        *result = static_cast<LRESULT>(answer);
    return ok != 0;
}

std::string CGateWindow::textOf(HWND control) {
    if (control == nullptr)
        return std::string();
    char text[512] = {};
    DWORD_PTR length = 0;
    // WM_GETTEXT is copied across processes by the system; the buffer size
    // bounds the copy and the last byte stays the terminator.
    if (!SendMessageTimeoutA(control, WM_GETTEXT, sizeof text - 1, reinterpret_cast<LPARAM>(text),
                             SMTO_ABORTIFHUNG | SMTO_NORMAL, kReadTimeoutMs, &length))
        return std::string();
    text[sizeof text - 1] = '\0';
    return std::string(text);
}

bool CGateWindow::readStatus(GateStatus* status) {
    HWND panel = findHolderOf(mainWindow, kIdButton);
    if (panel == nullptr)
        return false;
    HWND logoBar = findHolderOf(panel, kIdPortText);
    status->mode = modeOf(textOf(logoBar ? GetDlgItem(logoBar, kIdPortText) : nullptr));
    status->contact = textOf(GetDlgItem(panel, kIdContact));
    status->gate = textOf(GetDlgItem(panel, kIdButton));
    status->link = textOf(GetDlgItem(panel, kIdLink));
    status->peer = textOf(GetDlgItem(panel, kIdPeer));
    status->statusLine = textOf(GetDlgItem(panel, kIdStatusLine));
    return true;
}
