#include "framework/CDialog.h"

#include "common/diag.h"
#include "framework/CDataExchange.h"

#include <atomic>
#include <exception>

namespace {

// The address of this function lies in the module that links the framework, so
// the templates are looked up in the program (or test program) itself.
HINSTANCE moduleOfThisCode() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&moduleOfThisCode), &module);
    return module;
}

std::atomic<HWND> mainWindowHandle{nullptr};

} // namespace

CDialog::CDialog(int templateId, HWND parent) : templateId(templateId), parentWindow(parent) {}

CDialog::~CDialog() {
    // A modeless window must not outlive the object that answers its messages.
    if (hwnd && !modal)
        DestroyWindow();
}

HINSTANCE CDialog::resourceModule() {
    static HINSTANCE module = moduleOfThisCode();
    return module;
}

void CDialog::setMainWindow(HWND window) {
    mainWindowHandle = window;
}

// A window of another thread would tie the two threads' input together, so
// only the caller's own main window counts.
HWND CDialog::mainWindow() {
    HWND window = mainWindowHandle;
    if (!window || !IsWindow(window) ||
        GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId())
        return nullptr;
    return window;
}

// A dialog without an owner leaves the main window usable behind it: the user
// could open a second dialog, close the program or change what the dialog is
// about. A child (a panel) cannot own a popup, so its top-level window does.
HWND CDialog::modalOwner() const {
    HWND owner = parentWindow ? parentWindow : mainWindow();
    if (!owner)
        return nullptr;
    HWND top = GetAncestor(owner, GA_ROOT);
    return top ? top : owner;
}

INT_PTR CDialog::DoModal() {
    modal = true;
    INT_PTR result = DialogBoxParamA(resourceModule(), MAKEINTRESOURCEA(templateId), modalOwner(),
                                     dialogProc, reinterpret_cast<LPARAM>(this));
    modal = false;
    return result;
}

bool CDialog::Create(HWND parent) {
    if (hwnd)
        return false;
    modal = false;
    parentWindow = parent;
    HWND created = CreateDialogParamA(resourceModule(), MAKEINTRESOURCEA(templateId), parent,
                                      dialogProc, reinterpret_cast<LPARAM>(this));
    return created != nullptr;
}

void CDialog::DestroyWindow() {
    if (hwnd)
        ::DestroyWindow(hwnd);
}

void CDialog::EndDialog(INT_PTR result) {
    if (hwnd)
        ::EndDialog(hwnd, result);
}

bool CDialog::UpdateData(bool saveAndValidate) {
    if (!hwnd)
        return false;
    CDataExchange dx(hwnd, saveAndValidate);
    DoDataExchange(dx);
    return !dx.failed;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(false);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(true))
        return;
    if (modal)
        EndDialog(IDOK);
}

// A modeless panel has no end: Enter and Escape inside it must not hide it.
void CDialog::OnCancel() {
    if (modal)
        EndDialog(IDCANCEL);
}

bool CDialog::OnCommand(int, int, HWND) {
    return false;
}
bool CDialog::OnNotify(int, NMHDR*, LRESULT&) {
    return false;
}
void CDialog::OnTimer(UINT_PTR) {}
HBRUSH CDialog::OnCtlColor(HDC dc, HWND control, UINT type) {
    return DefaultCtlColor(dc, control, type);
}
bool CDialog::OnPaint() {
    return false;
}
HICON CDialog::OnQueryDragIcon() {
    return nullptr;
}
void CDialog::OnClose() {
    OnCancel();
}
void CDialog::OnDestroy() {}
bool CDialog::OnSysCommand(UINT, LPARAM) {
    return false;
}
bool CDialog::OnMessage(UINT, WPARAM, LPARAM, LRESULT&) {
    return false;
}
void CDialog::DoDataExchange(CDataExchange&) {}

HBRUSH CDialog::DefaultCtlColor(HDC dc, HWND control, UINT type) {
    if (type > CTLCOLOR_STATIC)
        return nullptr;
    return reinterpret_cast<HBRUSH>(DefWindowProcA(hwnd, WM_CTLCOLORMSGBOX + type,
                                                   reinterpret_cast<WPARAM>(dc),
                                                   reinterpret_cast<LPARAM>(control)));
}

INT_PTR CALLBACK CDialog::dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CDialog* self;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CDialog*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        self->hwnd = window;
    } else {
        self = reinterpret_cast<CDialog*>(GetWindowLongPtrA(window, DWLP_USER));
    }
    if (!self)
        return FALSE; // messages before WM_INITDIALOG (WM_SETFONT) get the default handling
    INT_PTR result = FALSE;
    try {
        result = self->dispatch(message, wParam, lParam);
    } catch (const std::exception& e) {
        diagPrintf("CDialog: exception in message 0x%04x: %s\n", message, e.what());
    } catch (...) {
        diagPrintf("CDialog: exception in message 0x%04x\n", message);
    }
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrA(window, DWLP_USER, 0);
        self->hwnd = nullptr;
        HWND gone = window;
        mainWindowHandle.compare_exchange_strong(gone, nullptr);
    }
    return result;
}

// Dialog procedures return results other than TRUE/FALSE through DWLP_MSGRESULT.
INT_PTR CDialog::answer(LRESULT result) {
    SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CDialog::dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        return dispatchCommand(wParam, lParam);
    case WM_NOTIFY: {
        LRESULT result = 0;
        NMHDR* header = reinterpret_cast<NMHDR*>(lParam);
        if (header && OnNotify(static_cast<int>(header->idFrom), header, result))
            return answer(result);
        return FALSE;
    }
    case WM_TIMER:
        OnTimer(wParam);
        return FALSE;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        // A brush returned here is the answer itself, without DWLP_MSGRESULT.
        return reinterpret_cast<INT_PTR>(OnCtlColor(reinterpret_cast<HDC>(wParam),
                                                    reinterpret_cast<HWND>(lParam),
                                                    message - WM_CTLCOLORMSGBOX));
    case WM_PAINT:
        return OnPaint() ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
        // Like the colour brushes, the icon is the answer itself.
        return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
    case WM_CLOSE:
        OnClose();
        return TRUE;
    case WM_DESTROY:
        OnDestroy();
        return FALSE;
    case WM_SYSCOMMAND:
        return OnSysCommand(static_cast<UINT>(wParam), lParam) ? TRUE : FALSE;
    default: {
        LRESULT result = 0;
        if (OnMessage(message, wParam, lParam, result))
            return answer(result);
        return FALSE;
    }
    }
}

INT_PTR CDialog::dispatchCommand(WPARAM wParam, LPARAM lParam) {
    int id = LOWORD(wParam);
    int code = HIWORD(wParam);
    HWND control = reinterpret_cast<HWND>(lParam);
    if (OnCommand(id, code, control))
        return TRUE;
    // Buttons (and Enter/Escape, which arrive as BN_CLICKED of IDOK/IDCANCEL).
    if (code == BN_CLICKED && id == IDOK) {
        OnOK();
        return TRUE;
    }
    if (code == BN_CLICKED && id == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}
