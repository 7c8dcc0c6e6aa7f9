#include "packet/packet.h"

#include "common/diag.h"

#include <cstring>

void initPacketHeader(unsigned char* packet) {
    writePacketU16(packet, PKT_HEADER_SIZE, PACKET_HEADER_SIZE);
    writePacketU16(packet, PKT_DATA_SIZE, 0);
    writePacketU16(packet, PKT_CONSTANT2, 2);
    writePacketU16(packet, PKT_CONSTANT1, 1);
}

void encodeHex(size_t length, const unsigned char* bytes, char* text) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    text[2 * length] = '\0';
}

int hexDigitValue(unsigned char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return 0;
}

int decodeHex(const char* text, unsigned char* bytes, size_t capacity) {
    size_t limit = capacity < PACKET_RECEIVE_BUFFER_SIZE ? capacity : PACKET_RECEIVE_BUFFER_SIZE;
    // Counting stops just past what could fit, so a huge text costs no more
    // than a full one.
    size_t length = strnlen(text, 2 * limit + 2);
    if (length % 2 != 0) {
        diagPrintf("受信データの文字数が奇数です\n");
        return 0;
    }
    if (length / 2 > limit) {
        // Not produced by a peer of ours: the whole text is dropped, like an
        // odd-length one, rather than decoded in part.
        diagPrintf("受信データが長すぎます(上限%uバイト)\n", static_cast<unsigned>(limit));
        return 0;
    }
    const unsigned char* digits = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length / 2; ++i)
        bytes[i] = static_cast<unsigned char>((hexDigitValue(digits[2 * i]) << 4) |
                                              hexDigitValue(digits[2 * i + 1]));
    return static_cast<int>(length / 2);
}
