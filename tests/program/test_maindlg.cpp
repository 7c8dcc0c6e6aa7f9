// The main dialog, run modally on a thread of its own as in the program, with
// the fake messenger world on the test thread: the first state of a new panel,
// the mode change, the settings dialog's effect, the gate logic (sounds, the
// "VELMORAOPEN" announcement), the relays, the close confirmation, message 1225
// and, with the program itself, the minimized start.
#include "app/CDranvelOneDlg.h"
#include "common/GateControl.h"
#include "common/Owners.h"
#include "ctl/CGateWindow.h"
#include "framework/CDataExchange.h"
#include "res/resource.h"
#include "tests/program/gate_world.h"
#include "tests/support/diag_capture.h"
#include "packet/packet.h"
#include "ui/CLed.h"
#include "ui/CPanelDlg.h"
#include "ui/HB_SOUND.h"

#include <winsock2.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace {

std::mutex soundLock;
std::vector<int> soundsPlayed;

BOOL WINAPI recordSound(LPCSTR sound, HMODULE, DWORD) {
    std::lock_guard<std::mutex> hold(soundLock);
    soundsPlayed.push_back(static_cast<int>(reinterpret_cast<UINT_PTR>(sound)));
    return TRUE;
}

std::vector<int> sounds() {
    std::lock_guard<std::mutex> hold(soundLock);
    return soundsPlayed;
}

// A top-level window of "another program" that counts the announcements.
std::atomic<int> announcements{0};
UINT velmoraOpen = 0;

LRESULT CALLBACK listenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == velmoraOpen && velmoraOpen != 0 && wParam == 4 && lParam == 0)
        ++announcements;
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND makeListener() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = listenerProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "VelmoraOpenListener";
    RegisterClassA(&windowClass);
    velmoraOpen = RegisterWindowMessageA("VELMORAOPEN");
    return CreateWindowExA(0, "VelmoraOpenListener", "listener", WS_OVERLAPPED, 0, 0, 10, 10,
                           nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
}

