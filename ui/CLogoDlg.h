// The logo bar at the top of each panel: the "propaty" button, the LED of the
// Skype link, the port of the current mode and the maker's link, on the colour
// of the mode (orange for Client, yellow for Server) inside a white frame.
#pragma once

#include "common/Owners.h"
#include "framework/CDialog.h"
#include "ui/CLed.h"
#include "ui/CLogoDlgListener.h"

#include <string>
#include <vector>

class CLogoDlg : public CDialog {
  public:
    CLogoDlg();
    ~CLogoDlg() override;

    void addListener(CLogoDlgListener* listener);
    void showClientPort(int port);
    void showServerPort(int port);

    // The bar's white frame, one pixel wide, around a client area of w x h.
    static void drawFrame(HDC dc, int w, int h);

    CLed led;
    std::string portText;
    std::vector<CLogoDlgListener*> listeners;
    Brush clientBrush;
    Brush serverBrush;
    Brush ledBackBrush;
    int isClient = 0;

  protected:
    void DoDataExchange(CDataExchange& dx) override;
    HBRUSH OnCtlColor(HDC dc, HWND control, UINT type) override;
    bool OnPaint() override;
    bool OnCommand(int id, int notifyCode, HWND control) override;
    bool OnNotify(int id, NMHDR* header, LRESULT& result) override;

  private:
    void showPort(const char* format, int port);
    HBRUSH modeBrush() const { return isClient ? clientBrush : serverBrush; }
};
