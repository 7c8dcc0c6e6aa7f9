#include "packet/packet.h"

#include "common/diag.h"

#include <cstring>

PacketHeader PacketHeader::read(const unsigned char* packet) {
    PacketHeader header;
    header.headerSize = readPacketU16(packet, PKT_HEADER_SIZE);
    header.dataSize = readPacketU16(packet, PKT_DATA_SIZE);
    header.constant2 = readPacketU16(packet, PKT_CONSTANT2);
    header.constant1 = readPacketU16(packet, PKT_CONSTANT1);
    header.port = readPacketU16(packet, PKT_PORT);
    header.kind = readPacketU16(packet, PKT_KIND);
    header.code = readPacketU16(packet, PKT_CODE);
    header.repCode = readPacketU16(packet, PKT_REP_CODE);
    header.errorCode = readPacketU16(packet, PKT_ERROR_CODE);
    header.connState1 = readPacketU16(packet, PKT_CONN_STATE1);
    header.queueFree1 = readPacketU16(packet, PKT_QUEUE_FREE1);
    header.connState2 = readPacketU16(packet, PKT_CONN_STATE2);
    header.queueFree2 = readPacketU16(packet, PKT_QUEUE_FREE2);
    header.seq = readPacketU32(packet, PKT_SEQ);
    return header;
}

void PacketHeader::write(unsigned char* packet) const {
    writePacketU16(packet, PKT_HEADER_SIZE, headerSize);
    writePacketU16(packet, PKT_DATA_SIZE, dataSize);
    writePacketU16(packet, PKT_CONSTANT2, constant2);
    writePacketU16(packet, PKT_CONSTANT1, constant1);
    writePacketU16(packet, PKT_PORT, port);
    writePacketU16(packet, PKT_KIND, kind);
    writePacketU16(packet, PKT_CODE, code);
    writePacketU16(packet, PKT_REP_CODE, repCode);
    writePacketU16(packet, PKT_ERROR_CODE, errorCode);
    writePacketU16(packet, PKT_CONN_STATE1, connState1);
    writePacketU16(packet, PKT_QUEUE_FREE1, queueFree1);
    writePacketU16(packet, PKT_CONN_STATE2, connState2);
    writePacketU16(packet, PKT_QUEUE_FREE2, queueFree2);
    writePacketU32(packet, PKT_SEQ, seq);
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
