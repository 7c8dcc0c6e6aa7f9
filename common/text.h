// Bounded copies into the fixed text buffers used everywhere (names, hosts,
// status texts). Nothing here needs windows.h.
#pragma once

#include <cstddef>

// True for a byte that starts a two-byte character of code page 932.
bool isCp932LeadByte(unsigned char byte);

// Length of the longest prefix of text[0..length) that does not split a cp932
// character and is at most limit bytes.
size_t cp932PrefixLength(const char* text, size_t length, size_t limit);

// Copies src into dst (capacity dstSize, > 0), cut at a cp932 character boundary
// so that it fits with its NUL. A null src gives "". Returns the bytes copied.
size_t copyText(char* dst, size_t dstSize, const char* src);

// Same, for a source that is not NUL-terminated (at most srcLength bytes, stops at a NUL).
size_t copyTextN(char* dst, size_t dstSize, const char* src, size_t srcLength);

template <size_t N> size_t copyText(char (&dst)[N], const char* src) {
    return copyText(dst, N, src);
}

// printf into dst (capacity dstSize, > 0); a result too long for dst is cut at a
// cp932 character boundary instead of in the middle of a character. Returns the
// bytes stored.
size_t formatText(char* dst, size_t dstSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
