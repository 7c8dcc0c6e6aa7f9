// The dialog framework: message routing to the virtual handlers, modal ends,
// the exception guard, data exchange in both directions and the static subclass.
#include "common/Owners.h"
#include "framework/CDataExchange.h"
#include "framework/CDialog.h"
#include "framework/CStatic.h"
#include "tests/framework/test_framework_ids.h"
#include "tests/support/diag_capture.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records into calls the order in which the framework reaches each overridden handler, and lets a
// test change a handler's answer through the public flags.
class RecordingDialog : public CDialog {
  public:
    explicit RecordingDialog(HWND parent = nullptr) : CDialog(IDD_TEST, parent) {}
    // Destroying here also ends a dialog that a test left open, for instance after a failed ASSERT
    // returned early.
    ~RecordingDialog() override { DestroyWindow(); }

    std::vector<std::string> calls;
    // Set from hwnd inside OnInitDialog, to show that the handle is already bound when the init
    // handler runs.
    HWND hwndAtInit = nullptr;
    HBRUSH staticBrush = nullptr;
    bool handleSysCommand = false;
    bool throwOnCommand = false;

  protected:
    BOOL OnInitDialog() override {
        hwndAtInit = hwnd;
        calls.push_back("init");
        return CDialog::OnInitDialog();
    }
    void OnOK() override {
        calls.push_back("ok");
        CDialog::OnOK();
    }
    void OnCancel() override {
        calls.push_back("cancel");
        CDialog::OnCancel();
    }
    // Claims only commands from IDC_T_STATIC; returning false for the rest leaves IDOK and
    // IDCANCEL to the framework, which then calls OnOK or OnCancel, as the routing test's log
    // shows.
    bool OnCommand(int id, int code, HWND) override {
        if (id != IDC_T_STATIC)
            return false;
        // The exception goes into the framework's message routing, which the exception test
        // expects to catch and write to the diagnostic log.
        if (throwOnCommand)
            throw std::runtime_error("boom");
        calls.push_back("command " + std::to_string(id) + "/" + std::to_string(code));
        return true;
    }
    void OnTimer(UINT_PTR id) override { calls.push_back("timer " + std::to_string(id)); }
    // The default brush is fetched on every call and returned unless the control is the static
    // text, so only that one control gets staticBrush.
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT type) override {
        HBRUSH brush = DefaultCtlColor(dc, control, type);
        if (type == CTLCOLOR_STATIC && GetDlgCtrlID(control) == IDC_T_STATIC)
            return staticBrush;
        return brush;
    }
    void OnDestroy() override { calls.push_back("destroy"); }
    // Logs every system command; the return value tells the framework whether this handler
    // consumed it, chosen by handleSysCommand.
    bool OnSysCommand(UINT command, LPARAM) override {
        calls.push_back("syscommand " + std::to_string(command));
        return handleSysCommand;
    }
    // Answers only WM_USER + 201, with double its wParam: for 21 the test expects 42. Any other
    // message returns false.
    bool OnMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) override {
        if (message != WM_USER + 201)
            return false;
        result = static_cast<LRESULT>(wParam) * 2;
        return true;
    }
};

// Runs a step on the dialog from inside its modal loop, through a thread timer.
struct ModalDriver {
    // DoModal blocks until the dialog ends, so the dialog and the step are handed to the timer
    // callback in statics; only one driver run can be active at a time.
    static CDialog* dialog;
    static void (*step)(HWND);
    static void CALLBACK tick(HWND, UINT, UINT_PTR id, DWORD) {
        // Killed first, because a thread timer repeats every 10 ms and the step must run only once
        // per dialog.
        KillTimer(nullptr, id);
        step(dialog->GetSafeHwnd());
    }
    static INT_PTR run(CDialog& target, void (*action)(HWND)) {
        dialog = &target;
        step = action;
        // A null window and id 0 make a new thread timer with tick as its callback. It is set
        // before DoModal and fires from inside the modal message loop.
        SetTimer(nullptr, 0, 10, tick);
        return target.DoModal();
    }
};
CDialog* ModalDriver::dialog;
void (*ModalDriver::step)(HWND);

