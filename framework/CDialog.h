// Base class of every dialog and panel: a dialog made from a template id, shown
// modally (DialogBoxParam) or created modeless (CreateDialogParam). One static
// dialog procedure keeps `this` in DWLP_USER from WM_INITDIALOG on and routes the
// messages through a switch to the virtual handlers below; nothing thrown by a
// handler ever reaches Windows.
#pragma once

#include <windows.h>

#include <string>

class CDataExchange;

class CDialog {
  public:
    explicit CDialog(int templateId, HWND parent = nullptr);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Shows the dialog modally and returns the value given to EndDialog (IDOK,
    // IDCANCEL), or -1 when the dialog could not be created. The owner is the
    // top-level window of the parent, or the main window when no parent was
    // given; it stays disabled while the dialog is up.
    INT_PTR DoModal();
    // Creates the dialog as a modeless window (a child when the template says so).
    bool Create(HWND parent);
    void DestroyWindow();

    HWND GetSafeHwnd() const { return hwnd; }
    HWND GetDlgItem(int id) const { return ::GetDlgItem(hwnd, id); }
    int GetTemplateId() const { return templateId; }
    bool IsModal() const { return modal; }

    // Control values <-> members through DoDataExchange; false when an exchange
    // from the controls failed.
    bool UpdateData(bool saveAndValidate);

    void EndDialog(INT_PTR result);

    // The module whose resources the templates come from (the program file).
    static HINSTANCE resourceModule();

    // The program's main window, which owns the modal dialogs opened without a
    // parent. Forgotten by itself when that window is destroyed.
    static void setMainWindow(HWND window);
    // The main window if it still exists and belongs to the calling thread, else null.
    static HWND mainWindow();

  protected:
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // Command of a control or menu; return true when handled.
    virtual bool OnCommand(int id, int notifyCode, HWND control);
    // WM_NOTIFY; return true when handled, with the notification's answer in result.
    virtual bool OnNotify(int id, NMHDR* header, LRESULT& result);
    virtual void OnTimer(UINT_PTR id);
    // Returns the brush for a control; the default is the system's colouring.
    virtual HBRUSH OnCtlColor(HDC dc, HWND control, UINT type);
    // Return true when the handler painted; false leaves the default painting.
    virtual bool OnPaint();
    // The icon shown while a minimized window is dragged; null leaves the default.
    virtual HICON OnQueryDragIcon();
    virtual void OnClose();
    virtual void OnDestroy();
    // Return true when handled; false gives the command the default handling.
    virtual bool OnSysCommand(UINT command, LPARAM lParam);
    // Any other message (WM_USER and above, registered messages, the rest):
    // return true when handled, with the answer in result.
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    virtual void DoDataExchange(CDataExchange& dx);

    // What Windows itself answers to a WM_CTLCOLOR* message, for handlers that
    // only change the colour of some controls.
    HBRUSH DefaultCtlColor(HDC dc, HWND control, UINT type);

    HWND hwnd = nullptr;

  private:
    static INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR dispatchCommand(WPARAM wParam, LPARAM lParam);
    INT_PTR answer(LRESULT result);
    HWND modalOwner() const;

    int templateId;
    HWND parentWindow;
    bool modal = false;
};
