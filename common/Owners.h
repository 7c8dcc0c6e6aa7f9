// Owners for everything the programs get from Windows and must give back:
// kernel handles, sockets, the single-instance mutex, GDI objects and
// device-context states, windows made by hand, and Winsock itself. Each owner
// releases what it holds exactly once, on every path, early returns included;
// nowhere else does the code close, delete or destroy these by hand.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>

// ---- kernel handles -----------------------------------------------------------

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

// The named mutex that keeps a second instance from starting, held from
// take() to release() or the end of the owner.
class HeldMutex {
  public:
    enum class Take { Taken, AlreadyExists, Failed };

    HeldMutex() = default;
    ~HeldMutex() { release(); }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

    // Creates the mutex owned by this thread. When another process made it
    // first, it is not ours: the handle is closed again at once.
    Take take(const char* name);
    void release();
    bool held() const { return static_cast<bool>(mutex); }

  private:
    ScopedHandle mutex;
};

// ---- sockets ------------------------------------------------------------------

// Closes a socket and reports a failed close, which would mean a handle that
// was closed before (or never was a socket). Keeps the thread's socket error.
void closeSocketHandle(SOCKET socket);

// A socket used by one thread only.
class ScopedSocket {
  public:
    ScopedSocket() = default;
    explicit ScopedSocket(SOCKET socket) : handle(socket) {}
    ~ScopedSocket() { reset(); }
    ScopedSocket(const ScopedSocket&) = delete;
    ScopedSocket& operator=(const ScopedSocket&) = delete;
    // A move hands the socket over: the new owner closes it, the old one holds
    // nothing; an assignment closes what the target held before.
    ScopedSocket(ScopedSocket&& other) noexcept : handle(other.release()) {}
    ScopedSocket& operator=(ScopedSocket&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    SOCKET get() const { return handle; }
    bool valid() const { return handle != INVALID_SOCKET; }
    void reset(SOCKET socket = INVALID_SOCKET); // closes the socket held before, if any
    // Gives the socket up to a new owner without closing it.
    SOCKET release() {
        SOCKET socket = handle;
        handle = INVALID_SOCKET;
        return socket;
    }

  private:
    SOCKET handle = INVALID_SOCKET;
};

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

// Winsock for the whole process: one program's main holds one session, so
// that every layer below may use sockets without starting Winsock itself.
class WinsockSession {
  public:
    WinsockSession();
    ~WinsockSession();
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;

    bool started() const { return isStarted; }

  private:
    bool isStarted;
};

// ---- windows --------------------------------------------------------------------

// A window this code created by hand (a hidden or message-only window), which
// must not outlive the object its procedure reports to. A window that already
// went with its owner window is left alone.
class OwnedWindow {
  public:
    OwnedWindow() = default;
    ~OwnedWindow() { reset(); }
    OwnedWindow(const OwnedWindow&) = delete;
    OwnedWindow& operator=(const OwnedWindow&) = delete;

    HWND get() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }
    void reset(HWND window = nullptr); // destroys the window held before, if any
    // Makes a message-only window of className (registered here on first
    // use) whose procedure finds self in GWLP_USERDATA; false when none was made.
    bool createMessageOnly(const char* className, WNDPROC procedure, void* self);
    // Forgets the window without destroying it (it is being destroyed already).
    void release() { handle = nullptr; }

  private:
    HWND handle = nullptr;
};

// ---- GDI ------------------------------------------------------------------------

void deleteGdiObject(HGDIOBJ object);

// Owns one GDI object (brush, pen, font, bitmap) and deletes it at the end.
template <class Handle> class GdiObject {
  public:
    GdiObject() = default;
    explicit GdiObject(Handle handle) : handle(handle) {}
    ~GdiObject() { reset(); }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;

    void reset(Handle replacement = nullptr) {
        if (handle)
            deleteGdiObject(handle);
        handle = replacement;
    }
    Handle get() const { return handle; }
    operator Handle() const { return handle; }

  private:
    Handle handle = nullptr;
};

using Brush = GdiObject<HBRUSH>;
using Pen = GdiObject<HPEN>;

// Selects an object into a device context and puts the previous one back.
class SelectScope {
  public:
    SelectScope(HDC dc, HGDIOBJ object) : dc(dc), previous(SelectObject(dc, object)) {}
    ~SelectScope() {
        if (previous)
            SelectObject(dc, previous);
    }
    SelectScope(const SelectScope&) = delete;
    SelectScope& operator=(const SelectScope&) = delete;

  private:
    HDC dc;
    HGDIOBJ previous;
};

// BeginPaint/EndPaint around a WM_PAINT handler.
class PaintScope {
  public:
    explicit PaintScope(HWND window) : window(window) { dc = BeginPaint(window, &paint); }
    ~PaintScope() { EndPaint(window, &paint); }
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;

    HDC get() const { return dc; }

  private:
    HWND window;
    PAINTSTRUCT paint{};
    HDC dc;
};
