/*
 * Runs the hidden API window. It registers the two broadcast messages, answers discover requests
 * with attach codes chosen by the configured policy, takes command lines by WM_COPYDATA only from
 * the attached gate, and sends its own lines back through an outbox. Every outgoing message passes
 * through enqueue, which posts kFlushMessage once. flush then drains the outbox from the message
 * loop with SendMessageTimeoutA. Losing the gate, for instance by a timeout, a refused line or a
 * new discover, drops its queued lines and tells the listener through gateGone.
 */
#include "standin/gate/ApiWindow.h"

#include "common/diag.h"
#include "standin/gate/GateListener.h"

namespace {

constexpr UINT kFlushMessage = WM_APP + 1;
constexpr UINT_PTR kPendingTimer = 2;
constexpr UINT kPendingDelayMs = 1000;
// Longest line taken from the gate: a WRITE of the largest packet fits, the
// wide packets of two gates of this version included (65 576 bytes, twice as
// many hex digits, and the command's words with the longest names). Its
// Data frame, the bytes of that text, still fits one link frame.
constexpr DWORD kMaxLineBytes = 132 * 1024;
// A gate that does not take a line within this time counts as gone.
constexpr UINT kSendTimeoutMs = 15000;
const char* kClassName = "DranvelSkypeStandInApi";

} // namespace

ApiWindow::ApiWindow(AttachPolicy policy, GateListener& listener)
    : policy(policy), listener(listener) {}

ApiWindow::~ApiWindow() = default;

bool ApiWindow::create(HINSTANCE instance, std::string& error) {
    // Registered message names give the same number in every process that registers them; a zero
    // result is a failure.
    discoverMessage = RegisterWindowMessageA("SkypeControlAPIDiscover");
    attachMessage = RegisterWindowMessageA("SkypeControlAPIAttach");
    WNDCLASSA windowClass = WNDCLASSA();
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kClassName;
    if (!discoverMessage || !attachMessage || !RegisterClassA(&windowClass)) {
        error = "cannot register the API window";
        return false;
    }
    // Top-level and never shown: the discover broadcast reaches only top-level windows.
    window.reset(CreateWindowExA(0, kClassName, "SkypeStandIn", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                 nullptr, instance, this));
    if (!window) {
        error = "cannot create the API window";
        return false;
    }
    return true;
}

