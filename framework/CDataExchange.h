// Dialog data exchange: one DoDataExchange per dialog lists which control holds
// which member; the same list serves both directions. Loading writes the members
// into the controls, saving (saveAndValidate) reads the controls into the members.
#pragma once

#include <windows.h>

#include <string>

class CDataExchange {
  public:
    CDataExchange(HWND dialog, bool saveAndValidate)
        : dialog(dialog), saveAndValidate(saveAndValidate) {}

    HWND control(int id) const { return GetDlgItem(dialog, id); }

    HWND dialog;
    bool saveAndValidate;
    bool failed = false; // set when a control is missing or holds an unusable value
};

// Text of any control <-> string.
void ddxText(CDataExchange& dx, int id, std::string& value);
// Check box <-> int (0 unchecked, 1 checked, 2 indeterminate).
void ddxCheck(CDataExchange& dx, int id, int& value);
// Radio group that starts at firstId <-> index of the checked button, -1 for none.
void ddxRadio(CDataExchange& dx, int firstId, int& value);
// Combo box text <-> string. Loading selects the first entry that begins with the
// text (case ignored) or, when none does, puts the text into the edit field; an
// empty text selects nothing. Saving reads the edit field.
void ddxComboText(CDataExchange& dx, int id, std::string& value);
// Up-down control position <-> int. Saving fails (and leaves value alone) when
// the buddy's text is not a number in the control's range.
void ddxSpin(CDataExchange& dx, int id, int& value);

// Controls held by window handle only (combo boxes and the like).
class CWindowRef {
  public:
    HWND hwnd = nullptr;
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return SendMessageA(hwnd, message, wParam, lParam);
    }
};

// Attaches a wrapper to control id when loading; nothing happens when saving.
void ddxControl(CDataExchange& dx, int id, CWindowRef& control);

// Reads the whole text of a window (any length).
std::string windowText(HWND window);
