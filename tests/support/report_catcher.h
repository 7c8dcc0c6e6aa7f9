// Catches the facts of ended connections that the TCP workers and the streams
// publish, the way the gate's book takes them: on a message-only window of the
// test's thread, which owns and frees each posted copy. Whoever dispatches the
// thread's messages (pumpUntil, or take() here) hands them to the catcher, so
// none is lost to a window procedure that does not know it. One catcher at a
// time: it is the process's report target while it lives.
#pragma once

#include "common/Owners.h"
#include "tcp/ConnectionReport.h"

#include <windows.h>

#include <memory>
#include <vector>

class ReportCatcher {
  public:
    ReportCatcher() {
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = &ReportCatcher::windowProc;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = kClassName;
        RegisterClassA(&windowClass); // a later catcher finds the class registered
        window.reset(CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     windowClass.hInstance, nullptr));
        SetWindowLongPtrA(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ConnectionReport::setTarget(window.get(), kMessage, kToken);
    }
    ~ReportCatcher() {
        ConnectionReport::setTarget(nullptr, 0, 0);
        take(); // frees what is still posted
    }
    ReportCatcher(const ReportCatcher&) = delete;
    ReportCatcher& operator=(const ReportCatcher&) = delete;

    bool ready() const { return window.get() != nullptr; }

    // Takes every report posted so far; returns all taken since the start.
    const std::vector<ConnectionFacts>& take() {
        MSG message;
        while (PeekMessageA(&message, window.get(), kMessage, kMessage, PM_REMOVE))
            DispatchMessageA(&message);
        return caught;
    }

    // Waits until count reports have been taken in all, up to timeoutMs.
    bool waitFor(size_t count, int timeoutMs = 5000) {
        for (int waited = 0; take().size() < count && waited < timeoutMs; waited += 5)
            Sleep(5);
        return take().size() >= count;
    }

  private:
    static constexpr const char* kClassName = "DranvelTestReportCatcher";
    static const UINT kMessage = WM_APP + 7;
    static const WPARAM kToken = 0x5EC0;

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != kMessage || wParam != kToken || lParam == 0)
            return DefWindowProcA(hwnd, message, wParam, lParam);
        std::unique_ptr<ConnectionFacts> facts(reinterpret_cast<ConnectionFacts*>(lParam));
        auto* self = reinterpret_cast<ReportCatcher*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (self)
            self->caught.push_back(*facts);
        return 0;
    }

    OwnedWindow window;
    std::vector<ConnectionFacts> caught;
};
