// A static control of a dialog taken over by an object (window subclassing), so
// that the object can paint it itself. The subclass is removed again when the
// object ends or the control is destroyed, whichever comes first.
#pragma once

#include <windows.h>

class CStatic {
  public:
    CStatic() = default;
    virtual ~CStatic();
    CStatic(const CStatic&) = delete;
    CStatic& operator=(const CStatic&) = delete;

    // Takes over control id of dialog; false when there is no such control or
    // this object already holds one.
    bool SubclassDlgItem(int id, HWND dialog);
    void UnsubclassWindow();

    HWND GetSafeHwnd() const { return hwnd; }
    void Invalidate(bool erase = true) const;

  protected:
    // Return true when painted; false leaves the control's own painting.
    virtual bool OnPaint();

    HWND hwnd = nullptr;

  private:
    static LRESULT CALLBACK subclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                         UINT_PTR id, DWORD_PTR data);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
};

class CDataExchange;
// Takes over control id for the object when the dialog loads its controls; the
// control is taken only once however often the data are exchanged.
void ddxControl(CDataExchange& dx, int id, CStatic& control);
