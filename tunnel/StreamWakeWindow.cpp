/*
 * Shows the streams' wake notices on the user-interface thread. The constructor creates a
 * message-only window and makes it RelayNotice's target for kWakeMessage. windowProc acknowledges
 * each such message with RelayNotice::taken() and calls the owner it finds in the window's user
 * data. The destructor first stops new notices, then clears that pointer.
 */
#include "tunnel/StreamWakeWindow.h"

#include "common/diag.h"
#include "tcp/RelayNotice.h"

#include <utility>

namespace {

const char kClassName[] = "DranvelOneStreamWake";
const UINT kWakeMessage = WM_APP + 2;

} // namespace

StreamWakeWindow::StreamWakeWindow(std::function<void()> wake) : onWake(std::move(wake)) {
    if (!window.createMessageOnly(kClassName, &StreamWakeWindow::windowProc, this)) {
        // The 20 ms tick still moves every packet, only slower.
        diagPrintf("StreamWakeWindow: no window (%lu), streams wait for the tick\n",
                   static_cast<unsigned long>(GetLastError()));
        return;
    }
    // Only a window that was created becomes the target.
    RelayNotice::setTarget(window.get(), kWakeMessage);
}

StreamWakeWindow::~StreamWakeWindow() {
    if (!window)
        return;
    RelayNotice::setTarget(nullptr, 0);
    // A wake message already posted may still arrive; with the pointer cleared, windowProc finds
    // no owner and calls nothing.
    SetWindowLongPtrA(window.get(), GWLP_USERDATA, 0);
}

LRESULT CALLBACK StreamWakeWindow::windowProc(HWND window, UINT message, WPARAM wParam,
                                              LPARAM lParam) {
    if (message != kWakeMessage)
        return DefWindowProcA(window, message, wParam, lParam);
    RelayNotice::taken();
    auto* self = reinterpret_cast<StreamWakeWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self && self->onWake)
        self->onWake();
    return 0;
}
