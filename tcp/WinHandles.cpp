/*
 * Socket closes log a failed closesocket and restore the caller's WSAGetLastError value.
 */
#include "tcp/WinHandles.h"

#include "common/diag.h"

void closeSocketHandle(SOCKET socket) {
    int saved = WSAGetLastError();
    if (closesocket(socket) == SOCKET_ERROR)
        diagPrintf("closesocket Error: %d\n", WSAGetLastError());
    WSASetLastError(saved);
}

void SharedSocket::reset(SOCKET socket) {
    SOCKET old = handle.exchange(socket);
    if (old != INVALID_SOCKET)
        closeSocketHandle(old);
}

void SharedSocket::close() {
    reset(INVALID_SOCKET);
}

void SharedSocket::shutdownAndClose() {
    // Taking the handle by exchange before shutdown means only the caller that swapped out a valid
    // socket goes on, so a second close returns here.
    SOCKET old = handle.exchange(INVALID_SOCKET);
    if (old == INVALID_SOCKET)
        return;
    int saved = WSAGetLastError();
    shutdown(old, SD_BOTH);
    WSASetLastError(saved);
    closeSocketHandle(old);
}

void ScopedHandle::reset(HANDLE h) {
    if (handle)
        CloseHandle(handle);
    handle = h;
}
