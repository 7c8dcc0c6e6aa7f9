// Owners for the kernel objects of the TCP layer, so that every handle and
// socket is released exactly once on every path.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>

// Closes a socket and reports a failed close, which would mean a handle that
// was closed before (or never was a socket). Keeps the thread's socket error.
void closeSocketHandle(SOCKET socket);

// A socket handle shared between the user-interface thread and a worker. A
// close swaps the handle for INVALID_SOCKET first, so two closes can never both
// reach closesocket, and nothing closes a value after it was given up.
class SharedSocket {
  public:
    SharedSocket() : handle(INVALID_SOCKET) {}
    ~SharedSocket() { close(); }
    SharedSocket(const SharedSocket&) = delete;
    SharedSocket& operator=(const SharedSocket&) = delete;

    SOCKET get() const { return handle.load(); }
    bool valid() const { return handle.load() != INVALID_SOCKET; }
    void reset(SOCKET socket); // closes the handle held before, if any
    void close();              // closes the handle, once
    void shutdownAndClose();   // ends both directions first, so the peer sees the end at once

  private:
    std::atomic<SOCKET> handle;
};

// Owner of a kernel handle (thread, event).
class ScopedHandle {
  public:
    ScopedHandle() : handle(nullptr) {}
    explicit ScopedHandle(HANDLE h) : handle(h) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    HANDLE get() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }
    void reset(HANDLE h = nullptr);

  private:
    HANDLE handle;
};