HWND panelOf(HWND main) {
    struct Search {
        HWND found = nullptr;
    } search;
    EnumChildWindows(
        main,
        [](HWND child, LPARAM param) -> BOOL {
            if (GetDlgItem(child, IDC_BCONNECT) == nullptr)
                return TRUE;
            reinterpret_cast<Search*>(param)->found = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A message-only window on the dialog's thread, through which the test runs
// code there (between the dialog's messages) and learns when that thread has
// handled every message posted to it so far.
const UINT kProbeRun = WM_APP + 1;
const UINT kProbeSettle = WM_APP + 2;
std::atomic<int> probeSettled{0};

LRESULT CALLBACK probeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kProbeRun:
        (*reinterpret_cast<std::function<void()>*>(lParam))();
        return 1;
    case kProbeSettle:
        // A timer message is made only while no posted message waits.
        SetTimer(window, 1, 1, nullptr);
        return 0;
    case WM_TIMER:
        KillTimer(window, 1);
        ++probeSettled;
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

HWND makeProbe() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = probeProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "MainDialogProbe";
    RegisterClassA(&windowClass);
    return CreateWindowExA(0, "MainDialogProbe", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// The same on the test thread, with a thread timer.
bool testThreadSettled = false;
void CALLBACK onSettleTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    testThreadSettled = true;
}
bool settleTestThread() {
    testThreadSettled = false;
    SetTimer(nullptr, 0, 1, onSettleTimer);
    return pumpUntil([] { return testThreadSettled; }, 10000);
}

// A visible top-level window of this process that has the given caption (when
// caption is set) and holds the given control (when controlId is not 0). The
// mode dialog is found by its radio buttons: a caption from a template reads
// differently when the ANSI code page of the test's Wine is not 932.
HWND findDialog(const char* caption, int controlId = 0) {
    struct Search {
        const char* caption;
        int controlId;
        HWND found;
    } search = {caption, controlId, nullptr};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            Search* s = reinterpret_cast<Search*>(param);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            char title[128] = {};
            GetWindowTextA(window, title, sizeof title);
            if (process != GetCurrentProcessId() || !IsWindowVisible(window) ||
                (s->caption && strcmp(title, s->caption) != 0) ||
                (s->controlId && GetDlgItem(window, s->controlId) == nullptr))
                return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

class MainDialog : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        INITCOMMONCONTROLSEX controls = {sizeof controls,
                                         ICC_WIN95_CLASSES | ICC_LINK_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
    }

    void SetUp() override {
        soundsPlayed.clear();
        announcements = 0;
        HB_SOUND::setPlayer(recordSound);
        listener.reset(makeListener());
        char temp[MAX_PATH] = {};
        GetTempPathA(sizeof temp, temp);
        static int serial = 0;
        folder = std::string(temp) + "dranvel-maindlg-" + std::to_string(GetCurrentProcessId()) +
                 "-" + std::to_string(++serial);
        CreateDirectoryA(folder.c_str(), nullptr);
        GetCurrentDirectoryA(sizeof previousDirectory, previousDirectory);
        servicePort = freeTcpPort();
    }

    void TearDown() override {
        stopGate();
        SetCurrentDirectoryA(previousDirectory);
        DeleteFileA(iniPath().c_str());
        RemoveDirectoryA(folder.c_str());
        listener.reset();
        HB_SOUND::setPlayer(nullptr);
    }

    std::string iniPath() const { return folder + "\\DranvelOne.ini"; }

    void writeIni(int appMode) {
        std::string ini = iniPath();
        WritePrivateProfileStringA("SYSTEM", "APPMODE", std::to_string(appMode).c_str(),
                                   ini.c_str());
        WritePrivateProfileStringA("SYSTEM", "SOUNDMODE", "1", ini.c_str());
        WritePrivateProfileStringA("CLIENT", "PORT", std::to_string(freeTcpPort()).c_str(),
                                   ini.c_str());
        WritePrivateProfileStringA("SERVER", "PORT", std::to_string(servicePort).c_str(),
                                   ini.c_str());
    }

    // Runs the dialog modally on its own thread, from the test folder, and
    // waits for its window with its panel.
    void startGate(int appMode) {
        writeIni(appMode);
        SetCurrentDirectoryA(folder.c_str());
        done = false;
        gateThread = std::thread([this] {
            OwnedWindow ownProbe;
            ownProbe.reset(makeProbe());
            probe = ownProbe.get();
            CDranvelOneDlg dialog;
            result = dialog.DoModal();
            probe = nullptr;
            ownProbe.reset();
            done = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return (main = CGateWindow::find()) != nullptr; }, 10000));
    }

    // A test that failed half-way may leave a box or the mode dialog open:
    // those are dismissed, so that a failure fails instead of hanging.
    void stopGate() {
        if (!gateThread.joinable())
            return;
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            dismissStrays();
            if (main)
                PostMessageA(main, GATE_MSG_CLOSE, 0, 0);
            pumpUntil([&] { return done.load(); }, 5000);
        }
        if (!done) {
            ADD_FAILURE() << "the dialog does not end";
            TerminateProcess(GetCurrentProcess(), 3);
        }
        gateThread.join();
    }

    void dismissStrays() {
        for (int i = 0; i < 5; ++i) {
            HWND stray = findDialog("DranvelOne");
            if (!stray)
                stray = findDialog(nullptr, IDCANCEL);
            if (!stray)
                return;
            int button = GetDlgItem(stray, IDNO) ? IDNO : IDCANCEL;
            PostMessageA(stray, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
            pumpFor(200);
        }
    }

    GateStatus status() {
        GateStatus read;
        CGateWindow(main).readStatus(&read);
        return read;
    }

    // The panel object behind the panel window (the framework keeps it in DWLP_USER).
    CPanelDlg* panelObject() {
        return dynamic_cast<CPanelDlg*>(
            reinterpret_cast<CDialog*>(GetWindowLongPtrA(panelOf(main), DWLP_USER)));
    }

    // The "propaty" button of the panel's logo bar.
    HWND propatyButton() {
        HWND panel = panelOf(main);
        for (HWND child = GetWindow(panel, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if (HWND button = GetDlgItem(child, IDC_BPROPATY))
                return button;
        return nullptr;
    }

    // Waits for a message box of the program and answers it with OK; returns its text.
    std::string answerBox() {
        HWND box = nullptr;
        if (!pumpUntil([&] { return (box = findDialog("DranvelOne")) != nullptr; }))
            return "(no box)";
        std::string text = windowText(GetDlgItem(box, 0xFFFF));
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        pumpUntil([&] { return !IsWindow(box); });
        return text;
    }

    LRESULT send(UINT message) {
        DWORD_PTR answer = 0;
        SendMessageTimeoutA(main, message, 0, 0, SMTO_NORMAL, 10000, &answer);
        return static_cast<LRESULT>(answer);
    }

    bool waitForStatus(const std::function<bool(const GateStatus&)>& pred, DWORD ms = 5000) {
        return pumpUntil([&] { return pred(status()); }, ms);
    }

    // Runs work on the dialog's thread, between its messages.
    void onGateThread(std::function<void()> work) {
        DWORD_PTR answer = 0;
        ASSERT_TRUE(SendMessageTimeoutA(probe, kProbeRun, 0, reinterpret_cast<LPARAM>(&work),
                                        SMTO_NORMAL, 10000, &answer));
    }

    // Returns once the world (on this thread) and the dialog have handled all
    // that was posted to them, the replies and the dialog's answers to them
    // included: the moment after which a check that something did not happen
    // means something.
    bool quiet() {
        if (!settleTestThread())
            return false;
        int before = probeSettled;
        PostMessageA(probe, kProbeSettle, 0, 0);
        if (!pumpUntil([&] { return probeSettled > before; }, 10000))
            return false;
        return settleTestThread();
    }

    CDranvelOneDlg* dialogObject() {
        return dynamic_cast<CDranvelOneDlg*>(
            reinterpret_cast<CDialog*>(GetWindowLongPtrA(main, DWLP_USER)));
    }

    // The port text of the panel's logo bar.
    std::string portText() {
        HWND button = propatyButton();
        return button ? windowText(GetDlgItem(GetParent(button), IDC_PORTTEXT)) : "(no logo bar)";
    }

    DiagCapture capture;
    OwnedWindow listener;
    std::string folder;
    char previousDirectory[MAX_PATH] = {};
    int servicePort = 0;
    std::thread gateThread;
    std::atomic<bool> done{false};
    INT_PTR result = 0;
    HWND main = nullptr;
    std::atomic<HWND> probe{nullptr};
};

TEST_F(MainDialog, ANewPanelShowsTheRealStateAtOnce) {
    FakeSkype silent(FakeSkype::noAnswer()); // no client answers: not attached
    startGate(APPMODE_CLIENT);
    ASSERT_NE(nullptr, panelObject());
    EXPECT_EQ(LED_RED, panelObject()->ledState());
    EXPECT_TRUE(
        waitForStatus([](const GateStatus& s) { return s.statusLine == "通信ドライバと未接続"; }));
    EXPECT_EQ("Client", status().mode);
    char title[64] = {};
    GetWindowTextA(main, title, sizeof title);
    EXPECT_STREQ("VelmoraOne \x87\x55", title);
    // Dragged while minimized, the window shows the program icon.
    HICON icon = LoadIconA(CDialog::resourceModule(), MAKEINTRESOURCEA(IDR_MAINFRAME));
    ASSERT_NE(nullptr, icon);
    EXPECT_EQ(reinterpret_cast<LRESULT>(icon), send(WM_QUERYDRAGICON));
    // The client area is exactly the panel.
    RECT client = {};
    RECT panel = {};
    GetClientRect(main, &client);
    GetWindowRect(panelOf(main), &panel);
    EXPECT_EQ(panel.right - panel.left, client.right);
    EXPECT_EQ(panel.bottom - panel.top, client.bottom);
}

TEST_F(MainDialog, AModeChangeSwapsThePanelShowsTheContactAndSaves) {
    GateWorld world;
    startGate(APPMODE_SERVER);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    EXPECT_EQ("Server [" + std::to_string(servicePort) + "]", portText());
    PostMessageA(main, WM_SYSCOMMAND, IDM_APPMODE, 0);
    HWND modeDialog = nullptr;
    ASSERT_TRUE(
        pumpUntil([&] { return (modeDialog = findDialog(nullptr, IDC_RCLIENT)) != nullptr; }));
    SendMessageA(GetDlgItem(modeDialog, IDC_RCLIENT), BM_CLICK, 0, 0);
    PostMessageA(modeDialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.mode == "Client"; }));
    // The new panel knows the contact and the attached lamp at once, and shows
    // the new mode's port.
    EXPECT_EQ("bob", status().contact);
    EXPECT_EQ(LED_GREEN, panelObject()->ledState());
    int clientPort =
        static_cast<int>(GetPrivateProfileIntA("CLIENT", "PORT", -1, iniPath().c_str()));
    EXPECT_EQ("Client [" + std::to_string(clientPort) + "]", portText());
    EXPECT_EQ(1,
              static_cast<int>(GetPrivateProfileIntA("SYSTEM", "APPMODE", -1, iniPath().c_str())));
}

// Cancel in the mode dialog changes nothing, even with the other mode chosen;
// OK with the mode unchanged saves the settings but keeps the panel.
TEST_F(MainDialog, TheSameModeIsSavedWithoutANewPanelAndCancelChangesNothing) {
    GateWorld world;
    startGate(APPMODE_SERVER);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    HWND panel = panelOf(main);
    ASSERT_TRUE(DeleteFileA(iniPath().c_str())); // a save writes it again
    struct Case {
        const char* name;
        int radio;
        int button;
        bool saved;
    } cases[] = {
        {"Cancel after choosing Client", IDC_RCLIENT, IDCANCEL, false},
        {"OK with Server again", IDC_RSERVER, IDOK, true},
    };
    for (const Case& c : cases) {
        PostMessageA(main, WM_SYSCOMMAND, IDM_APPMODE, 0);
        HWND modeDialog = nullptr;
        ASSERT_TRUE(pumpUntil([&] {
            return (modeDialog = findDialog(nullptr, IDC_RSERVER)) != nullptr;
        })) << c.name;
        SendMessageA(GetDlgItem(modeDialog, c.radio), BM_CLICK, 0, 0);
        PostMessageA(modeDialog, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED), 0);
        ASSERT_TRUE(pumpUntil([&] { return !IsWindow(modeDialog); })) << c.name;
        // The window answers once the mode change is over.
        EXPECT_NE(0, send(WM_QUERYDRAGICON)) << c.name;
        EXPECT_EQ(panel, panelOf(main)) << c.name;
        EXPECT_EQ("Server", status().mode) << c.name;
        EXPECT_EQ(c.saved, GetFileAttributesA(iniPath().c_str()) != INVALID_FILE_ATTRIBUTES)
            << c.name;
    }
    EXPECT_EQ(0,
              static_cast<int>(GetPrivateProfileIntA("SYSTEM", "APPMODE", -1, iniPath().c_str())));
    EXPECT_EQ(servicePort,
              static_cast<int>(GetPrivateProfileIntA("SERVER", "PORT", -1, iniPath().c_str())));
}

// The settings dialog opened from the panel: after OK the sound player and
// the logo bar follow the new values at once; after Cancel neither changes.
TEST_F(MainDialog, TheSettingsReachTheSoundsAndTheLogoBarOnlyAfterOk) {
    GateWorld world;
    startGate(APPMODE_CLIENT);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    int oldPort = static_cast<int>(GetPrivateProfileIntA("CLIENT", "PORT", -1, iniPath().c_str()));
    int newPort = oldPort == 40123 ? 40124 : 40123;
    const std::string oldText = "Client [" + std::to_string(oldPort) + "]";
    const std::string newText = "Client [" + std::to_string(newPort) + "]";
    ASSERT_EQ(oldText, portText());
    struct Case {
        const char* name;
        int button;
        const char* contact; // selected by the step below
        std::string portText;
        std::vector<int> sounds;
    } cases[] = {
        {"Cancel", IDCANCEL, "carol", oldText, {IDR_WAVE_NOTCONNECTABLE}},
        {"OK", IDOK, "bob", newText, {}},
    };
    for (const Case& c : cases) {
        // In the dialog: sounds off and another port.
        HWND button = propatyButton();
        ASSERT_NE(nullptr, button);
        PostMessageA(GetParent(button), WM_COMMAND, MAKEWPARAM(IDC_BPROPATY, BN_CLICKED),
                     reinterpret_cast<LPARAM>(button));
        HWND dialog = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (dialog = findDialog(nullptr, IDC_PORT)) != nullptr; }))
            << c.name;
        SendMessageA(GetDlgItem(dialog, IDC_CSOUND), BM_SETCHECK, BST_UNCHECKED, 0);
        SetWindowTextA(GetDlgItem(dialog, IDC_PORT), std::to_string(newPort).c_str());
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED), 0);
        ASSERT_TRUE(pumpUntil([&] { return !IsWindow(dialog) && IsWindowEnabled(main); }))
            << c.name;
        {
            std::lock_guard<std::mutex> hold(soundLock);
            soundsPlayed.clear();
        }
        // Stepping to the next contact sounds whether it can be reached; the
        // window answers once the settings handler is over.
        EXPECT_EQ(1, send(GATE_MSG_SELECT)) << c.name;
        EXPECT_EQ(c.contact, status().contact) << c.name;
        EXPECT_EQ(c.sounds, sounds()) << c.name;
        EXPECT_EQ(c.portText, portText()) << c.name;
    }
}

