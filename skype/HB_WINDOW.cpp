/*
 * Fills a WNDCLASSA with the given window procedure, an arrow cursor and a gray background, then
 * registers it and creates the window from it. setInstance must come before registerClass and
 * create, because hInstance stays null until then.
 */
#include "skype/HB_WINDOW.h"

#include "common/text.h"

HB_WINDOW::HB_WINDOW(HWND parent, const char* className, const char* title, WNDPROC windowProc)
    : title(title), instance(nullptr), hwnd(nullptr), windowProc(windowProc), x(CW_USEDEFAULT),
      y(CW_USEDEFAULT), width(CW_USEDEFAULT), height(CW_USEDEFAULT),
      windowClassName(className ? className : ""), windowClass(), parent(parent) {
    copyText(name, "HB_WINDOW");
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = windowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = nullptr;
    windowClass.hIcon = nullptr;
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
    windowClass.lpszMenuName = nullptr;
    // Points into the owned string member, which is declared before windowClass and cannot be
    // copied away, so the pointer stays valid for the wrapper's life.
    windowClass.lpszClassName = windowClassName.c_str();
}

void HB_WINDOW::setInstance(HINSTANCE instance) {
    this->instance = instance;
    windowClass.hInstance = instance;
}

int HB_WINDOW::registerClass() {
    if (RegisterClassA(&windowClass))
        return 0;
    // The channel can be created again in one process (it is a singleton that
    // the controller may end and restart); the class from the first time serves.
    if (GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
        return 0;
    // Any registration failure other than an existing class ends up here.
    MessageBoxA(nullptr, "This program requires Windows NT!", windowClassName.c_str(),
                MB_ICONERROR);
    return -1;
}

HWND HB_WINDOW::create() {
    // The style lacks WS_VISIBLE, so the window stays hidden; the handle is null when creation
    // fails.
    hwnd = CreateWindowExA(0, windowClassName.c_str(), title, WS_SYSMENU | WS_MINIMIZEBOX, x, y,
                           width, height, parent, nullptr, instance, nullptr);
    return hwnd;
}
