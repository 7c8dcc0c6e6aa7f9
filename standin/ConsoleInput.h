// Reads control lines from standard input on a thread of its own and posts
// each to a window (the line as a heap string in lParam, which the window
// owns from then on; lParam 0 means end of input). The thread ends by itself
// after "quit" or at the end of input; stop() cancels a read that still waits.
#pragma once

#include "common/Owners.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

class ConsoleInput {
  public:
    static constexpr size_t kMaxLine = 70000;

    ConsoleInput() = default;
    ~ConsoleInput();
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    bool start(HWND window, UINT message);
    void stop();

  private:
    static DWORD WINAPI threadMain(LPVOID self);
    void run();
    bool post(std::unique_ptr<std::string> line);

    HWND window = nullptr;
    UINT message = 0;
    ScopedHandle thread;
    std::atomic<bool> stopping{false};
};
