// Runs SkypeStandIn.exe (found beside the test program) as a child process
// with its standard input and output on pipes: control lines go in, its
// diagnostics are collected by a reader thread. The child is killed when the
// object goes, whatever the test's outcome.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>

#include "common/Owners.h"
#include "tests/support/loopback_port.h"

class StandInProcess {
  public:
    StandInProcess() = default;
    ~StandInProcess();
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    bool start(const std::string& arguments);
    // Starts the stand-in on a link port of its own and waits until it is
    // ready: config(port) gives the text of its INI file, written as name in
    // the temporary folder. The stand-in binds that port with exclusive use,
    // so nothing can hold it meanwhile: when another program takes the port
    // first, the stand-in says so and ends, and the start is retried on a new
    // port (startOnHeldPort). Returns the port, 0 when it did not start.
    using PortConfig = std::function<std::string(unsigned short port)>;
    unsigned short startOnOwnPort(const std::string& name, const PortConfig& config,
                                  DWORD timeoutMs = 10000);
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
    PortStart awaitReady(DWORD timeoutMs);

    ScopedHandle process;
    ScopedHandle processThread;
    ScopedHandle input;
    ScopedHandle outputPipe;
    ScopedHandle reader;
    std::mutex lock; // guards collected and markAt
    std::string collected;
    size_t markAt = 0;
};
