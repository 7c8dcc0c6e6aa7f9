/*
 * Cuts text to fit fixed buffers without splitting a cp932 two-byte character. cp932PrefixLength
 * walks the bytes, taking a lead byte and its follower as one step, and stops at a NUL or before a
 * step would pass the limit. copyTextN and copyText copy that prefix and terminate it, and
 * formatText formats into a heap buffer first so the same cut applies to printf output.
 */
#include "common/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

bool isCp932LeadByte(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

size_t cp932PrefixLength(const char* text, size_t length, size_t limit) {
    size_t i = 0;
    while (i < length && text[i] != '\0') {
        // A lead byte at the end of the input or before a NUL counts as one byte on its own.
        size_t step = isCp932LeadByte(static_cast<unsigned char>(text[i])) && i + 1 < length &&
                              text[i + 1] != '\0'
                          ? 2
                          : 1;
        // Example: limit 2, text "a" then a pair: i is 1, the step is 2, and 3 > 2, so 1 is
        // returned and the pair is dropped whole.
        if (i + step > limit)
            break;
        i += step;
    }
    return i;
}

size_t copyTextN(char* dst, size_t dstSize, const char* src, size_t srcLength) {
    if (dstSize == 0)
        return 0;
    size_t n = src ? cp932PrefixLength(src, srcLength, dstSize - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

size_t copyText(char* dst, size_t dstSize, const char* src) {
    return copyTextN(dst, dstSize, src, src ? strlen(src) : 0);
}

size_t formatText(char* dst, size_t dstSize, const char* format, ...) {
    if (dstSize == 0)
        return 0;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int needed = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    size_t stored = 0;
    if (needed >= 0) {
        // Format in full first, so the cut below can see whole characters.
        std::vector<char> full(static_cast<size_t>(needed) + 1);
        vsnprintf(full.data(), full.size(), format, again);
        stored = copyTextN(dst, dstSize, full.data(), static_cast<size_t>(needed));
    } else {
        dst[0] = '\0';
    }
    va_end(again);
    return stored;
}
