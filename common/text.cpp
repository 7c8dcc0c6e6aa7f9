#include "common/text.h"

#include <cstring>

bool isCp932LeadByte(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

size_t cp932PrefixLength(const char* text, size_t length, size_t limit) {
    size_t i = 0;
    while (i < length && text[i] != '\0') {
        size_t step = isCp932LeadByte(static_cast<unsigned char>(text[i])) && i + 1 < length &&
                              text[i + 1] != '\0'
                          ? 2
                          : 1;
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
