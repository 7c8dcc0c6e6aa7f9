#include "common/diag.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

void writeToStdout(const char* text, size_t length) {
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
    size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    sink(buffer, length);
}

DiagSink setDiagSink(DiagSink sink) {
    return currentSink.exchange(sink ? sink : writeToStdout);
}

void setDiagToStdout(bool on) { stdoutWanted.store(on); }