// Only application 0 carries the tunnel: the rates of the other four never
// reach the panel. Run on the dialog's thread, between two ticks of the real
// rate timer, so that nothing overwrites what the panel was given.
TEST_F(MainDialog, OnlyApplication0sRatesReachThePanel) {
    GateWorld world;
    startGate(APPMODE_SERVER);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    world.openStream("bob", 1);
    ASSERT_TRUE(
        waitForStatus([](const GateStatus& s) { return s.statusLine == "Gateは開いています"; }));
    std::vector<std::string> lines;
    onGateThread([&] {
        CDranvelOneDlg* dialog = dialogObject();
        HWND panel = dialog->currentPanel()->GetSafeHwnd();
        dialog->notifyTransferRate(0, 0, 0);
        for (int index : {1, 2, 3, 4, 0}) {
            dialog->notifyTransferRate(index, 1500, 2500);
            SendMessageA(panel, WM_TIMER, TIMER_STATUS, 0);
            lines.push_back(windowText(GetDlgItem(panel, IDC_STATUS)));
        }
    });
    const std::string plain = "Gateは開いています";
    EXPECT_EQ((std::vector<std::string>{plain, plain, plain, plain, plain + " S:1.5,R:2.5 [KB/S]"}),
              lines);
}

// The settings, mode and about dialogs belong to the main window, which takes
// no input while one of them is up: no second dialog, no close, no gate.
TEST_F(MainDialog, EveryDialogIsOwnedByTheMainWindowAndDisablesIt) {
    GateWorld world;
    startGate(APPMODE_CLIENT);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    HWND button = propatyButton();
    ASSERT_NE(nullptr, button);
    struct Case {
        const char* name;
        HWND target;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        int control; // a control that only this dialog has
    } cases[] = {
        {"settings (from the panel)", GetParent(button), WM_COMMAND,
         MAKEWPARAM(IDC_BPROPATY, BN_CLICKED), reinterpret_cast<LPARAM>(button), IDC_PORT},
        {"mode", main, WM_SYSCOMMAND, IDM_APPMODE, 0, IDC_RCLIENT},
        {"about", main, WM_SYSCOMMAND, IDM_ABOUTBOX, 0, IDC_VERSION},
    };
    for (const Case& c : cases) {
        PostMessageA(c.target, c.message, c.wParam, c.lParam);
        HWND dialog = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (dialog = findDialog(nullptr, c.control)) != nullptr; }))
            << c.name;
        EXPECT_EQ(main, GetWindow(dialog, GW_OWNER)) << c.name;
        EXPECT_FALSE(IsWindowEnabled(main)) << c.name;
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        EXPECT_TRUE(pumpUntil([&] { return !IsWindow(dialog) && IsWindowEnabled(main); }))
            << c.name;
    }
}

