// The program's resources: dialog templates (frame, size, font, caption), the
// controls they create, strings, icon and manifest.
#include "framework/CDataExchange.h"
#include "framework/CDialog.h"
#include "res/resource.h"
#include "tests/ui/ui_test_util.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Converts a NUL-terminated wide string to code page 932 so it can be compared with the narrow
// literals. A length of -1 makes the conversion include the terminator.
std::string toCp932(const wchar_t* text) {
    char buffer[512] = "";
    WideCharToMultiByte(932, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
    return buffer;
}

// Fields read from the head of an extended dialog template. pointSize and face stay 0 and empty
// when the template lacks DS_SETFONT.
struct TemplateHeader {
    DWORD style = 0, exStyle = 0;
    int items = 0, cx = 0, cy = 0, pointSize = 0;
    std::string caption, face;
};

// Skips a menu or class field: 0, 0xFFFF and an ordinal, or a string.
const WORD* skipNameOrOrdinal(const WORD* p) {
    // A 0 word means no entry and takes one word.
    if (*p == 0)
        return p + 1;
    // 0xFFFF is followed by an ordinal word, so two words are skipped.
    if (*p == 0xFFFF)
        return p + 2;
    // Otherwise the field is a NUL-terminated UTF-16 name, skipped together with its terminator.
    while (*p)
        ++p;
    return p + 1;
}

// Parses the dialog resource id of the running module. It returns false when the resource is
// missing or is an old-style DLGTEMPLATE.
bool readTemplate(int id, TemplateHeader& header) {
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5)); // RT_DIALOG
    const WORD* p =
        found ? static_cast<const WORD*>(LockResource(LoadResource(nullptr, found))) : nullptr;
    // An extended template starts with dlgVer 1 followed by the signature 0xFFFF.
    if (!p || p[0] != 1 || p[1] != 0xFFFF) // DLGTEMPLATEEX only
        return false;
    // Word layout: 0 dlgVer, 1 signature, 2-3 helpID, 4-5 exStyle, 6-7 style, 8 item count, 9-12
    // x, y, cx, cy. Each DWORD is assembled low word first.
    header.exStyle = p[4] | (p[5] << 16);
    header.style = p[6] | (p[7] << 16);
    header.items = p[8];
    // The sizes are signed shorts in dialog units.
    header.cx = static_cast<short>(p[11]);
    header.cy = static_cast<short>(p[12]);
    // The menu field comes first, then the class field; the caption follows them.
    p = skipNameOrOrdinal(skipNameOrOrdinal(p + 13));
    const wchar_t* caption = reinterpret_cast<const wchar_t*>(p);
    header.caption = toCp932(caption);
    p += wcslen(caption) + 1;
    // Without DS_SETFONT there is no font block, so the header ends at the caption.
    if (!(header.style & DS_SETFONT))
        return true;
    header.pointSize = p[0];
    // Skips the point size, the weight and the italic/charset word to reach the face name.
    header.face = toCp932(reinterpret_cast<const wchar_t*>(p + 3));
    return true;
}

TEST(Resources, DialogTemplatesHaveTheirFramesSizesAndFonts) {
    const DWORD modal = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    const DWORD child = WS_CHILD | DS_CONTROL;
    struct Case {
        int id;
        DWORD style;
        // A cx of 0 means the size is not checked. A null caption also means it is not checked.
        int cx, cy, points; // 0: any size
        const char* caption;
    } cases[] = {
        {IDD_ABOUTBOX, modal, 0, 0, 9, "DranvelOneのﾊﾞｰｼﾞｮﾝ情報"},
        {IDD_DRANVELONE_DIALOG, modal | WS_MINIMIZEBOX, 187, 50, 9, nullptr},
        {IDD_SERVER, child, 187, 41, 9, ""},
        {IDD_CLIENT, child, 187, 41, 9, ""},
        {IDD_LOGO, child, 216, 13, 8, ""},
        {IDD_PROPATY, modal, 163, 122, 9, "プロパティ設定"},
        {IDD_APPMODE, modal, 0, 0, 9, "動作選択"},
    };
    for (const Case& c : cases) {
        TemplateHeader h;
        ASSERT_TRUE(readTemplate(c.id, h)) << c.id;
        // Requires only that every listed bit is set, so extra bits such as DS_SETFONT may be
        // present.
        EXPECT_EQ(c.style, h.style & c.style) << c.id;
        // Child pages sit inside a parent, so they must carry no caption, border or popup frame.
        if (c.style == child) {
            EXPECT_EQ(0u, h.style & (WS_CAPTION | WS_BORDER | WS_POPUP)) << c.id;
        }
        if (c.cx) {
            EXPECT_EQ(c.cx, h.cx) << c.id;
            EXPECT_EQ(c.cy, h.cy) << c.id;
        }
        EXPECT_EQ(c.points, h.pointSize) << c.id;
        // Every template must use the same face name.
        EXPECT_EQ("ＭＳ Ｐゴシック", h.face) << c.id;
        if (c.caption) {
            EXPECT_EQ(c.caption, h.caption) << c.id;
        }
    }
    // The main dialog must show on the taskbar and list no controls in its template.
    TemplateHeader main;
    ASSERT_TRUE(readTemplate(IDD_DRANVELONE_DIALOG, main));
    EXPECT_EQ(static_cast<DWORD>(WS_EX_APPWINDOW), main.exStyle & WS_EX_APPWINDOW);
    EXPECT_EQ(0, main.items);
}

