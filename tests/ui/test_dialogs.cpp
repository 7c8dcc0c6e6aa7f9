// The settings, mode and about dialogs, shown modally and driven by messages
// from inside their modal loops; the settings are read back from the file.
#include "app/CLumcor.h"
#include "common/Owners.h"
#include "framework/CDataExchange.h"
#include "res/resource.h"
#include "settings/CPropaty.h"
#include "skype/HB_SKYPECOM.h"
#include "skype/HB_SKYPEMODEL.h"
#include "tests/support/diag_capture.h"
#include "tests/ui/ui_test_util.h"
#include "ui/CAboutDlg.h"
#include "ui/CAppModeDlg.h"
#include "ui/CPropatyDlg.h"
#include "ui/getVersionText.h"
#include "ui/parsePort.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using Step = std::function<void(HWND)>;

bool isChecked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}
bool isEnabled(HWND dialog, int id) {
    return IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE;
}
// Uses PostMessageA, so the click waits in the queue and the dialog handles it only after the
// current step has returned.
void click(HWND dialog, int id) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

// ---- mode dialog ----

TEST(AppModeDlg, PresetModeIsCheckedAndFollowsClicks) {
    // Mode 0 must preset the server button. BM_CLICK sent to the client button is handled before
    // SendDlgItemMessageA returns, so modeAfterClick shows the dialog updating mode on the click
    // itself, before OK.
    CAppModeDlg dialog;
    dialog.mode = 0;
    bool serverChecked = false, clientChecked = true;
    int modeAfterClick = -2;
    Step steps[] = {
        [&](HWND w) {
            serverChecked = isChecked(w, IDC_RSERVER);
            clientChecked = isChecked(w, IDC_RCLIENT);
            SendDlgItemMessageA(w, IDC_RCLIENT, BM_CLICK, 0, 0);
            modeAfterClick = dialog.mode;
        },
        [&](HWND w) { click(w, IDOK); },
    };
    EXPECT_EQ(IDOK, runModal(dialog, steps, 2));
    EXPECT_TRUE(serverChecked);
    EXPECT_FALSE(clientChecked);
    EXPECT_EQ(1, modeAfterClick);
    EXPECT_EQ(APPMODE_CLIENT, dialog.mode);
}

// CheckRadioButton changes the check marks without sending a click. Cancel then ends the dialog
// with mode still at the value it opened with.
TEST(AppModeDlg, CancelEndsWithoutReadingTheButtons) {
    CAppModeDlg dialog;
    dialog.mode = 1;
    bool clientChecked = false;
    Step steps[] = {[&](HWND w) {
                        clientChecked = isChecked(w, IDC_RCLIENT);
                        CheckRadioButton(w, IDC_RSERVER, IDC_RCLIENT, IDC_RSERVER);
                    },
                    [&](HWND w) { click(w, IDCANCEL); }};
    EXPECT_EQ(IDCANCEL, runModal(dialog, steps, 2));
    EXPECT_TRUE(clientChecked);
    EXPECT_EQ(1, dialog.mode);
}

// A mode matching neither button leaves both unchecked. OK without a choice keeps the dialog open
// with mode unchanged; only after the server button is clicked does OK close it with the server
// mode.
TEST(AppModeDlg, UnknownStoredModeChecksNothingAndOkWaitsForAChoice) {
    CAppModeDlg dialog;
    dialog.mode = 5;
    bool anyChecked = true, openAfterOk = false;
    int modeAfterOk = -2;
    Step steps[] = {
        [&](HWND w) {
            anyChecked = isChecked(w, IDC_RSERVER) || isChecked(w, IDC_RCLIENT);
            click(w, IDOK);
        },
        [&](HWND w) {
            openAfterOk = IsWindow(w) != FALSE;
            modeAfterOk = dialog.mode;
            SendDlgItemMessageA(w, IDC_RSERVER, BM_CLICK, 0, 0);
            click(w, IDOK);
        },
    };
    EXPECT_EQ(IDOK, runModal(dialog, steps, 2));
    EXPECT_FALSE(anyChecked);
    EXPECT_TRUE(openAfterOk);
    EXPECT_EQ(5, modeAfterOk); // -1 never reaches the caller
    EXPECT_EQ(APPMODE_SERVER, dialog.mode);
}

