/*
 * Keeps the settings store's values in the profile file and moves them between file and memory.
 * The constructor fixes the file's path once. load() reads keys of the SYSTEM, CLIENT, SERVER and
 * RECORD sections through the setters, so their clamping also applies to file values. save()
 * writes seven of those keys back. The remaining accessors only move a field or return a fixed
 * value, and they ignore their index arguments.
 */
#include "settings/CPropaty.h"

#include "common/text.h"

#include <windows.h>

#include <cstdio>

namespace {

// Section names are shared by load() and save(), so a key is read from and written to the same
// section.
const char kSystem[] = "SYSTEM";
const char kClient[] = "CLIENT";
const char kServer[] = "SERVER";

// Both the directory and the user name are read through 261-byte buffers, the
// classic MAX_PATH + 1 of the profile API.
const size_t kTextBuffer = 261;

// The profile API has no integer writer. Sixteen bytes hold any 32-bit int, since "-2147483648"
// needs 12 with its NUL.
void writeInt(const char* section, const char* key, int value, const char* path) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    WritePrivateProfileStringA(section, key, text, path);
}

} // namespace

CPropaty::CPropaty()
    : iniFileName("DranvelOne.ini"), appMode(APPMODE_SERVER), soundMode(1), enableUser(0),
      autoConnect(0), serverPort(0), clientPort(0), classicOnly(0), connectionLimit(64) {
    char buffer[kTextBuffer] = {};
    // When the buffer is too small, GetCurrentDirectoryA returns the size it needs, NUL included.
    // A 300-character directory returns 301, which is at least 261, so it counts as not fitting.
    DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
    // A longer directory does not fit; the store then works from an empty one
    // rather than from a half-read path.
    if (length == 0 || length >= sizeof buffer)
        buffer[0] = '\0';
    directory = buffer;
    // On the empty fallback the path is "\DranvelOne.ini", which Windows resolves from the root of
    // the current drive. Changing the current directory later does not move the file.
    iniPath = directory + "\\" + iniFileName;
}

CPropaty::~CPropaty() = default;

void CPropaty::load() {
    const char* path = iniPath.c_str();
    // A missing key or file yields the default passed here, so a first start reads server mode,
    // sound on and port 12000.
    setAppMode(static_cast<int>(GetPrivateProfileIntA(kSystem, "APPMODE", 0, path)));
    setEnableUser(static_cast<int>(GetPrivateProfileIntA(kSystem, "ENABLEUSER", 0, path)));
    setSoundMode(static_cast<int>(GetPrivateProfileIntA(kSystem, "SOUNDMODE", 1, path)));
    setAutoConnect(static_cast<int>(GetPrivateProfileIntA(kClient, "AUTOCONNECT", 0, path)));

    char user[kTextBuffer] = {};
    DWORD length =
        GetPrivateProfileStringA(kClient, "AUTOCONNECTUSER", "", user, sizeof user, path);
    // The returned length is bounded to 260 so that the copy below never reads past the buffer.
    if (length >= sizeof user)
        length = sizeof user - 1;
    // A name cut by the buffer must not end in half a cp932 character.
    char bounded[kTextBuffer];
    copyTextN(bounded, sizeof bounded, user, length);
    setAutoConnectUser(bounded);

    // Both ports use the key PORT and differ only by section.
    setClientPort(0, static_cast<int>(GetPrivateProfileIntA(kClient, "PORT", 12000, path)));
    setServerPort(0, static_cast<int>(GetPrivateProfileIntA(kServer, "PORT", 12000, path)));

    char file[kTextBuffer] = {};
    length = GetPrivateProfileStringA("RECORD", "FILE", "", file, sizeof file, path);
    if (length >= sizeof file)
        length = sizeof file - 1;
    char boundedFile[kTextBuffer];
    copyTextN(boundedFile, sizeof boundedFile, file, length);
    // Unlike the other values, the record file name is stored directly, not through a setter.
    recordFile = boundedFile;
    setClassicOnly(static_cast<int>(GetPrivateProfileIntA(kSystem, "CLASSIC", 0, path)));
    setConnectionLimit(
        static_cast<int>(GetPrivateProfileIntA(kSystem, "MAXCONNECTIONS", 64, path)));
}

