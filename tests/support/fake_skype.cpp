/*
 * Stands in for the messenger's desktop-API client on a hidden window whose procedure finds its
 * FakeSkype through GWLP_USERDATA and hands every message to handle(). A discover broadcast is
 * answered at once by sending each attach code synchronously to the discoverer. Each WM_COPYDATA
 * is recorded byte for byte, offered to the inline hook, then answered by lines from the reply
 * map, or else the script. Those lines go into an outbox that a message posted to the fake itself
 * flushes later, so they reach the client only after its own send has returned. destroy() detaches
 * the object before the window goes, so late messages never reach a dead object.
 */
#include "tests/support/fake_skype.h"

namespace {

// Registered once per process by registerClassOnce; every FakeSkype shares this class and tells
// instances apart by GWLP_USERDATA.
const char kClassName[] = "DranvelFakeSkype";
// Posted to the fake itself to deliver queued lines once the current handler is done.
const UINT kFlushMessage = WM_APP + 0x31;

// The static flag is not guarded, which fits the header's rule that everything runs on one thread.
void registerClassOnce(WNDPROC proc) {
    static bool registered = false;
    if (registered)
        return;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kClassName;
    RegisterClassA(&wc);
    registered = true;
}

} // namespace

FakeSkype::FakeSkype(std::vector<int> codes) : attachCodes(std::move(codes)) {
    // The same string yields the same message number in every process, which is how the client
    // under test and the fake agree; 0 means registration failed, hence the guard in handle().
    attachMessage = RegisterWindowMessageA("SkypeControlAPIAttach");
    discoverMessage = RegisterWindowMessageA("SkypeControlAPIDiscover");
    registerClassOnce(&FakeSkype::wndProc);
    // A top-level window rather than a message-only one, because broadcasts reach only top-level
    // windows and discovery arrives as a broadcast.
    window.reset(CreateWindowExA(0, kClassName, "fake skype", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                 nullptr, GetModuleHandleA(nullptr), nullptr));
    // Messages before this point (creation) take the default path.
    if (window)
        SetWindowLongPtrA(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

FakeSkype::~FakeSkype() {
    destroy();
}

// Returns at once when already destroyed, so the destructor after an explicit destroy() does
// nothing.
void FakeSkype::destroy() {
    if (!window)
        return;
    // Its last messages take the default path, not this object.
    SetWindowLongPtrA(window.get(), GWLP_USERDATA, 0);
    window.reset();
    // Queued lines are dropped; flushOutbox also stops once the window is gone.
    outbox.clear();
}

LRESULT CALLBACK FakeSkype::wndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<FakeSkype*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!self)
        return DefWindowProcA(hwnd, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
}

LRESULT FakeSkype::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA)
        return onCopyData(reinterpret_cast<HWND>(wParam),
                          reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    // Without the non-zero check, a failed registration would make every message 0 (WM_NULL) look
    // like a discovery.
    if (message == discoverMessage && discoverMessage != 0) {
        onDiscover(reinterpret_cast<HWND>(wParam));
        return 0;
    }
    if (message == kFlushMessage) {
        flushOutbox();
        return 0;
    }
    return DefWindowProcA(window.get(), message, wParam, lParam);
}

void FakeSkype::onDiscover(HWND client) {
    ++discovers;
    clientWindow = client;
    // Copy: a hook in the answer may change the codes for the next discovery.
    std::vector<int> codes = attachCodes;
    for (int code : codes)
        sendAttach(client, code);
}

LRESULT FakeSkype::sendAttach(HWND client, int code) {
    return SendMessageA(client, attachMessage, reinterpret_cast<WPARAM>(window.get()),
                        static_cast<LPARAM>(code));
}

// lpData is valid only during this message, so the bytes are copied into the record before
// anything else runs.
LRESULT FakeSkype::onCopyData(HWND sender, const COPYDATASTRUCT* record) {
    if (!record)
        return 0;
    Command command{sender, record->dwData, std::string()};
    if (record->lpData && record->cbData)
        command.bytes.assign(static_cast<const char*>(record->lpData), record->cbData);
    received.push_back(command);
    clientWindow = sender;
    // Only one trailing NUL is stripped: a record "A\0\0" is matched as "A\0".
    std::string text = received.back().bytes;
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    if (inlineHook)
        inlineHook(text);
    std::vector<std::string> lines;
    // An exact reply entry wins over the script; with neither, nothing is answered and only
    // copyDataResult tells the sender the outcome.
    auto found = replies.find(text);
    if (found != replies.end())
        lines = found->second;
    else if (script)
        lines = script(text);
    for (const std::string& line : lines)
        postLine(line, sender);
    return copyDataResult;
}

std::vector<std::string> FakeSkype::commands() const {
    std::vector<std::string> texts;
    for (const Command& c : received) {
        std::string text = c.bytes;
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        texts.push_back(text);
    }
    return texts;
}

void FakeSkype::addReply(const std::string& command, std::vector<std::string> lines) {
    replies[command] = std::move(lines);
}

// A null target falls back to the last discoverer or command sender; the const_cast only fits the
// record's field type, and the receiver gets a copy through WM_COPYDATA.
LRESULT FakeSkype::sendBytes(const void* data, DWORD count, HWND target, ULONG_PTR dataWord) {
    if (!target)
        target = clientWindow;
    COPYDATASTRUCT record = {};
    record.dwData = dataWord;
    record.cbData = count;
    record.lpData = const_cast<void*>(data);
    return SendMessageA(target, WM_COPYDATA, reinterpret_cast<WPARAM>(window.get()),
                        reinterpret_cast<LPARAM>(&record));
}

LRESULT FakeSkype::sendLine(const std::string& line, HWND target) {
    return sendBytes(line.c_str(), static_cast<DWORD>(line.size() + 1), target);
}

// At most one flush message is pending: flushPosted stays false when PostMessageA fails, so the
// next postLine tries to post again.
void FakeSkype::postLine(const std::string& line, HWND target) {
    if (!window)
        return;
    outbox.push_back({target ? target : clientWindow, line});
    if (!flushPosted)
        flushPosted = PostMessageA(window.get(), kFlushMessage, 0, 0) != 0;
}

// Clearing the flag first lets lines queued during delivery post a fresh flush. A receiver may
// destroy the fake from inside sendLine, so the window is checked before every line and the rest
// of the batch is then dropped.
void FakeSkype::flushOutbox() {
    flushPosted = false;
    // Lines queued while delivering (replies to commands sent from the client's
    // handlers) go out on the next flush, after the current batch.
    std::vector<Outgoing> batch;
    batch.swap(outbox);
    for (const Outgoing& out : batch) {
        if (!window)
            return;
        sendLine(out.line, out.target);
    }
}

bool pumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        // WM_QUIT is dispatched to no window and is skipped, so a quit posted during a test does
        // not end the pump early.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT)
                continue;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (pred())
            return true;
        // Unsigned subtraction keeps the elapsed time right across a GetTickCount wrap; pred()
        // gets one last look after the final dispatch.
        if (GetTickCount() - start >= timeoutMs)
            return pred();
        // Sleeps up to 10 ms but wakes as soon as any message or input arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

void pumpFor(DWORD ms) {
    DWORD start = GetTickCount();
    // The predicate ends the pump after ms; the extra second in the timeout only makes sure the
    // timeout never cuts it short.
    pumpUntil([&] { return GetTickCount() - start >= ms; }, ms + 1000);
}
