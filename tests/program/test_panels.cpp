// The Client and Server panels driven by messages, against a real controller
// and a fake messenger world: buttons, timers, the automatic connection, the
// refusals on the status line and the indicator colours.
#include "common/Owners.h"
#include "common/flags.h"
#include "res/resource.h"
#include "tests/program/panel_fixture.h"
#include "packet/packet.h"
#include "ui/CClientDlg.h"
#include "ui/CServerDlg.h"
#include "ui/CLed.h"

#include <winsock2.h>

namespace {

// Green is the text colour of a contact that can be reached, the text of a plain status line and
// the brush of a lit indicator.
const COLORREF kGreen = RGB(0, 255, 0);
// Black is the brush of an unlit indicator and of a status line that is not an alert.
const COLORREF kBlack = RGB(0, 0, 0);
// Blue is the text colour of a selected contact that cannot be reached.
const COLORREF kBlue = RGB(0, 0, 255);
// WORLD_APP is joined to the literals around it at compile time, so it has to be a string literal.
const std::string kConnectBob = "ALTER APPLICATION " WORLD_APP " CONNECT bob";

using ClientPanel = PanelFixture;
using ServerPanel = PanelFixture;
using AnyPanel = PanelFixture;

// Builds the IPv4 loopback address with the port in network byte order; the cast to u_short keeps
// only the low 16 bits of the port.
sockaddr_in loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

// The controller opens the gate, but the panel changes its buttons only when the test passes that
// state on with setGateState.
TEST_F(ClientPanel, OpenSelectAndCloseFollowTheGateState) {
    attach();
    make<CClientDlg>();
    EXPECT_EQ("bob", text(IDC_USERNAME));
    EXPECT_EQ(kGreen, colours(IDC_USERNAME).text); // connectable
    click(IDC_BCONNECT);
    EXPECT_EQ(1, world.count(kConnectBob));
    EXPECT_EQ("接続操作を行いました", statusAfterTick());

    ASSERT_TRUE(pumpUntil([&] { return controller.isGateOpen() == 1; }));
    panel->setGateState(1);
    EXPECT_EQ("close", text(IDC_BCONNECT));
    EXPECT_FALSE(enabled(IDC_BSELECT));
    EXPECT_FALSE(logoButtonEnabled());
    tick(TIMER_STATUS, 6); // the message stays for six updates
    EXPECT_EQ("Gateは開いています", statusAfterTick());
    // Worked: 1500 shows as 1.5 and 49 as 0.0, so each rate is shown in thousands with one
    // decimal; the third argument leaves no trace in the line.
    panel->setRates(1500, 49, 1);
    EXPECT_EQ("Gateは開いています S:1.5,R:0.0 [KB/S]", statusAfterTick());

    click(IDC_BSELECT); // refused while the gate is open
    EXPECT_EQ("現在ユーザ切り替えはできません。", statusAfterTick());
    EXPECT_EQ("bob", selectedUser());

    click(IDC_BCONNECT); // "close"
    // The disconnect names the contact together with the stream the world opened, as "bob:1".
    EXPECT_EQ(1, world.count("ALTER APPLICATION " WORLD_APP " DISCONNECT bob:1"));
    EXPECT_EQ("bobへのSKYPE STREAM切断操作を行いました", statusAfterTick());
    panel->setGateState(0);
    EXPECT_EQ("open", text(IDC_BCONNECT));
    EXPECT_TRUE(enabled(IDC_BSELECT));
    EXPECT_TRUE(logoButtonEnabled());
}

// The sounds list ends up with exactly one entry per select and none for the refused connect, so a
// refused connect plays nothing.
TEST_F(ClientPanel, AContactThatCannotBeReachedIsRefused) {
    attach();
    make<CClientDlg>();
    click(IDC_BSELECT);
    EXPECT_EQ("carol", selectedUser());
    panel->updateUserDisplay();
    EXPECT_EQ(kBlue, colours(IDC_USERNAME).text);
    click(IDC_BCONNECT);
    EXPECT_EQ("現在選択中のユーザは接続可能状態ではありません", statusAfterTick());
    EXPECT_EQ(0, world.count("ALTER APPLICATION " WORLD_APP " CONNECT"));
    click(IDC_BSELECT);
    EXPECT_EQ("bob", selectedUser());
    EXPECT_EQ((std::vector<int>{IDR_WAVE_NOTCONNECTABLE, IDR_WAVE_CONNECTABLE}), sounds);
}

// Before any connect, the connection indicator reads "L" in white on black.
TEST_F(ClientPanel, IndicatorsFollowTheLinkStates) {
    attach();
    make<CClientDlg>();
    tick(TIMER_LINK);
    EXPECT_EQ("L", text(IDC_INDICATOR_C));
    EXPECT_EQ(kBlack, colours(IDC_INDICATOR_C).brush);
    EXPECT_EQ(RGB(255, 255, 255), colours(IDC_INDICATOR_C).text);

    click(IDC_BCONNECT);
    // Open on the Client panel makes the controller listen on the client port of application 0.
    ASSERT_TRUE(pumpUntil([&] { return controller.isAccepting(0) == 1; })) << capture.text();
    tick(TIMER_LINK);
    EXPECT_EQ("L", text(IDC_INDICATOR_C)); // listening: "L" on green
    EXPECT_EQ(kGreen, colours(IDC_INDICATOR_C).brush);
    EXPECT_EQ(kBlack, colours(IDC_INDICATOR_P).brush);

    // A local program connects; the gate asks the peer, the peer says yes.
    ScopedSocket local(socket(AF_INET, SOCK_STREAM, 0));
    // The port comes from the same settings object the controller uses, so the connection reaches
    // its listener.
    sockaddr_in address = loopback(settings.getClientPort(0));
    ASSERT_EQ(0, connect(local.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    // Packets shorter than a header are skipped, so PacketHeader::read is never given fewer bytes
    // than a header.
    ASSERT_TRUE(pumpUntil([&] {
        for (const std::string& packet : world.writtenPackets())
            if (packet.size() >= PACKET_HEADER_SIZE &&
                PacketHeader::read(reinterpret_cast<const unsigned char*>(packet.data())).code ==
                    CONNECT_REQUEST)
                return true;
        return false;
    })) << capture.text();
    // Only after the peer's OK do both indicators light: "C" and "P" on green.
    world.peerSends(CONNECT_REPLY, REPCODE_OK, 2);
    ASSERT_TRUE(pumpUntil([&] {
        return controller.isTcpConnected(0) == 1 && controller.isPeerConnected(0) == 1;
    })) << capture.text();
    tick(TIMER_LINK);
    EXPECT_EQ("C", text(IDC_INDICATOR_C));
    EXPECT_EQ(kGreen, colours(IDC_INDICATOR_C).brush);
    EXPECT_EQ("P", text(IDC_INDICATOR_P));
    EXPECT_EQ(kGreen, colours(IDC_INDICATOR_P).brush);
}

// The world is told not to open a stream on a CONNECT, so the gate stays shut and later automatic
// attempts can be counted.
TEST_F(ClientPanel, AutomaticConnectionHoldsTheContactAndRetriesEveryMinute) {
    world.streamOnConnect = false;
    settings.setAutoConnect(1);
    settings.setAutoConnectUser("bob");
    attach();
    controller.selectNext(); // carol; the automatic connection takes bob back
    make<CClientDlg>();
    KillTimer(panelWindow(), TIMER_AUTOCONNECT); // ticks are counted by hand
    tick(TIMER_AUTOCONNECT);
    EXPECT_EQ("bob", selectedUser());
    EXPECT_EQ(1, world.count(kConnectBob));
    EXPECT_EQ("STREAM接続操作を行いました(自動)", statusAfterTick());

    click(IDC_BSELECT);
    EXPECT_EQ("自動接続モードです。ユーザの切り替えはできません。", statusAfterTick());
    EXPECT_EQ("bob", selectedUser());

    // The first tick connected. The next 600 ticks send nothing, and the 601st tick after it sends
    // the second CONNECT.
    tick(TIMER_AUTOCONNECT, 600);
    EXPECT_EQ(1, world.count(kConnectBob));
    tick(TIMER_AUTOCONNECT);
    EXPECT_EQ(2, world.count(kConnectBob));
}

TEST_F(ClientPanel, AutomaticConnectionNeverOpensTheGateToAnotherContact) {
    settings.setAutoConnect(1);
    settings.setAutoConnectUser("dave"); // not in the list; bob stays selected and connectable
    attach();
    make<CClientDlg>();
    KillTimer(panelWindow(), TIMER_AUTOCONNECT);
    // 700 ticks go past the point where a retry would come, yet no CONNECT is sent. The selected
    // contact is never used in place of an automatic user missing from the list.
    tick(TIMER_AUTOCONNECT, 700);
    EXPECT_EQ("bob", selectedUser());
    EXPECT_EQ(0, world.count("ALTER APPLICATION " WORLD_APP " CONNECT"));
}

TEST_F(ClientPanel, AnEmptyContactListIsHandled) {
    world.contacts.clear();
    // The controller is started here instead of through attach(). The test waits until the world
    // has answered the friends search once and the user-handle query, so the panel is built over a
    // contact list known to be empty.
    controller.start(host.get());
    ASSERT_TRUE(pumpUntil([&] {
        return world.count("SEARCH FRIENDS") == 1 && world.count("GET CURRENTUSERHANDLE");
    }));
    pumpFor(100);
    make<CClientDlg>();
    EXPECT_EQ("", text(IDC_USERNAME));
    click(IDC_BSELECT);
    // With no contact, select plays the not-connectable sound once and selects nothing.
    EXPECT_EQ((std::vector<int>{IDR_WAVE_NOTCONNECTABLE}), sounds);
    click(IDC_BCONNECT);
    EXPECT_EQ("現在選択中のユーザは接続可能状態ではありません", statusAfterTick());
    // No contact: the disconnect message names nobody instead of crashing.
    panel->closeGate();
    EXPECT_EQ("へのSKYPE STREAM切断操作を行いました", statusAfterTick());
}

TEST_F(AnyPanel, TheLedFollowsTheAttachStatus) {
    struct Step {
        int status;
        int led;
    };
    // Only ATTACH_SUCCESS gives green; ATTACH_NONE and ATTACH_REFUSED give red, and the three
    // in-between states give blue.
    const Step steps[] = {
        {ATTACH_NONE, LED_RED},           {ATTACH_PENDING_AUTHORIZATION, LED_BLUE},
        {ATTACH_NOT_AVAILABLE, LED_BLUE}, {ATTACH_API_AVAILABLE, LED_BLUE},
        {ATTACH_SUCCESS, LED_GREEN},      {ATTACH_REFUSED, LED_RED},
    };
    // Pass 0 checks the Client panel and pass 1 the Server panel, with the same steps.
    for (int server = 0; server < 2; ++server) {
        if (server)
            make<CServerDlg>();
        else
            make<CClientDlg>();
        EXPECT_EQ(LED_GREEN, panel->ledState()); // a new lamp
        for (const Step& step : steps) {
            panel->changeAttachStatus(step.status);
            EXPECT_EQ(step.led, panel->ledState())
                << "server " << server << " status " << step.status;
        }
    }
}

// The status line is an alert, white on red, when its first "!" stands after
// its first byte; otherwise it is green on black.
TEST_F(AnyPanel, TheStatusLineIsAnAlertOnlyWithAnExclamationAfterItsFirstByte) {
    const COLORREF kRed = RGB(255, 0, 0);
    const COLORREF kWhite = RGB(255, 255, 255);
    struct Case {
        const char* text;
        bool alert;
    };
    // Worked: "!alert" has its first "!" at byte 0, so it stays plain. "!a!b" stays plain too,
    // because only the first "!" counts. "a!" has it at byte 1, so it is an alert.
    const Case cases[] = {
        {"", false},       {"Gateは閉じています", false},
        {"!alert", false}, {"!a!b", false},
        {"a!", true},      {"切断!", true},
    };
    for (int server = 0; server < 2; ++server) {
        if (server)
            make<CServerDlg>();
        else
            make<CClientDlg>();
        for (const Case& c : cases) {
            // The text is set from outside the panel, so the colours are checked for any text the
            // line may hold, not only for texts the panel writes.
            SetDlgItemTextA(panelWindow(), IDC_STATUS, c.text);
            Colours line = colours(IDC_STATUS);
            EXPECT_EQ(c.alert ? kRed : kBlack, line.brush)
                << "server " << server << " \"" << c.text << "\"";
            EXPECT_EQ(c.alert ? kWhite : kGreen, line.text)
                << "server " << server << " \"" << c.text << "\"";
        }
    }
}

TEST_F(AnyPanel, NothingHappensWithoutSettingsOrController) {
    for (int server = 0; server < 2; ++server) {
        // A panel made with false has neither settings nor controller. Every action below must
        // leave its first status text unchanged.
        if (server)
            make<CServerDlg>(false);
        else
            make<CClientDlg>(false);
        click(IDC_BCONNECT);
        click(IDC_BSELECT);
        tick(TIMER_LINK);
        tick(3);
        panel->openGate();
        panel->closeGate();
        panel->OnBselect();
        panel->updateUserDisplay();
        panel->notifyPropatyClicked();
        EXPECT_EQ("通信ドライバと未接続", statusAfterTick()) << "server " << server;
    }
    // Half wired: a controller without settings sends nothing either.
    attach();
    // Here the panel is given the attached controller but no settings; connect, select and open
    // must still send nothing and keep bob selected.
    panel.reset(new CClientDlg());
    panel->controller = &controller;
    ASSERT_TRUE(panel->Create(host.get()));
    click(IDC_BCONNECT);
    click(IDC_BSELECT);
    panel->openGate();
    tick(3);
    EXPECT_EQ(0, world.count("ALTER APPLICATION " WORLD_APP " CONNECT"));
    EXPECT_EQ("bob", selectedUser());
}

TEST_F(ServerPanel, OpenIsRefusedExceptInDebugModeAndCloseAlwaysWorks) {
    settings.setAppMode(APPMODE_SERVER);
    settings.setAutoConnect(1); // means nothing on this panel
    settings.setAutoConnectUser("bob");
    attach();
    make<CServerDlg>();
    click(IDC_BCONNECT);
    EXPECT_EQ("SERVERからの接続はできません", statusAfterTick());
    EXPECT_EQ(0, world.count("ALTER APPLICATION " WORLD_APP " CONNECT"));

    click(IDC_BSELECT);
    EXPECT_EQ("carol", selectedUser());
    click(IDC_BSELECT);
    EXPECT_EQ("bob", selectedUser());

    // debugMode is a global flag; while it is 1, the Server panel may connect.
    debugMode = 1;
    click(IDC_BCONNECT);
    EXPECT_EQ(1, world.count(kConnectBob));
    EXPECT_EQ("接続操作を行いました", statusAfterTick());
    ASSERT_TRUE(pumpUntil([&] { return controller.isGateOpen() == 1; }));
    panel->setGateState(1);
    // The flag goes back to 0 before close, which shows that close works without it.
    debugMode = 0;
    click(IDC_BCONNECT);
    EXPECT_EQ(1, world.count("ALTER APPLICATION " WORLD_APP " DISCONNECT bob:1"));
}

TEST_F(ServerPanel, TheConnectionIndicatorReadsCAndLightsOnlyWhenConnected) {
    settings.setAppMode(APPMODE_SERVER);
    // The service behind the Server side.
    ScopedSocket service(socket(AF_INET, SOCK_STREAM, 0));
    // The listening socket on the settings' server port lets the gate's connection to the service
    // succeed.
    sockaddr_in address = loopback(settings.getServerPort(0));
    ASSERT_EQ(0, bind(service.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(service.get(), 1));
    attach();
    make<CServerDlg>();
    world.openStream("bob", 1); // the Client side opened the gate
    ASSERT_TRUE(pumpUntil([&] { return controller.isGateOpen() == 1; })) << capture.text();
    tick(TIMER_LINK);
    EXPECT_EQ("C", text(IDC_INDICATOR_C));
    // With the gate open but no connection to the service yet, the indicator reads "C" on black.
    EXPECT_EQ(kBlack, colours(IDC_INDICATOR_C).brush);

    world.peerSends(CONNECT_REQUEST, 0, 1, 4321);
    // The peer's request makes the gate connect to the listening socket; once it is connected, "C"
    // turns green.
    ASSERT_TRUE(pumpUntil([&] { return controller.isTcpConnected(0) == 1; })) << capture.text();
    tick(TIMER_LINK);
    EXPECT_EQ("C", text(IDC_INDICATOR_C));
    EXPECT_EQ(kGreen, colours(IDC_INDICATOR_C).brush);
    EXPECT_EQ(kBlack, colours(IDC_INDICATOR_P).brush); // the peer reported "accepting" only
}

} // namespace
