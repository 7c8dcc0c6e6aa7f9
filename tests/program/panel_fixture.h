// A panel of the main window, hosted by a plain top-level window, wired to a
// real settings store and a real controller that talks to the fake world.
// Timers are driven by hand where counting matters; sounds are recorded.
#pragma once

#include "app/CLumcor.h"
#include "common/Owners.h"
#include "settings/CPropaty.h"
#include "tests/program/gate_world.h"
#include "tests/support/diag_capture.h"
#include "ui/CPanelDlg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

struct Colours {
    COLORREF brush;
    COLORREF text;
};

class PanelFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Starts the controller and waits until bob is attached, listed and connectable.
    void attach();
    template <class Panel> Panel* make(bool wired = true) {
        Panel* created = new Panel();
        panel.reset(created);
        createPanel(wired);
        return created;
    }

    HWND panelWindow() const { return panel->GetSafeHwnd(); }
    std::string text(int id) const;
    bool enabled(int id) const;
    bool logoButtonEnabled() const;
    void click(int id);
    void tick(UINT_PTR timer, int times = 1);
    // The status line after one status update.
    std::string statusAfterTick();
    // What the panel answers for WM_CTLCOLORSTATIC of one of its controls.
    Colours colours(int id);
    std::string selectedUser();

  public:
    static std::vector<int> sounds; // resource ids, in play order

  protected:
    DiagCapture capture;
    GateWorld world;
    CPropaty settings;
    CLumcor controller;
    std::unique_ptr<CPanelDlg> panel;
    OwnedWindow host;

  private:
    void createPanel(bool wired);
};
