#include "app/CConnectionBook.h"

#include "tcp/ConnectionReport.h"

#include <memory>

namespace {

const char kClassName[] = "DranvelOneConnectionBook";
const UINT kReportMessage = WM_APP + 1;

// Any process may post to a window whose handle it finds; only a post that
// carries this process's token holds a pointer of ours.
WPARAM makeToken(const void* self) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    unsigned long long t = static_cast<unsigned long long>(now.QuadPart);
    t ^= static_cast<unsigned long long>(GetCurrentProcessId()) << 32;
    t ^= reinterpret_cast<uintptr_t>(self) * 0x9E3779B97F4A7C15ull;
    t ^= static_cast<unsigned long long>(GetTickCount()) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<WPARAM>(t | 1);
}

} // namespace

CConnectionBook::CConnectionBook() : token(0) {}

CConnectionBook::~CConnectionBook() {
    if (!window)
        return;
    drain();
    ConnectionReport::setTarget(nullptr, 0, 0);
    // A worker that posted between the drain and the line above left a copy
    // behind; it is taken here before the window goes.
    drain();
    window.reset();
}

int CConnectionBook::start() {
    if (window)
        return 1;
    if (!window.createMessageOnly(kClassName, &CConnectionBook::windowProc, this))
        return 0;
    token = makeToken(this);
    ConnectionReport::setTarget(window.get(), kReportMessage, token);
    return 1;
}

void CConnectionBook::drain() {
    if (!window)
        return;
    MSG message;
    while (PeekMessageA(&message, window.get(), kReportMessage, kReportMessage, PM_REMOVE))
        handle(message.message, message.wParam, message.lParam);
}

void CConnectionBook::take(const ConnectionFacts& facts) {
    record.add(facts);
    file.append(facts);
}

bool CConnectionBook::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kReportMessage)
        return false;
    if (wParam != token || lParam == 0)
        return true; // not ours: the pointer is not touched
    std::unique_ptr<ConnectionFacts> facts(reinterpret_cast<ConnectionFacts*>(lParam));
    take(*facts);
    return true;
}

LRESULT CALLBACK CConnectionBook::windowProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
    CConnectionBook* self =
        reinterpret_cast<CConnectionBook*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self && self->handle(message, wParam, lParam))
        return 0;
    return DefWindowProcA(window, message, wParam, lParam);
}