LRESULT CALLBACK ApiWindow::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // WM_NCCREATE carries the this pointer passed to CreateWindowExA. It is kept in the window's
    // user data for all later messages.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<ApiWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    // window is set only after CreateWindowExA returns, so messages that arrive during creation
    // fall to DefWindowProcA instead of reaching handle.
    if (self && self->window.get() == hwnd) {
        return self->handle(message, wParam, lParam);
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

LRESULT ApiWindow::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    // discoverMessage is only known at run time, so it cannot be a case label.
    if (message == discoverMessage) {
        onDiscover(reinterpret_cast<HWND>(wParam));
        return 0;
    }
    switch (message) {
    case WM_COPYDATA:
        return onCopyData(reinterpret_cast<HWND>(wParam),
                          reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    case kFlushMessage:
        flush();
        return 0;
    case WM_TIMER:
        if (wParam == kPendingTimer) {
            onPendingTimer();
            return 0;
        }
        break;
    case WM_CLOSE:
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    // Messages not taken above, including timers other than kPendingTimer, go to the
    // other-messages handler before default processing.
    if (others && others(message, wParam, lParam)) {
        return 0;
    }
    return DefWindowProcA(window.get(), message, wParam, lParam);
}

void ApiWindow::onDiscover(HWND from) {
    if (!from || from == window.get() || !IsWindow(from)) {
        return;
    }
    if (gate) {
        // A gate discovers again only after it lost us: start it from nothing.
        releaseGate(gate == from ? "it discovered again" : "another gate discovered");
    }
    discoverer = from;
    // The code follows the policy's position in the enum. Allow gives 0, the code with which
    // deliverAttach takes the target as gate. Pending gives 1, and onPendingTimer sends a 0 a
    // second later.
    static const int codes[] = {0, 1, 2, 3};
    int code = codes[static_cast<int>(policy)];
    diagPrintf("attach: discover from %p, answering %d\n", static_cast<void*>(from), code);
    enqueue({from, true, code, ""});
    if (policy == AttachPolicy::Pending) {
        SetTimer(window.get(), kPendingTimer, kPendingDelayMs, nullptr);
    }
}

void ApiWindow::onPendingTimer() {
    // The timer is killed first so it fires only once. The authorisation goes to the latest
    // discoverer, and only if its window still exists.
    KillTimer(window.get(), kPendingTimer);
    if (discoverer && IsWindow(discoverer)) {
        diagPrintf("attach: authorising %p\n", static_cast<void*>(discoverer));
        enqueue({discoverer, true, 0, ""});
    }
}

void ApiWindow::sendAttachCode(int code) {
    // Falls back to the last discoverer when no gate is attached.
    HWND target = gate ? gate : discoverer;
    if (!target) {
        diagPrintf("attach: no gate has discovered yet\n");
        return;
    }
    enqueue({target, true, code, ""});
}

LRESULT ApiWindow::onCopyData(HWND sender, const COPYDATASTRUCT* record) {
    // Copy-data from any window other than the attached gate is refused with FALSE.
    if (!gate || sender != gate || !record) {
        diagPrintf("refused copy-data from %p (not the attached gate)\n",
                   static_cast<void*>(sender));
        return FALSE;
    }
    if (record->cbData == 0 || !record->lpData) {
        return TRUE;
    }
    const char* data = static_cast<const char*>(record->lpData);
    if (record->cbData > kMaxLineBytes) {
        diagPrintf("gate -> (a line of %lu bytes, refused)\n",
                   static_cast<unsigned long>(record->cbData));
        deliver("ERROR 547 Line too long");
        return TRUE;
    }
    // The length check runs first, so a line over the limit gets an error reply and is never
    // parsed. strnlen stops at the first NUL within cbData, so the terminating NUL is dropped and
    // anything after an embedded NUL is ignored.
    std::string line(data, strnlen(data, record->cbData));
    listener.gateCommand(line);
    return TRUE;
}

void ApiWindow::deliver(const std::string& line) {
    // Without an attached gate the line is dropped.
    if (gate) {
        enqueue({gate, false, 0, line});
    }
}

void ApiWindow::enqueue(Outgoing item) {
    outbox.push_back(std::move(item));
    // Only one flush message is outstanding at a time. If posting fails, flushPosted stays false
    // and the next enqueue tries again. Items added while flush runs are picked up by its own
    // loop.
    if (!flushPosted && !flushing) {
        flushPosted = PostMessageA(window.get(), kFlushMessage, 0, 0) != 0;
    }
}

// Runs from the message loop only. A gate may send us commands while it
// handles one of our lines; those land in the outbox and go out here after
// the current send has returned.
void ApiWindow::flush() {
    flushPosted = false;
    // The gate's own sent messages, such as WM_COPYDATA, can reach this window while
    // SendMessageTimeoutA waits. The replies they queue are sent by the running loop, not by a
    // nested flush.
    if (flushing) {
        return;
    }
    flushing = true;
    while (!outbox.empty()) {
        Outgoing item = std::move(outbox.front());
        outbox.pop_front();
        if (item.isAttach) {
            deliverAttach(item);
        } else if (item.target == gate) {
            deliverLine(item);
        }
    }
    flushing = false;
}

bool ApiWindow::deliverAttach(const Outgoing& item) {
    if (item.code == 0) {
        gate = item.target; // its first commands may come while it handles this message
        diagPrintf("attach: gate %p attached\n", static_cast<void*>(gate));
    }
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(item.target, attachMessage, reinterpret_cast<WPARAM>(window.get()),
                             item.code, SMTO_NORMAL, kSendTimeoutMs, &result)) {
        // A failed send releases the target only when it is the attached gate; after a failed code
        // 0 that is the window just taken as gate. A failed answer to a plain discoverer changes
        // nothing.
        if (item.target == gate) {
            releaseGate("the attach message did not reach it");
        }
        return false;
    }
    return true;
}

bool ApiWindow::deliverLine(const Outgoing& item) {
    COPYDATASTRUCT record = COPYDATASTRUCT();
    record.dwData = 0;
    // The count includes the terminating NUL, so the receiver gets a C string.
    record.cbData = static_cast<DWORD>(item.line.size() + 1);
    record.lpData = const_cast<char*>(item.line.c_str());
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(item.target, WM_COPYDATA, reinterpret_cast<WPARAM>(window.get()),
                             reinterpret_cast<LPARAM>(&record), SMTO_NORMAL, kSendTimeoutMs,
                             &result) ||
        result == 0) {
        if (item.target == gate) {
            releaseGate("it did not take a line");
        }
        return false;
    }
    return true;
}

void ApiWindow::checkGate() {
    if (gate && !IsWindow(gate)) {
        releaseGate("its window is gone");
    }
}

void ApiWindow::releaseGate(const char* why) {
    diagPrintf("gate %p released: %s\n", static_cast<void*>(gate), why);
    gate = nullptr;
    // Queued attach messages stay, since they may be meant for a newer discoverer. Queued lines
    // are dropped, because they were meant for the released gate.
    for (auto it = outbox.begin(); it != outbox.end();) {
        it = it->isAttach ? it + 1 : outbox.erase(it);
    }
    // The listener hears of the loss only after the outbox has been cleaned, whatever the reason.
    listener.gateGone();
}