// The mode is refused while the gate is open, also when the gate opened (here
// from the peer) while the mode dialog was up.
TEST_F(MainDialog, TheModeCannotChangeUnderAnOpenGate) {
    GateWorld world;
    startGate(APPMODE_SERVER);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    world.openStream("bob", 1);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.gate == "close"; }));
    PostMessageA(main, WM_SYSCOMMAND, IDM_APPMODE, 0);
    EXPECT_EQ("接続中は変更できません.", answerBox());
    EXPECT_EQ(nullptr, findDialog(nullptr, IDC_RCLIENT));

    world.closeStreams();
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.gate == "open"; }));
    PostMessageA(main, WM_SYSCOMMAND, IDM_APPMODE, 0);
    HWND modeDialog = nullptr;
    ASSERT_TRUE(
        pumpUntil([&] { return (modeDialog = findDialog(nullptr, IDC_RCLIENT)) != nullptr; }));
    world.openStream("bob", 1);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.gate == "close"; }));
    SendMessageA(GetDlgItem(modeDialog, IDC_RCLIENT), BM_CLICK, 0, 0);
    PostMessageA(modeDialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_EQ("接続中は変更できません.", answerBox());
    EXPECT_TRUE(pumpUntil([&] { return IsWindowEnabled(main) != FALSE; }));
    EXPECT_EQ("Server", status().mode);
    EXPECT_EQ("close", status().gate);
    EXPECT_EQ(0,
              static_cast<int>(GetPrivateProfileIntA("SYSTEM", "APPMODE", -1, iniPath().c_str())));
}