// A modeless dialog from Create gets each kind of message; calls must list the handlers in send
// order, ending with destroy from DestroyWindow.
TEST(DialogRouting, ModelessDialogReachesEveryHandler) {
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create(nullptr));
    HWND window = dialog.GetSafeHwnd();
    EXPECT_EQ(window, dialog.hwndAtInit);

    SendMessageA(window, WM_COMMAND, MAKEWPARAM(IDC_T_STATIC, STN_CLICKED), 0);
    SendMessageA(window, WM_TIMER, 7, 0);
    // 0x20 is passed through unchanged; the log writes it in decimal, as 32.
    SendMessageA(window, WM_SYSCOMMAND, 0x20, 0);
    EXPECT_EQ(42, SendMessageA(window, WM_USER + 201, 21, 0));
    // No handler claims WM_USER + 202, and the test expects 0 as the reply.
    EXPECT_EQ(0, SendMessageA(window, WM_USER + 202, 21, 0));
    // A modeless dialog keeps its window on OK and Cancel.
    SendMessageA(window, WM_COMMAND, IDOK, 0);
    SendMessageA(window, WM_COMMAND, IDCANCEL, 0);
    EXPECT_TRUE(IsWindow(window));

    dialog.DestroyWindow();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(nullptr, dialog.GetSafeHwnd());
    // Command entries read id/code; STN_CLICKED is notification code 0, hence the trailing /0.
    std::vector<std::string> expected = {"init", "command 509/0", "timer 7", "syscommand 32",
                                         "ok",   "cancel",        "destroy"};
    EXPECT_EQ(expected, dialog.calls);
}

