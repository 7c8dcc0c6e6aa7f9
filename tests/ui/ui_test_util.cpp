/*
 * Implements the window-test helpers: a memory DIB for reading back drawn pixels, a hidden parent
 * window, a probe of a dialog's WM_CTLCOLOR answer, a scripted modal run and a temporary current
 * directory. runModal keeps its steps in one file-level script, and a thread timer feeds one step
 * per 20 ms tick into whatever message loop is running. When a script ends with the dialog still
 * open, closeLeftovers uses findOwnedMessageBox to dismiss any owned box and ends the dialog.
 * Because the script is a single global, only one runModal can be active at a time.
 */
#include "tests/ui/ui_test_util.h"

#include "framework/CDialog.h"

#include <gtest/gtest.h>

#include <vector>

PixelCanvas::PixelCanvas(int width, int height, COLORREF fill) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height makes a top-down DIB, so row 0 is the top row, as GetPixel expects.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    memoryDc = CreateCompatibleDC(nullptr);
    bitmap.reset(CreateDIBSection(memoryDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    // The old object is kept so the destructor can select it back.
    previous = SelectObject(memoryDc, bitmap);
    Brush brush(CreateSolidBrush(fill));
    RECT all = {0, 0, width, height};
    FillRect(memoryDc, &all, brush);
}

PixelCanvas::~PixelCanvas() {
    SelectObject(memoryDc, previous); // the bitmap goes after the DC, no longer selected
    DeleteDC(memoryDc);
}

ParentWindow::ParentWindow() {
    window.reset(CreateWindowExA(0, "STATIC", "parent", WS_POPUP, 0, 0, 400, 100, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr));
}

// Returns CLR_INVALID for a null handle, or when GetObjectA does not fill a whole LOGBRUSH.
COLORREF brushColor(HBRUSH brush) {
    LOGBRUSH info = {};
    if (!brush || GetObjectA(brush, sizeof info, &info) != sizeof info)
        return CLR_INVALID;
    return info.lbColor;
}

// The CTLCOLOR_* types count up from WM_CTLCOLORMSGBOX. For example, CTLCOLOR_STATIC (6) gives
// WM_CTLCOLORSTATIC.
CtlColorAnswer askCtlColor(HWND dialog, HWND control, UINT type) {
    HDC dc = CreateCompatibleDC(nullptr);
    // OPAQUE is preset so that a switch to TRANSPARENT by the dialog shows up in bkMode.
    SetBkMode(dc, OPAQUE);
    SetTextColor(dc, RGB(1, 2, 3)); // a colour nobody sets, to see whether it changes
    LRESULT brush = SendMessageA(dialog, WM_CTLCOLORMSGBOX + type, reinterpret_cast<WPARAM>(dc),
                                 reinterpret_cast<LPARAM>(control));
    CtlColorAnswer answer = {reinterpret_cast<HBRUSH>(brush), GetBkMode(dc), GetTextColor(dc)};
    DeleteDC(dc);
    return answer;
}

namespace {

// State of the running script: the steps, their count, the index of the next step, the dialog, and
// the ticks since the last step.
struct ModalScript {
    std::function<void(HWND)>* steps;
    int count;
    int next;
    CDialog* dialog;
    int idleTicks;
} script;

// A script that leaves the dialog open must fail, not hang the test program.
void closeLeftovers() {
    HWND dialog = script.dialog->GetSafeHwnd();
    if (!dialog)
        return;
    ADD_FAILURE() << "the modal dialog is still open after its script";
    if (HWND box = findOwnedMessageBox(dialog))
        PostMessageA(box, WM_COMMAND, IDOK, 0);
    EndDialog(dialog, IDABORT);
}

// Runs one step per tick in whichever loop dispatches the timer, either the dialog's own loop or a
// nested one.
void CALLBACK runNextStep(HWND, UINT, UINT_PTR, DWORD) {
    if (script.next >= script.count) {
        // 100 idle ticks of 20 ms is about 2 s after the last step. The check is for equality, so
        // cleanup runs only once.
        if (++script.idleTicks == 100)
            closeLeftovers();
        return;
    }
    // next advances before the step runs, so a step that opens a nested loop, which keeps
    // dispatching ticks, is not run again.
    int index = script.next++;
    script.steps[index](script.dialog->GetSafeHwnd());
}

BOOL CALLBACK matchOwnedBox(HWND window, LPARAM data) {
    HWND* io = reinterpret_cast<HWND*>(data); // io[0] owner in, io[1] box out
    char className[16] = "";
    GetClassNameA(window, className, sizeof className);
    // A message box has the dialog class #32770. Matching the owner picks this dialog's box, and
    // returning FALSE stops the enumeration at the first match.
    if (GetWindow(window, GW_OWNER) == io[0] && lstrcmpA(className, "#32770") == 0) {
        io[1] = window;
        return FALSE;
    }
    return TRUE;
}

} // namespace

INT_PTR runModal(CDialog& dialog, std::function<void(HWND)> steps[], int count) {
    // Resets the whole script, including the idle counter, before the dialog opens.
    script = {steps, count, 0, &dialog, 0};
    // With no window the timer belongs to the thread, so any loop on this thread that dispatches
    // WM_TIMER runs the callback.
    UINT_PTR timer = SetTimer(nullptr, 0, 20, runNextStep);
    INT_PTR result = dialog.DoModal();
    KillTimer(nullptr, timer);
    return result;
}

HWND findOwnedMessageBox(HWND owner) {
    HWND io[2] = {owner, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), matchOwnedBox, reinterpret_cast<LPARAM>(io));
    return io[1];
}

// Saves the current directory, then makes a folder named with the process id so separate runs do
// not share it.
TempCurrentDirectory::TempCurrentDirectory() {
    char buffer[MAX_PATH];
    GetCurrentDirectoryA(sizeof buffer, buffer);
    previous = buffer;
    GetTempPathA(sizeof buffer, buffer);
    directory = std::string(buffer) + "dranvel-ui-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(directory.c_str(), nullptr);
    SetCurrentDirectoryA(directory.c_str());
}

TempCurrentDirectory::~TempCurrentDirectory() {
    SetCurrentDirectoryA(previous.c_str());
    // RemoveDirectoryA removes only an empty directory, so the settings file is deleted first.
    DeleteFileA((directory + "\\DranvelOne.ini").c_str());
    RemoveDirectoryA(directory.c_str());
}