TEST_F(MainDialog, TheGateOpeningSoundsAndIsAnnouncedOnceInClientMode) {
    GateWorld world;
    startGate(APPMODE_CLIENT);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    ASSERT_TRUE(pumpUntil([&] { return world.count("GET APPLICATION") > 0; }));
    ASSERT_TRUE(quiet()); // bob is known to run the application
    for (int round = 1; round <= 2; ++round) {
        EXPECT_EQ(1, send(GATE_MSG_OPEN));
        ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.gate == "close"; }))
            << capture.text();
        ASSERT_TRUE(quiet()); // late duplicates would show here
        EXPECT_EQ(round, announcements.load());
        EXPECT_EQ(1, send(GATE_MSG_DISCONNECT));
        ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.gate == "open"; }));
    }
    EXPECT_EQ((std::vector<int>{IDR_WAVE_GATEOPEN, IDR_WAVE_GATECLOSE, IDR_WAVE_GATEOPEN,
                                IDR_WAVE_GATECLOSE}),
              sounds());
    EXPECT_TRUE(capture.contains("●<-broadcastMessage() to WindowOf ret=1\n"));
    // Select steps to the next contact through the same message interface.
    EXPECT_EQ(1, send(GATE_MSG_SELECT));
    EXPECT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "carol"; }));
}

