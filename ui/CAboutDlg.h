// The about box: the program's name with the product version of its own
// version resource, and the maker's link.
#pragma once

#include "framework/CDialog.h"

#include <string>

class CAboutDlg : public CDialog {
  public:
    CAboutDlg();

    std::string versionLine;

  protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange& dx) override;
    bool OnNotify(int id, NMHDR* header, LRESULT& result) override;
};

// "VelmoraOne Ⅱ" and the version text with "," shown as "-" and ";" as ".".
std::string makeVersionLine(const std::string& versionText);
