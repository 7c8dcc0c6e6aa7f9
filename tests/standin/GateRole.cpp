/*
 * Plays the client side of the control protocol, in the same process as the code under test. It
 * registers the discover and attach messages, broadcasts discover from its own window, and takes
 * the window that answers with attach as the API window. It then sends lines to that window by
 * WM_COPYDATA. Lines coming back from that window are queued in received, and the wait helpers
 * pump this thread's messages until a line matching a predicate appears, then remove it from the
 * queue. A second window, the stranger, sends from a window that never took part in discovery.
 */
#include "tests/standin/GateRole.h"

#include <algorithm>

namespace {

const char* kClassName = "DranvelStandInGateRole";

void registerClass(WNDPROC procedure) {
    WNDCLASSA windowClass = WNDCLASSA();
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kClassName;
    RegisterClassA(&windowClass); // a second registration fails harmlessly
}

// Sends one line with its terminating NUL counted in cbData, so the receiver gets a C string.
// wParam names the sending window for the receiver to check. A failed send, or one still
// unanswered after 10 s, returns 0, the same value as a receiver that refused the line.
LRESULT sendLine(HWND from, HWND to, const std::string& line) {
    COPYDATASTRUCT record = COPYDATASTRUCT();
    record.cbData = static_cast<DWORD>(line.size() + 1);
    record.lpData = const_cast<char*>(line.c_str());
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(to, WM_COPYDATA, reinterpret_cast<WPARAM>(from),
                             reinterpret_cast<LPARAM>(&record), SMTO_NORMAL, 10000, &result)) {
        return 0;
    }
    return static_cast<LRESULT>(result);
}

} // namespace

// Handles every message waiting on this thread, then waits up to 5 ms for new input, and repeats
// until ms have passed. pumpMessages(0) still runs one round. The unsigned subtraction keeps the
// elapsed time correct across a GetTickCount wrap.
void pumpMessages(DWORD ms) {
    DWORD start = GetTickCount();
    do {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    } while (GetTickCount() - start < ms);
}

// Both sides register the same names, so they get the same message numbers, which lets handle()
// recognise the attach answer. this is passed as the create parameter so the gate window reaches
// this object. The stranger gets null, so its messages only ever reach DefWindowProcA.
GateRole::GateRole() {
    discoverMessage = RegisterWindowMessageA("SkypeControlAPIDiscover");
    attachMessage = RegisterWindowMessageA("SkypeControlAPIAttach");
    registerClass(windowProc);
    window.reset(CreateWindowExA(0, kClassName, "gate role", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                 nullptr, GetModuleHandleA(nullptr), this));
    stranger.reset(CreateWindowExA(0, kClassName, "stranger", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                   nullptr, GetModuleHandleA(nullptr), nullptr));
}

GateRole::~GateRole() {
    vanish();
}

// WM_NCCREATE is the first message carrying the create parameter, so the object pointer is stored
// there before any later message is routed to handle().
LRESULT CALLBACK GateRole::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<GateRole*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    return self ? self->handle(hwnd, message, wParam, lParam)
                : DefWindowProcA(hwnd, message, wParam, lParam);
}

LRESULT GateRole::handle(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // An attach answer from any window replaces apiWindow, so only the latest answering window is
    // accepted as a source of lines. Each code is recorded and passed on to onAttach.
    if (message == attachMessage) {
        apiWindow = reinterpret_cast<HWND>(wParam);
        codes.push_back(static_cast<int>(lParam));
        if (onAttach) {
            onAttach(static_cast<int>(lParam));
        }
        return 1;
    }
    // Lines are accepted only from the current apiWindow, and anything else or a null record gets
    // 0. nested counts lines that arrive while command() is still waiting on its own send. The
    // copy stops at the first NUL or at cbData bytes, whichever comes first.
    if (message == WM_COPYDATA) {
        auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (reinterpret_cast<HWND>(wParam) != apiWindow || !record) {
            return 0;
        }
        nested += sending ? 1 : 0;
        const char* data = static_cast<const char*>(record->lpData);
        std::string line = data ? std::string(data, strnlen(data, record->cbData)) : std::string();
        received.push_back(line);
        if (onLine) {
            onLine(line);
        }
        return 1;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// The broadcast is posted, not sent, so this returns at once and answers arrive only while
// messages are pumped.
void GateRole::discover() {
    PostMessageA(HWND_BROADCAST, discoverMessage, reinterpret_cast<WPARAM>(window.get()), 0);
}

// sending is set only for the length of this call, so a line sent back before the send returns is
// counted in nested.
LRESULT GateRole::command(const std::string& line) {
    sending = true;
    LRESULT result = sendLine(window.get(), apiWindow, line);
    sending = false;
    return result;
}

LRESULT GateRole::commandFromStranger(const std::string& line) {
    return sendLine(stranger.get(), apiWindow, line);
}

// Destroys only the gate window, as a client that quit would; the stranger window is left.
void GateRole::vanish() {
    window.reset();
}

// The predicate is checked before any pumping, so a condition that is already true returns at
// once. Otherwise messages are pumped in 10 ms rounds, so a timeout can overshoot by about one
// round.
bool GateRole::waitFor(const std::function<bool()>& pred, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (!pred()) {
        if (GetTickCount() - start > timeoutMs) {
            return false;
        }
        pumpMessages(10);
    }
    return true;
}

// Removes the first match in arrival order and leaves the other lines queued. On timeout, found is
// left unchanged.
bool GateRole::take(const std::function<bool(const std::string&)>& match, DWORD timeoutMs,
                    std::string& found) {
    return waitFor(
        [&] {
            for (size_t i = 0; i < received.size(); ++i) {
                if (match(received[i])) {
                    found = received[i];
                    received.erase(received.begin() + static_cast<long>(i));
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

bool GateRole::waitLine(const std::string& text, DWORD timeoutMs) {
    std::string found;
    return take([&](const std::string& line) { return line == text; }, timeoutMs, found);
}

// On timeout the result is an empty string.
std::string GateRole::waitLineStarting(const std::string& prefix, DWORD timeoutMs) {
    std::string found;
    take([&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; },
         timeoutMs, found);
    return found;
}

// Waits for count lines, but on timeout returns whatever has arrived, possibly fewer, oldest
// first.
std::vector<std::string> GateRole::takeLines(size_t count, DWORD timeoutMs) {
    waitFor([&] { return received.size() >= count; }, timeoutMs);
    size_t taken = std::min(count, received.size());
    std::vector<std::string> lines(received.begin(), received.begin() + static_cast<long>(taken));
    received.erase(received.begin(), received.begin() + static_cast<long>(taken));
    return lines;
}
