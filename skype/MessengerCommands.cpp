/*
 * Builds each command line through one variadic helper around vsnprintf. Each function returns
 * whether the whole line fit the caller's buffer, so a caller can refuse to send a cut command.
 */
#include "skype/MessengerCommands.h"

#include <cstdarg>
#include <cstdio>

namespace {

// vsnprintf cuts a long line at size - 1 bytes and terminates it; it reports
// the length the whole line would have had, which tells whether it fit.
bool formatInto(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    // A negative length is a formatting error. A length equal to size means the terminator took
    // the last byte. Example: size 10 and "CONNECT ab" (10 bytes) gives false, and the buffer
    // holds "CONNECT a".
    return length >= 0 && static_cast<size_t>(length) < size;
}

} // namespace

bool formatGetUserOnlineStatus(char* buffer, size_t size, const char* user) {
    return formatInto(buffer, size, "GET USER %s ONLINESTATUS", user);
}

bool formatCreateApplication(char* buffer, size_t size, const char* application) {
    return formatInto(buffer, size, "CREATE APPLICATION %s", application);
}

bool formatGetApplicationConnectable(char* buffer, size_t size, const char* application) {
    return formatInto(buffer, size, "GET APPLICATION %s CONNECTABLE", application);
}

bool formatConnectUser(char* buffer, size_t size, const char* application, const char* user) {
    return formatInto(buffer, size, "ALTER APPLICATION %s CONNECT %s", application, user);
}

bool formatDisconnectStream(char* buffer, size_t size, const char* application, const char* user,
                            int id) {
    // The stream is named as user:id, the same form formatStreamAddress writes: "bob" and 3 give
    // "bob:3".
    return formatInto(buffer, size, "ALTER APPLICATION %s DISCONNECT %s:%d", application, user, id);
}

bool formatReadStream(char* buffer, size_t size, const char* application, const char* user,
                      int id) {
    return formatInto(buffer, size, "ALTER APPLICATION %s READ %s:%d", application, user, id);
}

bool formatWriteStream(char* buffer, size_t size, const char* application, const char* user, int id,
                       const char* text) {
    // The text comes last and unchanged, so it may hold spaces; a long one is what most often
    // makes the line not fit.
    return formatInto(buffer, size, "ALTER APPLICATION %s WRITE %s:%d %s", application, user, id,
                      text);
}

bool formatConnectEcho(char* buffer, size_t size, const char* user) {
    return formatInto(buffer, size, "CONNECT %s", user);
}

bool formatStreamAddress(char* buffer, size_t size, const char* user, int id) {
    // Used to match stream names in replies, so it must stay the same form as in the ALTER
    // commands above.
    return formatInto(buffer, size, "%s:%d", user, id);
}
