/*
 * Takes over a dialog's static control through comctl32 window subclassing, with the object's
 * address as the subclass reference data. subclassProc turns that data back into the object and
 * passes each message to handle. handle lets a derived OnPaint take WM_PAINT, and it removes the
 * subclass on WM_NCDESTROY. An exception from a handler is logged, and the message then gets the
 * control's default handling. ddxControl attaches the object once, during the exchange that loads
 * the controls.
 */
#include "framework/CStatic.h"

#include "common/diag.h"
#include "framework/CDataExchange.h"

#include <commctrl.h>

#include <exception>

namespace {
const UINT_PTR kSubclassId = 0x43537461; // any value unique to this class
}

CStatic::~CStatic() {
    UnsubclassWindow();
}

bool CStatic::SubclassDlgItem(int id, HWND dialog) {
    if (hwnd)
        return false;
    // This is the Win32 function, because CStatic declares no GetDlgItem of its own.
    HWND control = GetDlgItem(dialog, id);
    if (!control ||
        !SetWindowSubclass(control, subclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this)))
        return false;
    hwnd = control;
    return true;
}

void CStatic::UnsubclassWindow() {
    if (hwnd)
        RemoveWindowSubclass(hwnd, subclassProc, kSubclassId);
    // hwnd is cleared even when hwnd was already null, so later calls and the destructor do
    // nothing.
    hwnd = nullptr;
}

void CStatic::Invalidate(bool erase) const {
    if (hwnd)
        InvalidateRect(hwnd, nullptr, erase ? TRUE : FALSE);
}

bool CStatic::OnPaint() {
    return false;
}

LRESULT CALLBACK CStatic::subclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT_PTR, DWORD_PTR data) {
    CStatic* self = reinterpret_cast<CStatic*>(data);
    try {
        return self->handle(message, wParam, lParam);
    } catch (const std::exception& e) {
        diagPrintf("CStatic: exception in message 0x%04x: %s\n", message, e.what());
    } catch (...) {
        diagPrintf("CStatic: exception in message 0x%04x\n", message);
    }
    // Reached only after an exception, so the control still gets its default handling for that
    // message, for example its own painting if OnPaint threw.
    return DefSubclassProc(window, message, wParam, lParam);
}

LRESULT CStatic::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    // The handle is copied first because UnsubclassWindow clears hwnd on WM_NCDESTROY, and
    // DefSubclassProc still needs the real window.
    HWND window = hwnd;
    if (message == WM_PAINT && OnPaint())
        return 0;
    // WM_NCDESTROY is the window's last message. Once the subclass is removed and hwnd is cleared,
    // the destructor no longer touches a handle that is gone.
    if (message == WM_NCDESTROY)
        UnsubclassWindow();
    return DefSubclassProc(window, message, wParam, lParam);
}

void ddxControl(CDataExchange& dx, int id, CStatic& control) {
    // Returns when saving, or when the control is already held. Without the second test, every
    // later load would call SubclassDlgItem again, get false, and mark the exchange failed.
    if (dx.saveAndValidate || control.GetSafeHwnd())
        return;
    if (!control.SubclassDlgItem(id, dx.dialog))
        dx.failed = true;
}
