// Runs SkypeStandIn.exe (found beside the test program) as a child process
// with its standard input and output on pipes: control lines go in, its
// diagnostics are collected by a reader thread. The child is killed when the
// object goes, whatever the test's outcome.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <string>

class StandInProcess {
public:
    StandInProcess() = default;
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    bool start(const std::string& arguments);
    void control(const std::string& line);
    void closeInput();
    // Waits (pumping this thread's messages) for text in the output since the
    // last mark; true when it appeared.
    bool waitOutput(const std::string& text, DWORD timeoutMs = 10000);
    void mark();
    std::string output();
    // Exit code, or -1 when it did not end within timeoutMs.
    int waitExit(DWORD timeoutMs = 10000);

    // Writes an INI file in the test's temporary folder and returns its path.
    static std::string writeConfig(const std::string& name, const std::string& text);

private:
    static DWORD WINAPI readerMain(LPVOID self);
    void kill();

    PROCESS_INFORMATION process = PROCESS_INFORMATION();
    HANDLE input = nullptr;
    HANDLE outputPipe = nullptr;
    HANDLE reader = nullptr;
    std::mutex lock; // guards collected and markAt
    std::string collected;
    size_t markAt = 0;
};

// Binds a TCP socket to a port of the system's choosing on 127.0.0.1 and returns
// that port (0 when the bind fails).
unsigned short bindToFreeLoopbackPort(SOCKET socket);

// A TCP port that nothing listens on right now.
unsigned short freePort();
