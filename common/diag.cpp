#include "common/diag.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// A console gets the bytes as they are, through the handle beneath stdout:
// Wine's C runtime widens each byte it writes to a console on its own, so the
// cp932 lines reached a terminal as mojibake. Pipes and files keep the C
// runtime's text mode (line ends as CR LF).
void writeToStdout(const char* text, size_t length) {
    fflush(stdout);
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
    DWORD written = 0;
    if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
        WriteFile(handle, text, static_cast<DWORD>(length), &written, nullptr))
        return;
    fwrite(text, 1, length, stdout);
    fflush(stdout);
}

std::atomic<DiagSink> currentSink{writeToStdout};
std::atomic<bool> stdoutWanted{true};

} // namespace

void diagPrintf(const char* format, ...) {
    DiagSink sink = currentSink.load();
    if (sink == writeToStdout && !stdoutWanted.load(std::memory_order_relaxed))
        return;
    char buffer[4096];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    size_t length =
        static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    sink(buffer, length);
}

DiagSink setDiagSink(DiagSink sink) {
    return currentSink.exchange(sink ? sink : writeToStdout);
}

void setDiagToStdout(bool on) {
    stdoutWanted.store(on);
}
