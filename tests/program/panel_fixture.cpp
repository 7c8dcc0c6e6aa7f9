/*
 * Hosts one panel dialog in a plain STATIC top-level window and drives it with messages. SetUp
 * clears debug mode and recorded sounds, sends sound playback to recordSound and writes client
 * settings with fresh loopback ports. make creates a panel, optionally wired to settings and
 * controller, and attach pumps until bob is attached, online and connectable. The helpers send
 * clicks and timer ticks straight to the panel with SendMessage, so timers fire only when a test
 * ticks them.
 */
#include "tests/program/panel_fixture.h"

#include "common/flags.h"
#include "framework/CDataExchange.h"
#include "res/resource.h"
#include "skype/HB_SKYPEMODEL.h"
#include "ui/HB_SOUND.h"

#include <winsock2.h>
#include <commctrl.h>

// Static because recordSound has no fixture pointer; SetUp clears it for each test.
std::vector<int> PanelFixture::sounds;

namespace {

BOOL WINAPI recordSound(LPCSTR sound, HMODULE, DWORD) {
    // The sound argument carries a resource id cast to a pointer, which is stored back as an int.
    PanelFixture::sounds.push_back(static_cast<int>(reinterpret_cast<UINT_PTR>(sound)));
    return TRUE;
}

} // namespace

void PanelFixture::SetUpTestSuite() {
    INITCOMMONCONTROLSEX controls = {sizeof controls,
                                     ICC_WIN95_CLASSES | ICC_LINK_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
}

void PanelFixture::SetUp() {
    debugMode = 0;
    sounds.clear();
    HB_SOUND::setPlayer(recordSound);
    host.reset(CreateWindowExA(0, "STATIC", "panel host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 200,
                               nullptr, nullptr, GetModuleHandleA(nullptr), nullptr));
    ASSERT_NE(nullptr, host.get());
    settings.setAppMode(APPMODE_CLIENT);
    settings.setClientPort(0, freeTcpPort());
    settings.setServerPort(0, freeTcpPort());
    settings.setSoundMode(1);
    settings.setEnableUser(0);
    settings.setAutoConnect(0);
    settings.setAutoConnectUser("");
}

void PanelFixture::TearDown() {
    // The panel goes before the host window it was created under.
    panel.reset();
    host.reset();
    HB_SOUND::destroyInstance();
    HB_SOUND::setPlayer(nullptr);
    debugMode = 0;
    pumpFor(0);
}

void PanelFixture::attach() {
    controller.start(host.get());
    // All four conditions must hold together; on a timeout the failure shows the captured
    // diagnostics.
    ASSERT_TRUE(pumpUntil([&] {
        return controller.getAttachStatus() == ATTACH_SUCCESS &&
               controller.getSelectedUser() != nullptr &&
               controller.getSelectedUserStatus() == USER_STATUS_ONLINE &&
               controller.isSelectedUserConnectable();
    })) << capture.text();
}

void PanelFixture::createPanel(bool wired) {
    // Only a wired panel gets the fixture's settings and controller, set before Create.
    // updateUserDisplay runs only if attach came first.
    if (wired) {
        panel->settings = &settings;
        panel->controller = &controller;
    }
    ASSERT_TRUE(panel->Create(host.get()));
    if (wired && controller.getAttachStatus() == ATTACH_SUCCESS)
        panel->updateUserDisplay();
}

std::string PanelFixture::text(int id) const {
    return windowText(GetDlgItem(panelWindow(), id));
}

bool PanelFixture::enabled(int id) const {
    return IsWindowEnabled(GetDlgItem(panelWindow(), id)) != FALSE;
}

bool PanelFixture::logoButtonEnabled() const {
    HWND button = nullptr;
    // The button is searched for inside each child of the panel in turn, stopping at the first
    // match.
    for (HWND child = GetWindow(panelWindow(), GW_CHILD); child && !button;
         child = GetWindow(child, GW_HWNDNEXT))
        button = GetDlgItem(child, IDC_BPROPATY);
    return button && IsWindowEnabled(button);
}

void PanelFixture::click(int id) {
    // Sent synchronously, so the click handler has run by the time click returns.
    SendMessageA(panelWindow(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(panelWindow(), id)));
}

void PanelFixture::tick(UINT_PTR timer, int times) {
    // Each tick is a direct WM_TIMER, so a test sets exactly how many fire.
    for (int i = 0; i < times; ++i)
        SendMessageA(panelWindow(), WM_TIMER, timer, 0);
}

std::string PanelFixture::statusAfterTick() {
    tick(TIMER_STATUS);
    return text(IDC_STATUS);
}

Colours PanelFixture::colours(int id) {
    // A memory DC picks up the text colour the panel sets; the colour of the returned brush is
    // read with GetObjectA.
    HDC dc = CreateCompatibleDC(nullptr);
    HBRUSH brush = reinterpret_cast<HBRUSH>(
        SendMessageA(panelWindow(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                     reinterpret_cast<LPARAM>(GetDlgItem(panelWindow(), id))));
    LOGBRUSH described = {};
    GetObjectA(brush, sizeof described, &described);
    Colours result = {described.lbColor, GetTextColor(dc)};
    DeleteDC(dc);
    return result;
}

std::string PanelFixture::selectedUser() {
    const char* user = controller.getSelectedUser();
    // A missing selection reads as "(none)", so a comparison still shows a readable value.
    return user ? user : "(none)";
}