// Destroys its window with the object, so no dialog from one loop pass outlives that pass.
class TemplateDialog : public CDialog {
  public:
    explicit TemplateDialog(int id) : CDialog(id) {}
    ~TemplateDialog() override { DestroyWindow(); }
};

struct ControlCase {
    int templateId, id;
    const char* className;
    const char* text; // null: not checked
    DWORD style;
    // Style bits forming a type field that must match exactly; the other bits of style only need
    // to be present.
    DWORD typeMask; // bits of style that must match exactly
};

// kCombo covers the two low combo-box type bits, which tells CBS_DROPDOWN (2) apart from
// CBS_SIMPLE (1) and CBS_DROPDOWNLIST (3).
const DWORD kButton = BS_TYPEMASK, kStatic = SS_TYPEMASK, kCombo = 3;
// All of these up-down bits must be set on the port spinner. Its typeMask is 0, so none of its
// bits is compared as a type.
const DWORD kUpDown =
    UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS | UDS_NOTHOUSANDS;

const ControlCase kControls[] = {
    {IDD_CLIENT, IDC_BCONNECT, "Button", "open", BS_PUSHBUTTON, kButton},
    {IDD_CLIENT, IDC_INDICATOR_C, "Static", "C", SS_CENTER | SS_SUNKEN, kStatic},
    {IDD_CLIENT, IDC_INDICATOR_P, "Static", "P", SS_CENTER | SS_SUNKEN, kStatic},
    {IDD_CLIENT, IDC_BSELECT, "Button", "select", BS_PUSHBUTTON, kButton},
    {IDD_CLIENT, IDC_USERNAME, "Static", "", SS_LEFT | SS_SUNKEN, kStatic},
    {IDD_CLIENT, IDC_STATUS, "Static", "GATEは閉じています.", SS_LEFT | SS_SUNKEN, kStatic},
    {IDD_SERVER, IDC_BCONNECT, "Button", "open", BS_PUSHBUTTON, kButton},
    {IDD_SERVER, IDC_INDICATOR_C, "Static", "C", SS_CENTER | SS_SUNKEN, kStatic},
    {IDD_SERVER, IDC_INDICATOR_P, "Static", "P", SS_CENTER | SS_SUNKEN, kStatic},
    {IDD_SERVER, IDC_BSELECT, "Button", "select", BS_PUSHBUTTON, kButton},
    {IDD_SERVER, IDC_USERNAME, "Static", "", SS_LEFT | SS_SUNKEN, kStatic},
    {IDD_SERVER, IDC_STATUS, "Static", "GATEは閉じています.", SS_LEFT | SS_SUNKEN, kStatic},
    {IDD_LOGO, IDC_BPROPATY, "Button", "propaty", BS_PUSHBUTTON | BS_CENTER | BS_VCENTER, kButton},
    {IDD_LOGO, IDC_PORTTEXT, "Static", "Static", SS_LEFT | SS_CENTERIMAGE, kStatic},
    {IDD_LOGO, IDC_HOMEPAGE, "SysLink", nullptr, 0, 0},
    {IDD_LOGO, IDC_LED, "Static", "", SS_CENTER, kStatic},
    {IDD_PROPATY, IDC_CSOUND, "Button", "サウンドを鳴らす", BS_AUTOCHECKBOX, kButton},
    {IDD_PROPATY, IDC_CENABLEUSER, "Button", "コンタクトリストの登録ユーザからの接続を許す",
     BS_AUTOCHECKBOX, kButton},
    {IDD_PROPATY, IDC_CAUTOCONNECT, "Button", "Enable", BS_AUTOCHECKBOX, kButton},
    {IDD_PROPATY, IDC_AUTOCONNECTUSER, "ComboBox", "", CBS_DROPDOWN,
     kCombo}, // WS_VSCROLL goes to the list
    {IDD_PROPATY, IDC_PORTGROUP, "Button", "ポート番号", BS_GROUPBOX, kButton},
    {IDD_PROPATY, IDC_PORT, "Edit", nullptr, ES_RIGHT | ES_AUTOHSCROLL, 0},
    {IDD_PROPATY, IDC_PORTSPIN, UPDOWN_CLASSA, nullptr, kUpDown, 0},
    {IDD_PROPATY, IDOK, "Button", "OK", BS_DEFPUSHBUTTON, kButton},
    {IDD_PROPATY, IDCANCEL, "Button", "ｷｬﾝｾﾙ", BS_PUSHBUTTON, kButton},
    {IDD_APPMODE, IDC_RSERVER, "Button", "Server", BS_AUTORADIOBUTTON | WS_GROUP, kButton},
    {IDD_APPMODE, IDC_RCLIENT, "Button", "Client", BS_AUTORADIOBUTTON, kButton},
    {IDD_APPMODE, IDOK, "Button", "OK", BS_DEFPUSHBUTTON, kButton},
    {IDD_APPMODE, IDCANCEL, "Button", "ｷｬﾝｾﾙ", BS_PUSHBUTTON, kButton},
    {IDD_ABOUTBOX, IDC_VERSION, "Static", "DranvelOne Version 1.0", SS_NOPREFIX, 0},
    {IDD_ABOUTBOX, IDOK, "Button", "OK", BS_DEFPUSHBUTTON, kButton},
    {IDD_ABOUTBOX, IDC_HOMEPAGE, "SysLink", nullptr, 0, 0},
};