TEST_F(MainDialog, TheGateOpeningInServerModeSoundsButAnnouncesNothing) {
    GateWorld world;
    startGate(APPMODE_SERVER);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    world.openStream("bob", 1);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.gate == "close"; }))
        << capture.text();
    ASSERT_TRUE(quiet());
    EXPECT_EQ(0, announcements.load());
    EXPECT_EQ((std::vector<int>{IDR_WAVE_GATEOPEN}), sounds());
}

TEST_F(MainDialog, TheSameAttachStatusAgainOnlyWritesTheLine) {
    GateWorld world;
    startGate(APPMODE_CLIENT);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    ASSERT_TRUE(
        pumpUntil([&] { return capture.contains("notify from SkypeCom status chenge 1\n"); }));
    world.fake.sendAttach(world.fake.client(), 0); // attached again
    ASSERT_TRUE(quiet());
    std::string text = capture.text();
    auto count = [&](const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(1, count("CClientDlg::changeAttachStatus():notify from SkypeCom status chenge 1\n"));
    EXPECT_EQ(2, count("\nnotify from SkypeCom status chenge 1\n"));
}

TEST_F(MainDialog, ClosingAsksWhileConnectedExceptForMessage1225) {
    ScopedSocket service(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(servicePort));
    ASSERT_EQ(0, bind(service.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(service.get(), 1));
    GateWorld world;
    startGate(APPMODE_SERVER);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.contact == "bob"; }));
    world.openStream("bob", 1);
    ASSERT_TRUE(waitForStatus([](const GateStatus& s) { return s.gate == "close"; }));
    world.peerSends(CONNECT_REQUEST, 0, 1, 4321);
    ASSERT_TRUE(waitForStatus(
        [](const GateStatus& s) { return s.statusLine.find("Gate") == 0 && s.gate == "close"; }));
    // The reply is written once the connection to the service is up.
    ASSERT_TRUE(pumpUntil([&] {
        for (const std::string& packet : world.writtenPackets()) {
            if (packet.size() < PACKET_HEADER_SIZE)
                continue;
            PacketHeader header =
                PacketHeader::read(reinterpret_cast<const unsigned char*>(packet.data()));
            if (header.code == CONNECT_REPLY && header.repCode == REPCODE_OK)
                return true;
        }
        return false;
    })) << capture.text();

    // The close box and Escape both ask; "No" keeps the program.
    const UINT closers[][2] = {{WM_CLOSE, 0}, {WM_COMMAND, IDCANCEL}};
    for (const auto& closer : closers) {
        PostMessageA(main, closer[0], closer[1], 0);
        HWND box = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (box = findDialog("DranvelOne")) != nullptr; }))
            << closer[0];
        EXPECT_EQ("接続中ですが終了しますか？", windowText(GetDlgItem(box, 0xFFFF)));
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
        ASSERT_TRUE(pumpUntil([&] { return !IsWindow(box); }));
        // The window answers once the close handler has returned without ending it.
        EXPECT_NE(0, send(WM_QUERYDRAGICON)) << closer[0];
        EXPECT_FALSE(done.load());
    }
    // Message 1225 closes at once, without a box.
    PostMessageA(main, GATE_MSG_CLOSE, 0, 0);
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }, 5000));
    EXPECT_EQ(nullptr, findDialog("DranvelOne"));
}

