/*
 * Implements the exchange helpers. Each one looks up its control through needControl, which sets
 * dx.failed when the id has no control. It then reads the control into the member when
 * saveAndValidate is set, or writes the member into the control otherwise. A missing control
 * leaves the member as it was, so the caller checks failed once after the whole list.
 */
#include "framework/CDataExchange.h"

#include <commctrl.h>

#include <vector>

std::string windowText(HWND window) {
    int length = GetWindowTextLengthA(window);
    if (length <= 0)
        return std::string();
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    // The copy can be shorter than the reported length, so the string takes only the bytes
    // actually copied.
    int copied = GetWindowTextA(window, buffer.data(), length + 1);
    return std::string(buffer.data(), copied > 0 ? static_cast<size_t>(copied) : 0);
}

namespace {

HWND needControl(CDataExchange& dx, int id) {
    HWND control = dx.control(id);
    if (!control)
        dx.failed = true;
    return control;
}

bool isRadioButton(HWND control) {
    // Sixteen bytes are enough to compare with "Button"; a longer class name is cut short and
    // fails the comparison.
    char className[16];
    if (!GetClassNameA(control, className, sizeof className) || lstrcmpiA(className, "Button") != 0)
        return false;
    LONG type = GetWindowLongA(control, GWL_STYLE) & BS_TYPEMASK;
    return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

} // namespace

void ddxText(CDataExchange& dx, int id, std::string& value) {
    HWND control = needControl(dx, id);
    if (!control)
        return;
    if (dx.saveAndValidate)
        value = windowText(control);
    else
        SetWindowTextA(control, value.c_str());
}

void ddxCheck(CDataExchange& dx, int id, int& value) {
    HWND control = needControl(dx, id);
    if (!control)
        return;
    if (dx.saveAndValidate)
        value = static_cast<int>(SendMessageA(control, BM_GETCHECK, 0, 0));
    else
        SendMessageA(control, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

// The group runs from firstId over the following radio buttons up to the next
// control that starts a group of its own.
void ddxRadio(CDataExchange& dx, int firstId, int& value) {
    HWND control = needControl(dx, firstId);
    if (!control)
        return;
    // Starting at -1 makes a group with no checked button give -1, and lets only the first checked
    // button count.
    if (dx.saveAndValidate)
        value = -1;
    // Walks the following siblings in window order. A control that is not a radio button ends the
    // group. Example: on load with value 1, only the second button gets checked.
    for (int index = 0; control && isRadioButton(control); ++index) {
        // The first button normally carries WS_GROUP itself, so that style only ends the group
        // from the second button on.
        if (index > 0 && (GetWindowLongA(control, GWL_STYLE) & WS_GROUP))
            break;
        if (dx.saveAndValidate) {
            if (value == -1 && SendMessageA(control, BM_GETCHECK, 0, 0) == BST_CHECKED)
                value = index;
        } else {
            SendMessageA(control, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
        }
        control = GetWindow(control, GW_HWNDNEXT);
    }
}

void ddxComboText(CDataExchange& dx, int id, std::string& value) {
    HWND control = needControl(dx, id);
    if (!control)
        return;
    if (dx.saveAndValidate) {
        value = windowText(control);
        return;
    }
    // An empty text would match every entry; it means "no contact", so nothing is chosen.
    if (value.empty() || SendMessageA(control, CB_SELECTSTRING, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(value.c_str())) == CB_ERR) {
        // When no entry matches, the list selection is cleared and the text is put into the edit
        // field instead.
        SendMessageA(control, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
        SetWindowTextA(control, value.c_str());
    }
}

void ddxSpin(CDataExchange& dx, int id, int& value) {
    HWND control = needControl(dx, id);
    if (!control)
        return;
    if (!dx.saveAndValidate) {
        // UDM_SETPOS32 takes the new position in lParam.
        SendMessageA(control, UDM_SETPOS32, 0, value);
        return;
    }
    BOOL error = FALSE;
    // UDM_GETPOS32 reports a buddy text it cannot use through the BOOL whose address is passed in
    // lParam.
    LRESULT position = SendMessageA(control, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error));
    if (error)
        dx.failed = true;
    else
        value = static_cast<int>(position);
}

void ddxControl(CDataExchange& dx, int id, CWindowRef& control) {
    // Nothing is checked when saving, so a missing control is flagged only on load.
    if (dx.saveAndValidate)
        return;
    control.hwnd = needControl(dx, id);
}