std::string classOf(HWND window) {
    char name[64] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

void expectControl(HWND dialog, const ControlCase& c) {
    HWND control = GetDlgItem(dialog, c.id);
    ASSERT_TRUE(control != nullptr) << c.templateId << "/" << c.id;
    // Class names are compared ignoring case.
    EXPECT_STRCASEEQ(c.className, classOf(control).c_str()) << c.templateId << "/" << c.id;
    if (c.text) {
        EXPECT_EQ(c.text, windowText(control)) << c.templateId << "/" << c.id;
    }
    DWORD style = static_cast<DWORD>(GetWindowLongA(control, GWL_STYLE));
    // Example: {BS_AUTORADIOBUTTON | WS_GROUP, BS_TYPEMASK}. This line requires WS_GROUP to be
    // set, and the next requires the type bits to equal exactly 9, so a BS_RADIOBUTTON (4) fails.
    // BS_PUSHBUTTON is 0, so only the next line checks it.
    EXPECT_EQ(c.style & ~c.typeMask, style & c.style & ~c.typeMask) << c.templateId << "/" << c.id;
    EXPECT_EQ(c.style & c.typeMask, style & c.typeMask) << c.templateId << "/" << c.id;
}

// Collects the texts of all direct children, so labels not listed in kControls can be found by
// their text.
std::set<std::string> childTexts(HWND dialog) {
    std::set<std::string> texts;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        texts.insert(windowText(child));
    return texts;
}

TEST(Resources, TemplatesCreateTheirControls) {
    // The up-down and SysLink classes must be registered before templates that contain them can be
    // created.
    INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_WIN95_CLASSES | ICC_LINK_CLASS};
    InitCommonControlsEx(&classes);
    ParentWindow parent;
    for (int id : {IDD_CLIENT, IDD_SERVER, IDD_LOGO, IDD_PROPATY, IDD_APPMODE, IDD_ABOUTBOX}) {
        TemplateDialog dialog(id);
        // Created modeless, as a child of the hidden parent.
        ASSERT_TRUE(dialog.Create(parent.get())) << id;
        for (const ControlCase& c : kControls)
            if (c.templateId == id)
                expectControl(dialog.GetSafeHwnd(), c);
        std::set<std::string> texts = childTexts(dialog.GetSafeHwnd());
        if (id == IDD_PROPATY) {
            EXPECT_TRUE(texts.count("自動接続"));
            EXPECT_TRUE(texts.count("1 - 65535"));
        }
        if (id == IDD_APPMODE) {
            EXPECT_TRUE(texts.count("動作選択"));
        }
    }
}

TEST(Resources, StringsIconAndManifest) {
    struct Case {
        int id;
        const char* text;
    } cases[] = {
        {IDS_ABOUTBOX, "DranvelOne のﾊﾞｰｼﾞｮﾝ情報(&A)..."},
        {IDP_SOCKETS_INIT_FAILED, "Windows ｿｹｯﾄの初期化に失敗しました。"},
    };
    char buffer[256];
    for (const Case& c : cases) {
        // LoadStringA returns the number of characters copied, and 0 when the string is missing.
        ASSERT_GT(LoadStringA(GetModuleHandleA(nullptr), c.id, buffer, sizeof buffer), 0) << c.id;
        EXPECT_STREQ(c.text, buffer) << c.id;
    }
    // Only the existence of this string is checked, not its text.
    EXPECT_GT(LoadStringA(GetModuleHandleA(nullptr), IDS_APPMODE, buffer, sizeof buffer), 0);
    EXPECT_NE(nullptr, LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_MAINFRAME)));
    // Type 24 is RT_MANIFEST, and id 1 is the manifest id the loader reads for an executable.
    EXPECT_NE(nullptr,
              FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24))); // RT_MANIFEST
}

} // namespace