TEST(DialogRouting, CtlColorAnswerIsTheHandlersBrush) {
    Brush own(CreateSolidBrush(RGB(1, 2, 3))); // outlives the dialog that hands it out
    RecordingDialog dialog;
    dialog.staticBrush = own;
    ASSERT_TRUE(dialog.Create(nullptr));
    HDC dc = CreateCompatibleDC(nullptr);
    LRESULT mine =
        SendMessageA(dialog.GetSafeHwnd(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(dialog.GetDlgItem(IDC_T_STATIC)));
    LRESULT other =
        SendMessageA(dialog.GetSafeHwnd(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(dialog.GetDlgItem(IDC_T_CHECK)));
    // The handler's brush comes back as the message result itself, while the check box gets
    // whatever DefaultCtlColor returned, which is non-null and different.
    EXPECT_EQ(reinterpret_cast<LRESULT>(own.get()), mine);
    EXPECT_NE(0, other); // the system's brush
    EXPECT_NE(mine, other);
    DeleteDC(dc);
    dialog.DestroyWindow();
}

// A throw from OnCommand must not unwind through SendMessageA: the window survives and the
// exception text reaches the diagnostic capture.
TEST(DialogRouting, ExceptionInHandlerIsCaughtAndReported) {
    DiagCapture capture;
    RecordingDialog dialog;
    dialog.throwOnCommand = true;
    ASSERT_TRUE(dialog.Create(nullptr));
    SendMessageA(dialog.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_T_STATIC, 0), 0);
    EXPECT_TRUE(IsWindow(dialog.GetSafeHwnd()));
    EXPECT_TRUE(capture.contains("boom"));
}

// After IDOK the handle is released, so GetSafeHwnd reads null. WM_CLOSE ends a modal dialog as a
// Cancel: DoModal returns IDCANCEL after OnCancel, and OnDestroy follows.
TEST(DialogRouting, ModalDialogEndsWithOkOrCancel) {
    RecordingDialog okDialog;
    EXPECT_EQ(IDOK,
              ModalDriver::run(okDialog, [](HWND w) { PostMessageA(w, WM_COMMAND, IDOK, 0); }));
    EXPECT_EQ(nullptr, okDialog.GetSafeHwnd());

    RecordingDialog closeDialog;
    EXPECT_EQ(IDCANCEL,
              ModalDriver::run(closeDialog, [](HWND w) { PostMessageA(w, WM_CLOSE, 0, 0); }));
    std::vector<std::string> expected = {"init", "cancel", "destroy"};
    EXPECT_EQ(expected, closeDialog.calls);
}

// Seen from inside the modal loop: who owns the dialog and whether the main
// window still takes input.
HWND ownerSeen;
bool mainEnabledSeen;
HWND mainSeen;
// Runs inside the modal loop: it samples the owner and the main window's enabled state while the
// dialog is up, then posts IDOK so that DoModal returns.
void seeOwnerAndEnd(HWND dialog) {
    ownerSeen = GetWindow(dialog, GW_OWNER);
    mainEnabledSeen = IsWindowEnabled(mainSeen) != FALSE;
    PostMessageA(dialog, WM_COMMAND, IDOK, 0);
}

TEST(ModalOwner, TheMainWindowOwnsDialogsWithoutParentAndIsDisabledMeanwhile) {
    OwnedWindow mainOwner;
    mainOwner.reset(CreateWindowExA(0, "STATIC", "main", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                    nullptr, nullptr, GetModuleHandleA(nullptr), nullptr));
    HWND main = mainOwner.get();
    HWND panel = CreateWindowExA(0, "STATIC", "panel", WS_CHILD, 0, 0, 50, 50, main, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(nullptr, panel);
    // Each case gives the framework's main window, the dialog's parent and the owner the dialog
    // must get: a child parent gives way to its top-level window main, and with no parent the main
    // window is used.
    struct Case {
        const char* name;
        HWND mainWindow;
        HWND parent;
        HWND owner;
    } cases[] = {
        {"no main window, no parent", nullptr, nullptr, nullptr},
        {"no parent", main, nullptr, main},
        {"a child as parent", nullptr, panel, main},
        {"a child of the main window as parent", main, panel, main},
    };
    for (const Case& c : cases) {
        CDialog::setMainWindow(c.mainWindow);
        mainSeen = main;
        RecordingDialog dialog(c.parent);
        EXPECT_EQ(IDOK, ModalDriver::run(dialog, seeOwnerAndEnd)) << c.name;
        EXPECT_EQ(c.owner, ownerSeen) << c.name;
        // The main window stays enabled during the modal loop only when the dialog has no owner;
        // the next check shows it enabled again once DoModal returns.
        EXPECT_EQ(c.owner == nullptr, mainEnabledSeen) << c.name;
        EXPECT_TRUE(IsWindowEnabled(main)) << c.name;
    }

    // Another thread's dialogs must not be tied to this thread's window.
    CDialog::setMainWindow(main);
    HWND fromOtherThread = main;
    // The main window is kept per thread, so a thread that never set one reads null.
    std::thread([&] { fromOtherThread = CDialog::mainWindow(); }).join();
    EXPECT_EQ(nullptr, fromOtherThread);
    EXPECT_EQ(main, CDialog::mainWindow());
    mainOwner.reset(); // the main window's end must clear the dialogs' main window
    EXPECT_EQ(nullptr, CDialog::mainWindow());
    // Leaves no main window behind, so later tests create dialogs without an owner.
    CDialog::setMainWindow(nullptr);
}

// A dialog whose members are bound to every kind of control.
class ExchangeDialog : public CDialog {
  public:
    ExchangeDialog() : CDialog(IDD_TEST) {}
    ~ExchangeDialog() override { DestroyWindow(); }
    std::string text, comboText;
    int check = 0, radio = -1, spin = 0;
    CWindowRef combo;

  protected:
    BOOL OnInitDialog() override {
        // The base call comes first; combo.send below relies on ddxControl having bound combo to
        // IDC_T_COMBO by then.
        CDialog::OnInitDialog();
        // The range 0..65535 lets the spin take 12000, which the load test reads back as the buddy
        // edit's text.
        SendMessageA(GetDlgItem(IDC_T_SPIN), UDM_SETRANGE32, 0, 65535);
        for (const char* entry : {"alice", "Bob", "bobby"})
            combo.send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry));
        return TRUE;
    }
    // One function serves both directions: UpdateData(false) moves members into controls and
    // UpdateData(true) moves them back. Radio is exchanged before spin, which the save test
    // depends on.
    void DoDataExchange(CDataExchange& dx) override {
        ddxControl(dx, IDC_T_COMBO, combo);
        ddxText(dx, IDC_T_EDIT, text);
        ddxCheck(dx, IDC_T_CHECK, check);
        ddxRadio(dx, IDC_T_RADIO0, radio);
        ddxComboText(dx, IDC_T_COMBO, comboText);
        ddxSpin(dx, IDC_T_SPIN, spin);
    }
};

// BM_GETCHECK state of a dialog button, as BST_CHECKED or BST_UNCHECKED.
int checked(HWND dialog, int id) {
    return static_cast<int>(SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0));
}

TEST(DataExchange, LoadWritesMembersIntoControls) {
    ExchangeDialog dialog;
    ASSERT_TRUE(dialog.Create(nullptr));
    HWND w = dialog.GetSafeHwnd();
    dialog.text = "未接続";
    dialog.check = 1;
    dialog.radio = 2;
    dialog.spin = 12000;
    ASSERT_TRUE(dialog.UpdateData(false));
    EXPECT_EQ("未接続", windowText(GetDlgItem(w, IDC_T_EDIT)));
    EXPECT_EQ(BST_CHECKED, checked(w, IDC_T_CHECK));
    // Radio 2 checks the third button of the group that starts at IDC_T_RADIO0 and leaves the
    // first one unchecked.
    EXPECT_EQ(BST_UNCHECKED, checked(w, IDC_T_RADIO0));
    EXPECT_EQ(BST_CHECKED, checked(w, IDC_T_RADIO2));
    EXPECT_EQ("12000", windowText(GetDlgItem(w, IDC_T_SPINEDIT)));

    dialog.radio = -1; // neither 0 nor a later index: nothing checked
    dialog.UpdateData(false);
    for (int id : {IDC_T_RADIO0, IDC_T_RADIO1, IDC_T_RADIO2})
        EXPECT_EQ(BST_UNCHECKED, checked(w, id)) << id;
}

