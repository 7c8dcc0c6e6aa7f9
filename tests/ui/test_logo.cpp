// The logo bar and its LED: port texts, mode colours, the propaty button, the
// maker's link, and what the LED and the frame draw.
#include "framework/CDataExchange.h"
#include "res/resource.h"
#include "tests/ui/ui_test_util.h"
#include "ui/CLed.h"
#include "ui/CLogoDlg.h"
#include "ui/homePage.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Appends its own name to the shared log when the propaty button is reported, so the log records
// the call order across listeners.
struct RecordingListener : CLogoDlgListener {
    std::vector<std::string>* log;
    std::string name;
    RecordingListener(std::vector<std::string>* log, const char* name) : log(log), name(name) {}
    void notifyPropatyClicked() override { log->push_back(name); }
};

class LogoBarTest : public ::testing::Test {
  protected:
    // The bar is created as a child of a fresh parent window; the ASSERT in SetUp stops the test
    // if creation fails.
    void SetUp() override { ASSERT_TRUE(bar.Create(parent.get())); }
    HWND item(int id) const { return bar.GetDlgItem(id); }

    ParentWindow parent;
    CLogoDlg bar;
};

// Before any port is shown the text is empty and isClient is 0. Each show call rewrites the text
// as the mode name plus the bracketed port and sets isClient to match.
TEST_F(LogoBarTest, PortTextReplacesTheTemplateTextAndFollowsTheMode) {
    EXPECT_EQ("", windowText(item(IDC_PORTTEXT)));
    EXPECT_EQ(0, bar.isClient);
    bar.showClientPort(12000);
    EXPECT_EQ("Client [12000]", windowText(item(IDC_PORTTEXT)));
    EXPECT_EQ(1, bar.isClient);
    bar.showServerPort(80);
    EXPECT_EQ("Server [80]", windowText(item(IDC_PORTTEXT)));
    EXPECT_EQ(0, bar.isClient);
}

// Each case switches mode and sends the bar a colour query for one control. The port-text and LED
// statics get transparent backgrounds, with the LED on its pale yellow brush in both modes, while
// the dialog and button get opaque backgrounds. Client mode uses orange and server mode yellow.
TEST_F(LogoBarTest, CtlColorGivesModeBackgroundsAndTheSystemsTextColour) {
    const COLORREF orange = RGB(253, 140, 2), yellow = RGB(255, 255, 0),
                   ledBack = RGB(255, 255, 180);
    struct Case {
        bool client;
        UINT type;
        int control;
        COLORREF brush;
        int bkMode;
    } cases[] = {
        {true, CTLCOLOR_STATIC, IDC_PORTTEXT, orange, TRANSPARENT},
        {false, CTLCOLOR_STATIC, IDC_PORTTEXT, yellow, TRANSPARENT},
        {true, CTLCOLOR_STATIC, IDC_LED, ledBack, TRANSPARENT},
        {false, CTLCOLOR_STATIC, IDC_LED, ledBack, TRANSPARENT},
        {true, CTLCOLOR_DLG, 0, orange, OPAQUE},
        {false, CTLCOLOR_BTN, IDC_BPROPATY, yellow, OPAQUE},
    };
    for (const Case& c : cases) {
        if (c.client)
            bar.showClientPort(1);
        else
            bar.showServerPort(1);
        HWND control = c.control ? item(c.control) : bar.GetSafeHwnd();
        CtlColorAnswer answer = askCtlColor(bar.GetSafeHwnd(), control, c.type);
        EXPECT_EQ(c.brush, brushColor(answer.brush)) << c.type << "/" << c.control;
        EXPECT_EQ(c.bkMode, answer.bkMode) << c.type << "/" << c.control;
        // The bar sets no text colour of its own: the texts keep the system's.
        EXPECT_EQ(GetSysColor(COLOR_WINDOWTEXT), answer.textColor) << c.type << "/" << c.control;
    }
    // Other types keep the system's colouring.
    bar.showClientPort(1);
    CtlColorAnswer edit = askCtlColor(bar.GetSafeHwnd(), item(IDC_PORTTEXT), CTLCOLOR_EDIT);
    EXPECT_NE(orange, brushColor(edit.brush));
}

TEST_F(LogoBarTest, PropatyButtonReachesListenersInOrder) {
    std::vector<std::string> log;
    RecordingListener first(&log, "first"), second(&log, "second");
    bar.addListener(&first);
    bar.addListener(&second);
    // SendMessageA dispatches synchronously, so both listeners have run, in the order they were
    // added, by the time it returns.
    SendMessageA(bar.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_BPROPATY, BN_CLICKED),
                 reinterpret_cast<LPARAM>(item(IDC_BPROPATY)));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), log);
}