// ---- about box and version ----

TEST(Version, ProgramVersionTextAndAboutLine) {
    EXPECT_EQ("Ver.:1,0,0,1", getVersionText());
    EXPECT_EQ("Ver.:1,0,0,1", getVersionText()); // kept
    // makeVersionLine puts a fixed product prefix before the version and turns ',' into '-' and
    // ';' into '.', as "a,b;c" becoming "a-b.c" shows. An empty version leaves only the prefix.
    EXPECT_EQ("VelmoraOne Ⅱ Ver.:1-0-0-1", makeVersionLine(getVersionText()));
    EXPECT_EQ("VelmoraOne Ⅱ a-b.c", makeVersionLine("a,b;c"));
    EXPECT_EQ("VelmoraOne Ⅱ ", makeVersionLine(""));
}

TEST(Version, ProgramFileCarriesTheVersion) {
#ifdef DRANVEL_PROGRAM_PATH
    EXPECT_EQ("Ver.:1,0,0,1", readVersionText(DRANVEL_PROGRAM_PATH));
#else
    GTEST_SKIP() << "DranvelOne.exe is not part of this build";
#endif
}

TEST(Version, FilesWithoutAUsableVersionGiveAnEmptyText) {
    // A missing file, the prepared fixture files and a file that is not a program all give an
    // empty text instead of an error.
    EXPECT_EQ("", readVersionText("C:\\no\\such\\file.exe"));
    EXPECT_EQ("", readVersionText(NO_TRANSLATION_PATH));
    EXPECT_EQ("", readVersionText(NO_PRODUCT_VERSION_PATH));
    TempCurrentDirectory temp;
    std::string path = temp.path() + "\\plain.bin";
    {
        ScopedHandle file(
            CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        // Sixteen bytes that begin with the executable signature "MZ" but carry no version
        // resource.
        WriteFile(file.get(), "MZ not a program", 16, &written, nullptr);
    }
    EXPECT_EQ("", readVersionText(path.c_str()));
    DeleteFileA(path.c_str());
}

// The version control shows the same line that makeVersionLine builds from the program's version
// text.
TEST(AboutDlg, ShowsNameAndVersion) {
    CAboutDlg dialog;
    std::string shown;
    Step steps[] = {[&](HWND w) {
        shown = windowText(GetDlgItem(w, IDC_VERSION));
        click(w, IDOK);
    }};
    EXPECT_EQ(IDOK, runModal(dialog, steps, 1));
    EXPECT_EQ("VelmoraOne Ⅱ Ver.:1-0-0-1", shown);
}

// ---- settings dialog ----

TEST(ParsePort, WholeNumbersFrom0To65535Only) {
    // parsePort accepts only decimal digits, optionally surrounded by spaces, in the range
    // 0..65535. On every refusal it leaves port at the caller's 7, so a caller keeps its previous
    // value.
    struct Case {
        const char* text;
        bool ok;
        int port;
    } cases[] = {{"0", true, 0},
                 {"65535", true, 65535},
                 {" 8080 ", true, 8080},
                 {"65536", false, 7},
                 {"99999999999", false, 7},
                 {"-1", false, 7},
                 {"12x", false, 7},
                 {"", false, 7},
                 {"1,000", false, 7},
                 {"+5", false, 7}};
    for (const Case& c : cases) {
        int port = 7;
        EXPECT_EQ(c.ok, parsePort(c.text, port)) << c.text;
        EXPECT_EQ(c.port, port) << c.text;
    }
}

// One row of stored settings, in the order that store takes them.
struct StoredSettings {
    int appMode, sound, enableUser, autoConnect, clientPort, serverPort;
    std::string autoConnectUser;
};

// Loads a separate CPropaty from the settings file, so the assertions see what reached the file
// rather than what the fixture's object holds in memory.
StoredSettings readBack() {
    CPropaty fresh;
    fresh.load();
    return {fresh.getAppMode(),        fresh.getSoundMode(),   fresh.getEnableUser(),
            fresh.getAutoConnect(),    fresh.getClientPort(0), fresh.getServerPort(0),
            fresh.getAutoConnectUser()};
}

// Each test gets a temporary working directory and saved settings: client mode, sound on,
// enable-user off, auto-connect on, client port 12345, server port 2000 and a stored contact. The
// model holds three contacts, two of which start with that contact's name when case is ignored.
class PropatyDlgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = new CPropaty();
        settings->load();
        store({APPMODE_CLIENT, 1, 0, 1, 12345, 2000, "bob"});
        contacts("alice, Bob, bobby");
        dialog.settings = settings;
        dialog.controller = &controller;
    }
    // The model and channel singletons are destroyed so that no state from one test carries over
    // into the next.
    void TearDown() override {
        delete settings;
        HB_SKYPEMODEL::destroyInstance();
        HB_SKYPECOM::destroyInstance();
    }
    // Saves through the fixture's object, so the file holds these values when the dialog loads
    // them.
    void store(const StoredSettings& s) {
        settings->setAppMode(s.appMode);
        settings->setSoundMode(s.sound);
        settings->setEnableUser(s.enableUser);
        settings->setAutoConnect(s.autoConnect);
        settings->setClientPort(0, s.clientPort);
        settings->setServerPort(0, s.serverPort);
        settings->setAutoConnectUser(s.autoConnectUser.c_str());
        settings->save();
    }
    // The user model the controller reads its contacts from.
    void contacts(const char* list) {
        DiagCapture quiet; // the unattached channel reports its failed queries
        HB_SKYPEMODEL::instance()->notifyUsers(list);
    }
    // Reads one combo entry only when its length fits the 64-byte buffer; a longer entry gives an
    // empty string.
    static std::string comboEntry(HWND w, int index) {
        char text[64] = "";
        if (SendDlgItemMessageA(w, IDC_AUTOCONNECTUSER, CB_GETLBTEXTLEN, index, 0) < 64)
            SendDlgItemMessageA(w, IDC_AUTOCONNECTUSER, CB_GETLBTEXT, index,
                                reinterpret_cast<LPARAM>(text));
        return text;
    }

    TempCurrentDirectory temp; // before the settings, which take their path from it
    CPropaty* settings = nullptr;
    CLumcor controller;
    CPropatyDlg dialog;
};

