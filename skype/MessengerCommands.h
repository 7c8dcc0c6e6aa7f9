// The command lines the gate sends to the messenger, written in one place so
// that the user model, the applications and the streams send the same texts
// and the replies are matched against the same texts. No windows.h here.
//
// Each format function writes one line into the caller's buffer of size bytes
// and returns true when the whole line fit. A line that does not fit is cut to
// size - 1 bytes and still NUL-terminated; nothing is written past size.
#pragma once

#include <cstddef>

#define MESSENGER_SEARCH_FRIENDS "SEARCH FRIENDS"
#define MESSENGER_GET_CURRENT_USER_HANDLE "GET CURRENTUSERHANDLE"

// "GET USER <user> ONLINESTATUS"
bool formatGetUserOnlineStatus(char* buffer, size_t size, const char* user);

// "CREATE APPLICATION <application>"
bool formatCreateApplication(char* buffer, size_t size, const char* application);

// "GET APPLICATION <application> CONNECTABLE"
bool formatGetApplicationConnectable(char* buffer, size_t size, const char* application);

// "ALTER APPLICATION <application> CONNECT <user>"
bool formatConnectUser(char* buffer, size_t size, const char* application, const char* user);

// "ALTER APPLICATION <application> DISCONNECT <user>:<id>"
bool formatDisconnectStream(char* buffer, size_t size, const char* application, const char* user,
                            int id);

// "ALTER APPLICATION <application> READ <user>:<id>"
bool formatReadStream(char* buffer, size_t size, const char* application, const char* user, int id);

// "ALTER APPLICATION <application> WRITE <user>:<id> <text>"
bool formatWriteStream(char* buffer, size_t size, const char* application, const char* user, int id,
                       const char* text);

// "CONNECT <user>": what follows the application's name in the messenger's
// echo of a connect command.
bool formatConnectEcho(char* buffer, size_t size, const char* user);

// "<user>:<id>": how the messenger names one stream in commands and replies.
bool formatStreamAddress(char* buffer, size_t size, const char* user, int id);
