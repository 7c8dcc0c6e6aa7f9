#include "standin/ConsoleInput.h"

ConsoleInput::~ConsoleInput() {
    stop();
}

bool ConsoleInput::start(HWND target, UINT lineMessage) {
    window = target;
    message = lineMessage;
    thread.reset(CreateThread(nullptr, 0, threadMain, this, 0, nullptr));
    return static_cast<bool>(thread);
}

void ConsoleInput::stop() {
    if (!thread) {
        return;
    }
    stopping = true;
    if (WaitForSingleObject(thread.get(), 0) == WAIT_TIMEOUT) {
        CancelSynchronousIo(thread.get());
    }
    if (WaitForSingleObject(thread.get(), 2000) == WAIT_TIMEOUT) {
        // The read could not be cancelled; the process exit ends the thread.
        TerminateThread(thread.get(), 0);
    }
    thread.reset();
}

DWORD WINAPI ConsoleInput::threadMain(LPVOID self) {
    static_cast<ConsoleInput*>(self)->run();
    return 0;
}

// The window owns a posted line; one that cannot be posted ends here.
bool ConsoleInput::post(std::unique_ptr<std::string> line) {
    if (!PostMessageA(window, message, 0, reinterpret_cast<LPARAM>(line.get())))
        return false;
    line.release();
    return true;
}

void ConsoleInput::run() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    bool overlong = false;
    char chunk[4096];
    DWORD got = 0;
    while (!stopping && ReadFile(input, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        for (DWORD i = 0; i < got; ++i) {
            char c = chunk[i];
            if (c != '\n') {
                // An endless line is cut, not kept: the rest up to its end is dropped.
                overlong = overlong || line.size() >= kMaxLine;
                if (!overlong && c != '\r') {
                    line.push_back(c);
                }
                continue;
            }
            bool quit = line == "quit";
            if (!post(std::make_unique<std::string>(line)) || quit) {
                return;
            }
            line.clear();
            overlong = false;
        }
    }
    if (!line.empty()) {
        post(std::make_unique<std::string>(line));
    }
    if (!stopping) {
        PostMessageA(window, message, 0, 0);
    }
}
