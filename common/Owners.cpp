/*
 * Bodies of the owner classes. Each reset gives back what was held before it takes the new value,
 * and every socket close restores the thread's Winsock error afterwards, so a caller on a failure
 * path still reads the error that led to the close.
 */
#include "common/Owners.h"

#include "common/diag.h"

void ScopedHandle::reset(HANDLE h) {
    if (handle)
        CloseHandle(handle);
    handle = h;
}

HeldMutex::Take HeldMutex::take(const char* name) {
    release();
    HANDLE created = CreateMutexA(nullptr, TRUE, name);
    if (!created)
        return Take::Failed;
    // This must be read straight after CreateMutexA. ERROR_ALREADY_EXISTS comes with a valid
    // handle, and in that case the initial ownership was not granted.
    bool madeElsewhere = GetLastError() == ERROR_ALREADY_EXISTS;
    mutex.reset(created);
    if (!madeElsewhere)
        return Take::Taken;
    mutex.reset(); // another instance holds it; we never owned it
    return Take::AlreadyExists;
}

void HeldMutex::release() {
    if (!mutex)
        return;
    // Ownership is released before the handle is closed.
    ReleaseMutex(mutex.get());
    mutex.reset();
}

void closeSocketHandle(SOCKET socket) {
    int saved = WSAGetLastError();
    if (closesocket(socket) == SOCKET_ERROR)
        diagPrintf("closesocket Error: %d\n", WSAGetLastError());
    WSASetLastError(saved);
}

void ScopedSocket::reset(SOCKET socket) {
    SOCKET old = handle;
    handle = socket;
    if (old != INVALID_SOCKET)
        closeSocketHandle(old);
}

void SharedSocket::reset(SOCKET socket) {
    // The atomic exchange hands the old handle to one caller only, so concurrent closes reach
    // closesocket at most once.
    SOCKET old = handle.exchange(socket);
    if (old != INVALID_SOCKET)
        closeSocketHandle(old);
}

void SharedSocket::close() {
    reset(INVALID_SOCKET);
}

void SharedSocket::shutdownAndClose() {
    SOCKET old = handle.exchange(INVALID_SOCKET);
    if (old == INVALID_SOCKET)
        return;
    int saved = WSAGetLastError();
    // The result of shutdown is ignored, and the saved error is put back so shutdown cannot change
    // what the caller sees.
    shutdown(old, SD_BOTH);
    WSASetLastError(saved);
    closeSocketHandle(old);
}

WinsockSession::WinsockSession() {
    WSADATA data;
    // isStarted is set only when WSAStartup succeeds, so WSACleanup is called only for a session
    // that actually started.
    isStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

WinsockSession::~WinsockSession() {
    if (isStarted)
        WSACleanup();
}

void OwnedWindow::reset(HWND window) {
    HWND old = handle;
    handle = window;
    // IsWindow skips a window that was already destroyed along with its owner window.
    if (old && IsWindow(old))
        DestroyWindow(old);
}

bool OwnedWindow::createMessageOnly(const char* className, WNDPROC procedure, void* self) {
    HINSTANCE module = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = module;
    windowClass.lpszClassName = className;
    // The result is ignored: for a second window the class already exists, and CreateWindowExA
    // uses that class.
    RegisterClassA(&windowClass); // a second window finds the class registered
    reset(CreateWindowExA(0, className, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr));
    if (!handle)
        return false;
    // The pointer is set only after creation, so messages sent during CreateWindowExA find 0 in
    // GWLP_USERDATA.
    SetWindowLongPtrA(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return true;
}

void deleteGdiObject(HGDIOBJ object) {
    DeleteObject(object);
}
