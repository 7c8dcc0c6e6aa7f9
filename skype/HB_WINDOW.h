// A plain wrapper for one window: fills the class description, registers the
// class and creates the window. Deleting the wrapper leaves the window alone;
// the window ends with its owner.
#pragma once

#include <windows.h>

#include <string>

class HB_WINDOW {
  public:
    HB_WINDOW(HWND parent, const char* className, const char* title, WNDPROC windowProc);
    HB_WINDOW(const HB_WINDOW&) = delete;
    HB_WINDOW& operator=(const HB_WINDOW&) = delete;

    void setInstance(HINSTANCE instance);
    // 0 on success (also when an earlier wrapper registered the same class),
    // -1 on failure after telling the user.
    int registerClass();
    // Creates the (never shown) window owned by the parent; returns its handle.
    HWND create();
    HWND getHwnd() const { return hwnd; }

  private:
    char name[12];
    const char* title;
    HINSTANCE instance;
    HWND hwnd;
    WNDPROC windowProc;
    int x;
    int y;
    int width;
    int height;
    std::string windowClassName; // owned copy behind windowClass.lpszClassName
    WNDCLASSA windowClass;
    HWND parent;
};
