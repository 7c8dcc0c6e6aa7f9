/*
 * A shared flag, set by post() and cleared by taken() or by a failed PostMessageA, makes repeated
 * posts collapse into one message.
 */
#include "tcp/RelayNotice.h"

#include <atomic>

namespace {

std::atomic<HWND> targetWindow{nullptr};
std::atomic<UINT> targetMessage{0};
std::atomic<bool> posted{false};

} // namespace

// The window is cleared first, so a post() that loads it meanwhile returns early instead of
// posting.
void RelayNotice::setTarget(HWND window, UINT message) {
    targetWindow = nullptr;
    targetMessage = message;
    posted = false;
    targetWindow = window;
}

void RelayNotice::post() {
    HWND window = targetWindow;
    if (!window || posted.exchange(true))
        return;
    if (!PostMessageA(window, targetMessage, 0, 0))
        posted = false;
}

void RelayNotice::taken() {
    posted = false;
}
