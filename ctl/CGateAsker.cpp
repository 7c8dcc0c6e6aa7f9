/*
 * Registers a message-only window whose procedure finds its CGateAsker through GWLP_USERDATA. ask
 * records the gate and the answer kind it expects, then sends the question as WM_COPYDATA with
 * this window in wParam. The gate's answering WM_COPYDATA reaches windowProc while that send is
 * still running, and windowProc stores the text and sets received. askedGate is cleared once the
 * send returns, so an answer arriving later is refused.
 */
#include "ctl/CGateAsker.h"

#include "common/GateControl.h"

#include <cstring>

namespace {
const char kClassName[] = "DranvelCtlAnswer";
}

CGateAsker::CGateAsker() : askedGate(nullptr), expected(0), received(false) {
    HINSTANCE module = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = &CGateAsker::windowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kClassName;
    // For a second asker in the process the class is already registered, and creating the window
    // below still uses that class.
    RegisterClassA(&windowClass);
    window.reset(
        CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr));
    if (window)
        SetWindowLongPtrA(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

CGateAsker::~CGateAsker() = default;

CGateAsker::Result CGateAsker::ask(HWND gate, ULONG_PTR question, DWORD timeoutMs,
                                   std::string* answer) {
    if (!window)
        return NOT_ANSWERED;
    askedGate = gate;
    // Any question other than GATE_ASK_STATE expects the log answer.
    expected = question == GATE_ASK_STATE ? GATE_ANSWER_STATE : GATE_ANSWER_LOG;
    received = false;
    text.clear();
    COPYDATASTRUCT data = {};
    data.dwData = question;
    DWORD_PTR result = 0;
    LRESULT sent = SendMessageTimeoutA(gate, WM_COPYDATA, reinterpret_cast<WPARAM>(window.get()),
                                       reinterpret_cast<LPARAM>(&data),
                                       SMTO_ABORTIFHUNG | SMTO_NORMAL, timeoutMs, &result);
    askedGate = nullptr;
    // A zero return means a timeout or a hung gate; a nonzero return with nothing received means
    // the gate ignored the question.
    if (!sent)
        return TIMED_OUT;
    if (!received)
        return NOT_ANSWERED;
    *answer = text;
    return ANSWERED;
}

LRESULT CALLBACK CGateAsker::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CGateAsker* self = reinterpret_cast<CGateAsker*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message != WM_COPYDATA || !self)
        return DefWindowProcA(window, message, wParam, lParam);
    const COPYDATASTRUCT* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (!data || !self->askedGate || reinterpret_cast<HWND>(wParam) != self->askedGate ||
        data->dwData != self->expected || data->cbData == 0 || data->cbData > GATE_ANSWER_MAX ||
        !data->lpData)
        return FALSE;
    const char* bytes = static_cast<const char*>(data->lpData);
    // The text must end with a NUL inside cbData and stops at the first one.
    const void* end = memchr(bytes, '\0', data->cbData);
    if (!end)
        return FALSE;
    self->text.assign(bytes, static_cast<const char*>(end) - bytes);
    self->received = true;
    return TRUE;
}