// In client mode the enable-user box is disabled and both auto-connect controls are enabled. The
// combo's edit text takes the matched entry's spelling, not the stored one. Cancel returns
// IDCANCEL, and readBack shows the stored sound, port and contact unchanged.
TEST_F(PropatyDlgTest, ClientModeLoadsItsValuesAndCancelStoresNothing) {
    std::string portText, comboText, second;
    int count = 0, selection = -2;
    bool sound = false, enableUser = true, autoConnect = false, enableUserOn = true, autoOn = false;
    Step steps[] = {
        [&](HWND w) {
            portText = windowText(GetDlgItem(w, IDC_PORT));
            sound = isChecked(w, IDC_CSOUND);
            enableUser = isChecked(w, IDC_CENABLEUSER);
            autoConnect = isChecked(w, IDC_CAUTOCONNECT);
            enableUserOn = isEnabled(w, IDC_CENABLEUSER);
            autoOn = isEnabled(w, IDC_CAUTOCONNECT) && isEnabled(w, IDC_AUTOCONNECTUSER);
            count =
                static_cast<int>(SendDlgItemMessageA(w, IDC_AUTOCONNECTUSER, CB_GETCOUNT, 0, 0));
            second = comboEntry(w, 1);
            selection =
                static_cast<int>(SendDlgItemMessageA(w, IDC_AUTOCONNECTUSER, CB_GETCURSEL, 0, 0));
            comboText = windowText(GetDlgItem(w, IDC_AUTOCONNECTUSER));
            // Changes that Cancel must throw away.
            CheckDlgButton(w, IDC_CSOUND, BST_UNCHECKED);
            SetDlgItemTextA(w, IDC_PORT, "999");
            SetDlgItemTextA(w, IDC_AUTOCONNECTUSER, "zed");
            click(w, IDCANCEL);
        },
    };
    EXPECT_EQ(IDCANCEL, runModal(dialog, steps, 1));
    EXPECT_EQ("12345", portText); // the Client port in Client mode
    EXPECT_TRUE(sound);
    EXPECT_FALSE(enableUser);
    EXPECT_TRUE(autoConnect);
    EXPECT_FALSE(enableUserOn);
    EXPECT_TRUE(autoOn);
    EXPECT_EQ(3, count); // the contacts, in the model's order
    EXPECT_EQ("Bob", second);
    EXPECT_EQ(1, selection); // first entry beginning with "bob", case ignored
    EXPECT_EQ("Bob", comboText);
    StoredSettings after = readBack();
    EXPECT_EQ(1, after.sound);
    EXPECT_EQ(12345, after.clientPort);
    EXPECT_EQ("bob", after.autoConnectUser);
}

