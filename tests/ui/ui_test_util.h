// Helpers shared by the window tests of the user interface.
#pragma once

#include "common/Owners.h"

#include <windows.h>

#include <functional>
#include <string>

// A 32-bit memory bitmap selected into a DC, for reading back drawn pixels.
class PixelCanvas {
  public:
    PixelCanvas(int width, int height, COLORREF fill);
    ~PixelCanvas();
    PixelCanvas(const PixelCanvas&) = delete;
    PixelCanvas& operator=(const PixelCanvas&) = delete;
    HDC dc() const { return memoryDc; }
    COLORREF at(int x, int y) const { return GetPixel(memoryDc, x, y); }

  private:
    HDC memoryDc;
    GdiObject<HBITMAP> bitmap;
    HGDIOBJ previous;
};

// A hidden top-level window to be the parent of child dialogs.
class ParentWindow {
  public:
    ParentWindow();
    HWND get() const { return window.get(); }

  private:
    OwnedWindow window;
};

// The colour of a solid brush.
COLORREF brushColor(HBRUSH brush);

// What a dialog answers to WM_CTLCOLOR<type> for a control, with the DC state
// it leaves behind.
struct CtlColorAnswer {
    HBRUSH brush;
    int bkMode;
    COLORREF textColor;
};
CtlColorAnswer askCtlColor(HWND dialog, HWND control, UINT type);

// Shows a modal dialog and runs steps inside its modal loop, one per timer tick
// (a step may post a message that opens a nested loop, such as a message box;
// the next step then runs inside that). Returns DoModal's result.
class CDialog;
INT_PTR runModal(CDialog& dialog, std::function<void(HWND)> steps[], int count);

// The message box owned by window, or null.
HWND findOwnedMessageBox(HWND owner);

// A directory of its own under the temporary folder, made current while the
// object lives, so the settings file goes there.
class TempCurrentDirectory {
  public:
    TempCurrentDirectory();
    ~TempCurrentDirectory();
    const std::string& path() const { return directory; }

  private:
    std::string previous;
    std::string directory;
};
