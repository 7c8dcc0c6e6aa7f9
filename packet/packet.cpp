/*
 * Serializes the 40-byte tunnel header at fixed little-endian offsets, converts packets to and
 * from hexadecimal text for the wire, and builds connect replies. read and write move each field
 * through the 16- or 32-bit helpers at its offset. decodeHex bounds its output by the smaller of
 * the caller's capacity and PACKET_RECEIVE_BUFFER_SIZE, and rejects a text whole rather than in
 * part.
 */
#include "packet/packet.h"

#include "common/diag.h"

#include <cstring>

namespace {

// The layout read() and write() follow: byte offsets of the fields, each
// 16 bits little-endian but the 32-bit sequence number.
constexpr size_t PKT_HEADER_SIZE = 0;
constexpr size_t PKT_DATA_SIZE = 2;
constexpr size_t PKT_CONSTANT2 = 4;
constexpr size_t PKT_CONSTANT1 = 6;
constexpr size_t PKT_PORT = 8;
constexpr size_t PKT_KIND = 10;
constexpr size_t PKT_CODE = 12;
// code occupies 12-13 and repCode starts at 16, so bytes 14-15 are never read or written.
// Likewise, after wideSize ends at 35, bytes 36-39 are left untouched.
constexpr size_t PKT_REP_CODE = 16;
constexpr size_t PKT_ERROR_CODE = 18;
constexpr size_t PKT_CONN_STATE1 = 20;
constexpr size_t PKT_QUEUE_FREE1 = 22;
constexpr size_t PKT_CONN_STATE2 = 24;
constexpr size_t PKT_QUEUE_FREE2 = 26;
constexpr size_t PKT_SEQ = 28;
constexpr size_t PKT_WIDE_SIZE = 32;

uint16_t readPacketU16(const unsigned char* packet, size_t offset) {
    // The low byte comes first, so the bytes 0x28 0x00 give 40.
    return static_cast<uint16_t>(packet[offset] | (packet[offset + 1] << 8));
}

void writePacketU16(unsigned char* packet, size_t offset, unsigned value) {
    packet[offset] = static_cast<unsigned char>(value & 0xff);
    packet[offset + 1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

uint32_t readPacketU32(const unsigned char* packet, size_t offset) {
    // Each byte is widened to uint32_t before shifting, so that << 24 works on an unsigned value
    // rather than on a promoted int.
    return static_cast<uint32_t>(packet[offset]) |
           (static_cast<uint32_t>(packet[offset + 1]) << 8) |
           (static_cast<uint32_t>(packet[offset + 2]) << 16) |
           (static_cast<uint32_t>(packet[offset + 3]) << 24);
}

void writePacketU32(unsigned char* packet, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        packet[offset + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

} // namespace

// Reads bytes 0 to 35, so packet needs the whole header.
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
    header.wideSize = readPacketU32(packet, PKT_WIDE_SIZE);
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
    writePacketU32(packet, PKT_WIDE_SIZE, wideSize);
}

void encodeHex(size_t length, const unsigned char* bytes, char* text) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        // The high nibble comes first, so 0xA7 becomes "a7".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    // A length of 0 writes only the NUL.
    text[2 * length] = '\0';
}

int hexDigitValue(unsigned char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    // A byte that is not a hex digit gives 0, so "zz" decodes to 0x00 without an error.
    return 0;
}

int decodeHex(const char* text, unsigned char* bytes, size_t capacity) {
    // Takes the smaller of the two bounds.
    size_t limit = capacity < PACKET_RECEIVE_BUFFER_SIZE ? capacity : PACKET_RECEIVE_BUFFER_SIZE;
    // Counting stops just past what could fit, so a huge text costs no more
    // than a full one.
    size_t length = strnlen(text, 2 * limit + 2);
    // An empty text has length 0, so it passes both tests and returns 0 having written nothing.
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
    // The result is at most PACKET_RECEIVE_BUFFER_SIZE, so it fits an int.
    return static_cast<int>(length / 2);
}

void writeConnectReply(unsigned char* packet, int kind, int port, int repCode, int errorCode) {
    // Zeroing leaves the unused bytes and all fields not set below (dataSize, seq, the states) at
    // 0.
    memset(packet, 0, PACKET_HEADER_SIZE);
    PacketHeader header;
    // The caller's kind is kept, so the same reply serves a connection or a data link.
    header.kind = static_cast<uint16_t>(kind);
    header.code = CONNECT_REPLY;
    header.port = static_cast<uint16_t>(port);
    header.repCode = static_cast<uint16_t>(repCode);
    header.errorCode = static_cast<uint16_t>(errorCode);
    header.write(packet);
}