TEST(DataExchange, ComboTextSelectsByPrefixOrFillsTheEditField) {
    struct Case {
        const char* value;
        int selection;
        const char* shown;
    } cases[] = {
        {"bob", 1, "Bob"},      // first entry beginning with it, case ignored
        {"BOBB", 2, "bobby"},   //
        {"carol", -1, "carol"}, // not in the list: shown in the edit field
        {"", -1, ""},           // no contact: nothing chosen
    };
    ExchangeDialog dialog;
    ASSERT_TRUE(dialog.Create(nullptr));
    HWND combo = dialog.GetDlgItem(IDC_T_COMBO);
    for (const Case& c : cases) {
        dialog.comboText = c.value;
        dialog.UpdateData(false);
        // CB_GETCURSEL gives -1 when no entry matched; the value is then only the combo's window
        // text.
        EXPECT_EQ(c.selection, SendMessageA(combo, CB_GETCURSEL, 0, 0)) << c.value;
        EXPECT_EQ(c.shown, windowText(combo)) << c.value;
        // Overwritten with x before reading back, so the value must come from the control, not
        // from the member just written.
        dialog.comboText = "x";
        dialog.UpdateData(true);
        EXPECT_EQ(c.shown, dialog.comboText) << c.value;
    }
}

TEST(DataExchange, SaveReadsControlsIntoMembers) {
    ExchangeDialog dialog;
    ASSERT_TRUE(dialog.Create(nullptr));
    HWND w = dialog.GetSafeHwnd();
    SetDlgItemTextA(w, IDC_T_EDIT, "abc");
    CheckDlgButton(w, IDC_T_CHECK, BST_CHECKED);
    CheckDlgButton(w, IDC_T_RADIO1, BST_CHECKED);
    SetDlgItemTextA(w, IDC_T_COMBO, "typed name");
    SetDlgItemTextA(w, IDC_T_SPINEDIT, "4321");
    ASSERT_TRUE(dialog.UpdateData(true));
    EXPECT_EQ("abc", dialog.text);
    EXPECT_EQ(1, dialog.check);
    EXPECT_EQ(1, dialog.radio);
    EXPECT_EQ("typed name", dialog.comboText);
    EXPECT_EQ(4321, dialog.spin);

    // With no radio checked the read gives -1. The text 12x is no number, so UpdateData fails and
    // spin keeps 4321, while radio, exchanged earlier, has already changed.
    CheckDlgButton(w, IDC_T_RADIO1, BST_UNCHECKED);
    SetDlgItemTextA(w, IDC_T_SPINEDIT, "12x");
    EXPECT_FALSE(dialog.UpdateData(true)); // the spin text is no number
    EXPECT_EQ(-1, dialog.radio);
    EXPECT_EQ(4321, dialog.spin);
}

class PaintCounter : public CStatic {
  public:
    int paints = 0;

  protected:
    // Counts each WM_PAINT delivered to the subclassed static; BeginPaint and EndPaint validate
    // the area so the same paint is not sent again.
    bool OnPaint() override {
        ++paints;
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return true;
    }
};

TEST(StaticSubclass, PaintGoesToTheObjectUntilTheControlIsGone) {
    RecordingDialog dialog;
    ASSERT_TRUE(dialog.Create(nullptr));
    PaintCounter counter;
    ASSERT_TRUE(counter.SubclassDlgItem(IDC_T_STATIC, dialog.GetSafeHwnd()));
    // A second SubclassDlgItem on a control already subclassed by this object fails.
    EXPECT_FALSE(counter.SubclassDlgItem(IDC_T_STATIC, dialog.GetSafeHwnd()));
    SendMessageA(counter.GetSafeHwnd(), WM_PAINT, 0, 0);
    EXPECT_EQ(1, counter.paints);
    dialog.DestroyWindow();
    EXPECT_EQ(nullptr, counter.GetSafeHwnd()); // released with the control
}

} // namespace