// In server mode the port field shows the server port, enable-user is enabled and the auto-connect
// controls are disabled. OK saves both check boxes and writes the edited port as the server port.
// The contact saved is the combo's text, so the list's spelling replaces the stored one.
TEST_F(PropatyDlgTest, ServerModeOkSavesItsPortAndKeepsDisabledValues) {
    store({APPMODE_SERVER, 1, 0, 1, 12345, 2000, "bob"});
    std::string portText;
    bool enableUserOn = false, autoOn = true;
    Step steps[] = {
        [&](HWND w) {
            portText = windowText(GetDlgItem(w, IDC_PORT));
            enableUserOn = isEnabled(w, IDC_CENABLEUSER);
            autoOn = isEnabled(w, IDC_CAUTOCONNECT) || isEnabled(w, IDC_AUTOCONNECTUSER);
            CheckDlgButton(w, IDC_CSOUND, BST_UNCHECKED);
            CheckDlgButton(w, IDC_CENABLEUSER, BST_CHECKED);
            SetDlgItemTextA(w, IDC_PORT, "8080");
            click(w, IDOK);
        },
    };
    EXPECT_EQ(IDOK, runModal(dialog, steps, 1));
    EXPECT_EQ("2000", portText);
    EXPECT_TRUE(enableUserOn);
    EXPECT_FALSE(autoOn);
    StoredSettings after = readBack();
    EXPECT_EQ(8080, after.serverPort);
    EXPECT_EQ(12345, after.clientPort); // only the port of the current mode
    EXPECT_EQ(0, after.sound);
    EXPECT_EQ(1, after.enableUser);
    EXPECT_EQ(1, after.autoConnect); // disabled, still saved as loaded
    EXPECT_EQ("Bob", after.autoConnectUser);
}

// A stored contact missing from the list still appears as the combo's text and is saved unchanged
// on OK. With an empty list the box holds one entry, which is selected; with two other names it
// keeps those two and selects none. Each case stores settings, reloads the model and runs a dialog
// object of its own.
TEST_F(PropatyDlgTest, ContactOutsideTheListIsShownAndKept) {
    struct Case {
        const char* list;
        int expectedCount;
        int expectedSelection;
    } cases[] = {{"", 1, 0}, {"alice, Bob", 2, -1}};
    for (const Case& c : cases) {
        store({APPMODE_CLIENT, 1, 0, 1, 12345, 2000, "carol"});
        contacts(c.list);
        CPropatyDlg local;
        local.settings = settings;
        local.controller = &controller;
        int count = -1, selection = -2;
        std::string text;
        Step steps[] = {[&](HWND w) {
            count =
                static_cast<int>(SendDlgItemMessageA(w, IDC_AUTOCONNECTUSER, CB_GETCOUNT, 0, 0));
            selection =
                static_cast<int>(SendDlgItemMessageA(w, IDC_AUTOCONNECTUSER, CB_GETCURSEL, 0, 0));
            text = windowText(GetDlgItem(w, IDC_AUTOCONNECTUSER));
            click(w, IDOK);
        }};
        EXPECT_EQ(IDOK, runModal(local, steps, 1)) << c.list;
        EXPECT_EQ(c.expectedCount, count) << c.list;
        EXPECT_EQ(c.expectedSelection, selection) << c.list;
        EXPECT_EQ("carol", text) << c.list;
        EXPECT_EQ("carol", readBack().autoConnectUser) << c.list;
    }
}