// Each connection costs a worker thread and its queues (about 2 MB): a value
// out of range takes the nearest bound rather than failing the start.
void CPropaty::setConnectionLimit(int value) {
    // Worked values: 0 becomes 1, 5000 becomes 1024, and 64 is kept.
    connectionLimit = value < 1 ? 1 : value > 1024 ? 1024 : value;
}

// CLASSIC, MAXCONNECTIONS and the RECORD file are not written, so the user's hand edits of them
// survive a save. The results of the writes are not checked.
void CPropaty::save() {
    const char* path = iniPath.c_str();
    writeInt(kSystem, "APPMODE", getAppMode(), path);
    writeInt(kSystem, "ENABLEUSER", getEnableUser(), path);
    writeInt(kSystem, "SOUNDMODE", getSoundMode(), path);
    writeInt(kClient, "AUTOCONNECT", getAutoConnect(), path);
    std::string user = getAutoConnectUser();
    WritePrivateProfileStringA(kClient, "AUTOCONNECTUSER", user.c_str(), path);
    writeInt(kClient, "PORT", getClientPort(0), path);
    writeInt(kServer, "PORT", getServerPort(0), path);
}

int CPropaty::getEnableUser() {
    return enableUser;
}
void CPropaty::setEnableUser(int enable) {
    enableUser = enable;
}
// The index is ignored, and every application reports as enabled.
int CPropaty::isApplicationEnabled(int) {
    return 1;
}
void CPropaty::reservedSlot3(int, int) {}
int CPropaty::getClientPort(int) {
    return clientPort;
}
void CPropaty::setClientPort(int, int port) {
    clientPort = port;
}
int CPropaty::getAppMode() {
    return appMode;
}
void CPropaty::setAppMode(int mode) {
    appMode = mode;
}
// This returns a string literal, so the pointer stays valid for as long as the program runs.
const char* CPropaty::getServerHost(int) {
    return "localhost";
}
void CPropaty::reservedSlot9(int, const char*) {}
int CPropaty::getServerPort(int) {
    return serverPort;
}
void CPropaty::setServerPort(int, int port) {
    serverPort = port;
}
int CPropaty::getAutoConnect() {
    return autoConnect;
}
void CPropaty::setAutoConnect(int enable) {
    autoConnect = enable;
}
std::string CPropaty::getAutoConnectUser() {
    return autoConnectUser;
}
void CPropaty::setAutoConnectUser(const char* user) {
    // A null argument stores an empty name instead of failing.
    autoConnectUser = user ? user : "";
}
int CPropaty::reservedSlot16() {
    return 0;
}
void CPropaty::reservedSlot17(int) {}
void CPropaty::setSoundMode(int mode) {
    soundMode = mode;
}
int CPropaty::getSoundMode() {
    return soundMode;
}
void CPropaty::reservedSlot20() {}
void CPropaty::reservedSlot21() {}
int CPropaty::reservedSlot22() {
    return 0;
}
void CPropaty::reservedSlot23(int) {}
int CPropaty::reservedSlot24() {
    return 0;
}
void CPropaty::reservedSlot25(int) {}
int CPropaty::reservedSlot26() {
    return 0;
}
void CPropaty::reservedSlot27(int) {}
int CPropaty::reservedSlot28() {
    return 0;
}
void CPropaty::reservedSlot29(int) {}
int CPropaty::reservedSlot30() {
    return 0;
}
void CPropaty::reservedSlot31(int) {}
// This is a fixed 0 that no setting changes.
int CPropaty::isMultiStreamAllowed() {
    return 0;
}
const char* CPropaty::reservedSlot34() {
    return "";
}