// The program itself, started with each show value and without the flag that
// would make the system apply it: any value with the bit of 2 (the minimizing
// ones and the maximized one) starts minimized, the others shown.
TEST_F(MainDialog, AStartWithTheShowBitOf2StartsMinimized) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string program = self;
    program = program.substr(0, program.rfind('\\')) + "\\DranvelOne.exe";
    // A copy in the test folder, which has no settings file: the program
    // looks for one beside itself.
    std::string copy = folder + "\\DranvelOne.exe";
    ASSERT_TRUE(CopyFileA(program.c_str(), copy.c_str(), FALSE)) << program;
    struct Case {
        WORD show;
        bool minimized;
    } cases[] = {
        {SW_SHOWNORMAL, false},   {SW_SHOWNOACTIVATE, false}, {SW_SHOWMINIMIZED, true},
        {SW_SHOWMAXIMIZED, true}, {SW_SHOWMINNOACTIVE, true},
    };
    for (const Case& c : cases) {
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.wShowWindow = c.show;
        PROCESS_INFORMATION started = {};
        char commandLine[] = "DranvelOne.exe";
        if (!CreateProcessA(copy.c_str(), commandLine, nullptr, nullptr, FALSE, 0, nullptr,
                            folder.c_str(), &startup, &started)) {
            ADD_FAILURE() << "the program does not start: " << GetLastError();
            break;
        }
        ScopedHandle process(started.hProcess);
        ScopedHandle mainThread(started.hThread);
        HWND window = nullptr;
        bool found = pumpUntil(
            [&] {
                window = CGateWindow::find();
                DWORD process = 0;
                if (window)
                    GetWindowThreadProcessId(window, &process);
                return window != nullptr && process == started.dwProcessId;
            },
            30000);
        EXPECT_TRUE(found) << c.show;
        // The dialog box shows its window once its message loop first finds
        // the queue empty. The panel's first status update comes from a timer,
        // which is made only while no message waits: after it the loop has been
        // idle, and the window answers only between messages.
        GateStatus read;
        bool settled = found && pumpUntil(
                                    [&] {
                                        return CGateWindow(window).readStatus(&read) &&
                                               read.statusLine == "通信ドライバと未接続";
                                    },
                                    30000);
        DWORD_PTR answer = 0;
        EXPECT_TRUE(settled &&
                    SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &answer))
            << c.show;
        EXPECT_EQ(c.minimized, found && IsIconic(window)) << c.show;
        EXPECT_TRUE(found && IsWindowVisible(window)) << c.show;
        if (found)
            PostMessageA(window, GATE_MSG_CLOSE, 0, 0);
        if (WaitForSingleObject(started.hProcess, 30000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the program does not end: " << c.show;
            TerminateProcess(started.hProcess, 3);
            WaitForSingleObject(started.hProcess, 10000);
        }
    }
    DeleteFileA(copy.c_str());
}

} // namespace