// OK with auto-connect checked and no contact opens a message box owned by the dialog, which the
// second step reads and dismisses. The third step finds the dialog still open, and its OK
// succeeds, saving auto-connect, the typed contact and the unchanged client port.
TEST_F(PropatyDlgTest, AutoConnectWithoutContactIsRefusedUntilOneIsGiven) {
    store({APPMODE_CLIENT, 1, 0, 0, 12345, 2000, ""});
    std::string boxText;
    bool stillOpen = false;
    Step steps[] = {
        [&](HWND w) {
            CheckDlgButton(w, IDC_CAUTOCONNECT, BST_CHECKED);
            click(w, IDOK);
        },
        [&](HWND w) {
            HWND box = findOwnedMessageBox(w);
            // Falls back to a marker text, so a missing box shows up as a failed text comparison.
            boxText = box ? windowText(GetDlgItem(box, 0xFFFF)) : "(no message box)";
            if (box)
                PostMessageA(box, WM_COMMAND, IDOK, 0);
        },
        [&](HWND w) {
            stillOpen = IsWindow(w) != FALSE;
            SetDlgItemTextA(w, IDC_AUTOCONNECTUSER, "dave"); // a name of no contact
            SetDlgItemTextA(w, IDC_PORT, "70000");           // no port: the stored one stays
            click(w, IDOK);
        },
    };
    EXPECT_EQ(IDOK, runModal(dialog, steps, 3));
    EXPECT_EQ("自動接続先のユーザIDが設定されていません。", boxText);
    EXPECT_TRUE(stillOpen);
    StoredSettings after = readBack();
    EXPECT_EQ(1, after.autoConnect);
    EXPECT_EQ("dave", after.autoConnectUser);
    EXPECT_EQ(12345, after.clientPort);
}

// Without auto-connect, an empty contact passes the OK check. Port 0, the lowest value parsePort
// accepts, is saved.
TEST_F(PropatyDlgTest, EmptyContactIsFineWithoutAutoConnect) {
    store({APPMODE_CLIENT, 1, 0, 0, 12345, 2000, ""});
    std::string comboText = "x";
    Step steps[] = {[&](HWND w) {
        comboText = windowText(GetDlgItem(w, IDC_AUTOCONNECTUSER));
        SetDlgItemTextA(w, IDC_PORT, "0");
        click(w, IDOK);
    }};
    EXPECT_EQ(IDOK, runModal(dialog, steps, 1));
    EXPECT_EQ("", comboText); // an empty contact chooses no entry of the list
    StoredSettings after = readBack();
    EXPECT_EQ("", after.autoConnectUser);
    EXPECT_EQ(0, after.clientPort);
}

// A dialog with no settings object shows an empty port, and its OK ends with IDCANCEL. The file's
// client port stays at the SetUp value.
TEST_F(PropatyDlgTest, WithoutSettingsNothingIsLoadedOrStored) {
    CPropatyDlg bare;
    std::string portText = "x";
    Step steps[] = {[&](HWND w) {
        portText = windowText(GetDlgItem(w, IDC_PORT));
        click(w, IDOK);
    }};
    EXPECT_EQ(IDCANCEL, runModal(bare, steps, 1));
    EXPECT_EQ("", portText);
    EXPECT_EQ(12345, readBack().clientPort);
}

} // namespace