// A static recorder: the opener hook takes a plain function, so the call's window and address are
// kept in static members for the test to read.
struct OpenedPage {
    static HWND owner;
    static std::string address;
    static void record(HWND w, const char* a) {
        owner = w;
        address = a;
    }
};
HWND OpenedPage::owner;
std::string OpenedPage::address;

TEST_F(LogoBarTest, LinkClickOpensTheMakersPage) {
    char className[32] = "";
    GetClassNameA(item(IDC_HOMEPAGE), className, sizeof className);
    EXPECT_STRCASEEQ("SysLink", className);
    // The previous opener is restored before the checks, so a failing expectation cannot leave the
    // recorder installed.
    HomePageOpener previous = setHomePageOpener(OpenedPage::record);
    NMHDR click = {item(IDC_HOMEPAGE), IDC_HOMEPAGE, static_cast<UINT>(NM_CLICK)};
    // The result slot is preset to 99, so the final check proves that the bar writes 0 as its
    // WM_NOTIFY result.
    SetWindowLongPtrA(bar.GetSafeHwnd(), DWLP_MSGRESULT, 99);
    SendMessageA(bar.GetSafeHwnd(), WM_NOTIFY, IDC_HOMEPAGE, reinterpret_cast<LPARAM>(&click));
    setHomePageOpener(previous);
    EXPECT_EQ(bar.GetSafeHwnd(), OpenedPage::owner);
    EXPECT_EQ(kMakerHomePage, OpenedPage::address);
    EXPECT_EQ(0, GetWindowLongPtrA(bar.GetSafeHwnd(), DWLP_MSGRESULT));
}

// drawFrame paints a one-pixel white border around a width × height area. Corners and edge
// midpoints turn white, while the point one pixel in and the centre keep the black fill.
TEST(LogoBarFrame, WhiteFrameAroundTheEdgeOnly) {
    PixelCanvas canvas(20, 10, RGB(0, 0, 0));
    CLogoDlg::drawFrame(canvas.dc(), 20, 10);
    for (POINT p :
         {POINT{0, 0}, POINT{19, 0}, POINT{19, 9}, POINT{0, 9}, POINT{10, 0}, POINT{0, 5}})
        EXPECT_EQ(RGB(255, 255, 255), canvas.at(p.x, p.y)) << p.x << "," << p.y;
    EXPECT_EQ(RGB(0, 0, 0), canvas.at(1, 1));
    EXPECT_EQ(RGB(0, 0, 0), canvas.at(10, 5));
}

// A fresh CLed starts in LED_GREEN. In a 20 × 14 box the centre takes the state's colour, x = 1
// shows a white rim between black outlines at x = 0 and x = 2, and the device context's selected
// brush is the same after draw as before.
TEST(Led, NewLedIsGreenAndEachStateHasItsColour) {
    EXPECT_EQ(LED_GREEN, CLed().state);
    struct Case {
        int state;
        COLORREF colour;
    } cases[] = {
        {LED_GREEN, RGB(0, 255, 0)}, {LED_BLUE, RGB(0, 0, 255)}, {LED_RED, RGB(255, 0, 0)}};
    for (const Case& c : cases) {
        CLed led;
        led.state = c.state;
        PixelCanvas canvas(20, 14, RGB(9, 9, 9));
        HGDIOBJ brushBefore = GetCurrentObject(canvas.dc(), OBJ_BRUSH);
        RECT r = {0, 0, 20, 14};
        led.draw(canvas.dc(), r);
        EXPECT_EQ(c.colour, canvas.at(10, 7)) << c.state;          // lamp
        EXPECT_EQ(RGB(255, 255, 255), canvas.at(1, 7)) << c.state; // white rim
        EXPECT_EQ(RGB(0, 0, 0), canvas.at(0, 7)) << c.state;       // default pen outline
        EXPECT_EQ(RGB(0, 0, 0), canvas.at(2, 7)) << c.state;       // inner outline
        EXPECT_EQ(brushBefore, GetCurrentObject(canvas.dc(), OBJ_BRUSH)) << c.state;
    }
}

// The bar's led object wraps the existing IDC_LED window rather than a new one, and destroying the
// bar clears its handle.
TEST_F(LogoBarTest, LedTakesOverControl1007) {
    EXPECT_EQ(item(IDC_LED), bar.led.GetSafeHwnd());
    bar.DestroyWindow();
    EXPECT_EQ(nullptr, bar.led.GetSafeHwnd());
}

} // namespace
