// Diagnostic lines of every layer go through diagPrintf, which writes to standard
// output (a console in debug mode, the null device otherwise). Tests swap the sink
// to capture the exact texts.
#pragma once

#include <cstddef>

// Receives one formatted diagnostic (not necessarily a whole line).
using DiagSink = void (*)(const char* text, size_t length);

// printf-style; the text is cut at 4095 bytes.
void diagPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the sink; null restores standard output. Returns the previous sink.
DiagSink setDiagSink(DiagSink sink);

// Whether lines meant for standard output are made at all (on at start). The gate
// turns it off without debug mode: its standard output is then the null device,
// and under Wine one formatted write there costs about 100 us, many per tick.
// A sink set with setDiagSink receives every line either way.
void setDiagToStdout(bool on);
