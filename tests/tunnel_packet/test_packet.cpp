/*
 * Checks the 40-byte little-endian packet header and the hex text form that packets travel in.
 * PacketHeader::write and read place each field at a fixed byte offset, encodeHex turns bytes into
 * lower-case digit pairs followed by a terminating NUL, and decodeHex turns text back into bytes.
 * decodeHex refuses odd-length or oversized input before writing anything. Several tests prefill
 * buffers with a marker byte so that any write outside the expected range shows up, and
 * DiagCapture collects the diagnostics the codec prints.
 */
#include "packet/packet.h"

#include "tests/support/diag_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// A default header encodes as header size 40 (0x28) at bytes 0–1, data size 0, then the words 2
// and 1 at bytes 4–7, each low byte first, with zeros up to byte 39. The text buffer is prefilled
// with 'x', so the length check proves that encodeHex wrote a terminator right after the 80
// digits.
TEST(Packet, KeepAliveEncodesToEightyLowerCaseDigits) {
    unsigned char packet[PACKET_HEADER_SIZE];
    memset(packet, 0, sizeof packet);
    PacketHeader().write(packet);
    char text[2 * PACKET_HEADER_SIZE + 1];
    memset(text, 'x', sizeof text);
    encodeHex(PACKET_HEADER_SIZE, packet, text);
    EXPECT_EQ("2800000002000100" + std::string(64, '0'), std::string(text));
    EXPECT_EQ(80u, strlen(text));
}

TEST(Packet, HeaderFieldsAreLittleEndianAtTheirOffsets) {
    PacketHeader header;
    header.dataSize = 3;
    header.port = 12000; // 0x2ee0
    header.kind = KIND_DATA;
    header.code = 0x0605;
    header.repCode = 0x0807;
    header.errorCode = 10061; // 0x274d
    header.connState1 = 0x0a09;
    header.queueFree1 = 0x0c0b;
    header.connState2 = 0x0e0d;
    header.queueFree2 = 0x100f;
    header.seq = 0x01020304;
    unsigned char packet[PACKET_HEADER_SIZE + 3] = {};
    header.write(packet);
    packet[40] = 0xab;
    packet[41] = 0x00;
    packet[42] = 0xff;
    char text[2 * sizeof packet + 1];
    // The length is the sum of the low bytes of header size and data size, 40 + 3 = 43, so the
    // three payload bytes are encoded after the header.
    encodeHex(packet[0] + packet[2], packet, text);
    // Byte map read from the expected text: port at 8–9, kind at 10–11, code at 12–13, bytes 14–15
    // left zero, then repCode, errorCode and the two state/free pairs at 16–27, seq at 28–31, and
    // bytes 32–39 zero.
    EXPECT_EQ(std::string("2800030002000100e02e030005060000") + "07084d27090a0b0c0d0e0f10" +
                  "04030201" + std::string(16, '0') + "ab00ff",
              text);
    EXPECT_EQ(43u, PacketHeader::read(packet).length());

    PacketHeader back = PacketHeader::read(packet);
    EXPECT_EQ(40, back.headerSize);
    EXPECT_EQ(2, back.constant2);
    EXPECT_EQ(1, back.constant1);
    EXPECT_EQ(header.dataSize, back.dataSize);
    EXPECT_EQ(header.port, back.port);
    EXPECT_EQ(header.kind, back.kind);
    EXPECT_EQ(header.code, back.code);
    EXPECT_EQ(header.repCode, back.repCode);
    EXPECT_EQ(header.errorCode, back.errorCode);
    EXPECT_EQ(header.connState1, back.connState1);
    EXPECT_EQ(header.queueFree1, back.queueFree1);
    EXPECT_EQ(header.connState2, back.connState2);
    EXPECT_EQ(header.queueFree2, back.queueFree2);
    EXPECT_EQ(header.seq, back.seq);
    EXPECT_EQ(43u, back.length());
}

// The stream stamps its state and sequence number into a queued packet in place.
TEST(Packet, RewritingAHeaderLeavesTheUnusedBytesAndThePayloadAlone) {
    unsigned char packet[PACKET_HEADER_SIZE + 2];
    memset(packet, 0xee, sizeof packet);
    PacketHeader header = PacketHeader::read(packet);
    header.seq = 7;
    header.write(packet);
    // Bytes 14–15 and 32–39 belong to no field and bytes 40–41 are payload, so write must touch
    // only field bytes. A header read from 0xee bytes and written back must leave these bytes at
    // 0xee.
    for (size_t i : {14, 15, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41})
        EXPECT_EQ(0xee, packet[i]) << "byte " << i;
    EXPECT_EQ(7u, PacketHeader::read(packet).seq);
}

TEST(Packet, DecodeAcceptsBothCasesAndMapsOtherDigitsToZero) {
    struct Case {
        const char* text;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"2A", {42}},
        {"2a", {42}},
        {"fFaA09", {0xff, 0xaa, 0x09}},
        {"g1zz", {0x01, 0x00}}, // malformed digits are 0, not an error
        {"", {}},
    };
    for (const Case& c : cases) {
        DiagCapture capture;
        unsigned char bytes[8];
        memset(bytes, 0x55, sizeof bytes);
        // Each input pair gives one byte, high digit first. A character that is not a hex digit
        // counts as 0, so "g1zz" yields 0x01 and 0x00, and empty text yields no bytes. The byte
        // just after the last decoded one must keep its 0x55 fill.
        int n = decodeHex(c.text, bytes, sizeof bytes);
        ASSERT_EQ(static_cast<int>(c.bytes.size()), n) << c.text;
        EXPECT_EQ(c.bytes, std::vector<unsigned char>(bytes, bytes + n)) << c.text;
        EXPECT_EQ(0x55, bytes[n]) << "wrote past the decoded bytes";
        EXPECT_EQ("", capture.text()) << c.text;
    }
}

TEST(Packet, DecodedKeepAliveIsAFortyByteKindZeroPacket) {
    std::string text = "2800" + std::string(76, '0');
    std::vector<unsigned char> buffer(PACKET_RECEIVE_BUFFER_SIZE, 0);
    // Eighty digits give 40 bytes. Only the first byte, 0x28, is non-zero, so headerSize reads
    // back as 40 and the kind field is zero.
    ASSERT_EQ(40, decodeHex(text.c_str(), buffer.data(), buffer.size()));
    PacketHeader header = PacketHeader::read(buffer.data());
    EXPECT_EQ(40, header.headerSize);
    EXPECT_EQ(KIND_NULL, header.kind);
}

TEST(Packet, OddLengthDecodesNothing) {
    DiagCapture capture;
    std::string text(81, '1');
    unsigned char bytes[64];
    memset(bytes, 0x55, sizeof bytes);
    // 81 digits cannot pair up, so decodeHex rejects the whole text. It returns 0, prints one
    // diagnostic line and leaves the first output byte at its 0x55 marker.
    EXPECT_EQ(0, decodeHex(text.c_str(), bytes, sizeof bytes));
    EXPECT_EQ("受信データの文字数が奇数です\n", capture.text());
    EXPECT_EQ(0x55, bytes[0]);
}

TEST(Packet, OverlongTextIsBoundedByTheReceiveBuffer) {
    std::vector<unsigned char> buffer(PACKET_RECEIVE_BUFFER_SIZE + 16, 0x55);
    // Exactly a full receive buffer decodes.
    std::string full(2 * PACKET_RECEIVE_BUFFER_SIZE, '7');
    // Each "77" pair decodes to 0x77. The buffer is 16 bytes longer than the limit, so the
    // unchanged 0x55 at index PACKET_RECEIVE_BUFFER_SIZE shows that nothing past the limit was
    // written.
    EXPECT_EQ(PACKET_RECEIVE_BUFFER_SIZE, decodeHex(full.c_str(), buffer.data(), buffer.size()));
    EXPECT_EQ(0x77, buffer[PACKET_RECEIVE_BUFFER_SIZE - 1]);
    EXPECT_EQ(0x55, buffer[PACKET_RECEIVE_BUFFER_SIZE]);

    // One byte more than the receive buffer, or more than the caller's capacity,
    // is dropped whole with a diagnostic, and nothing is written.
    struct Case {
        size_t textBytes, capacity;
    } cases[] = {{PACKET_RECEIVE_BUFFER_SIZE + 1, buffer.size()}, {9, 8}, {1000000, 8}};
    for (const Case& c : cases) {
        std::fill(buffer.begin(), buffer.end(), 0x55);
        DiagCapture capture;
        std::string text(2 * c.textBytes, '1');
        // Each refusal returns 0 with some diagnostic and leaves buffer[0] at 0x55. So the size is
        // checked against both the receive-buffer limit and the given capacity before any byte is
        // decoded.
        EXPECT_EQ(0, decodeHex(text.c_str(), buffer.data(), c.capacity));
        EXPECT_NE("", capture.text());
        EXPECT_EQ(0x55, buffer[0]);
    }
}

// The largest data packet, header plus PACKET_DATA_MAX payload, must survive encode and decode
// through a receive-size buffer, which also shows that it fits within PACKET_RECEIVE_BUFFER_SIZE.
// Payload byte i is i * 7 truncated to a byte; for example, byte 40 holds 280 mod 256 = 24.
TEST(Packet, EncodeDecodeRoundTripOfALargestDataPacket) {
    std::vector<unsigned char> packet(PACKET_HEADER_SIZE + PACKET_DATA_MAX, 0);
    PacketHeader header;
    header.dataSize = PACKET_DATA_MAX;
    header.write(packet.data());
    for (size_t i = PACKET_HEADER_SIZE; i < packet.size(); ++i)
        packet[i] = static_cast<unsigned char>(i * 7);
    std::vector<char> text(2 * packet.size() + 1);
    encodeHex(packet.size(), packet.data(), text.data());
    std::vector<unsigned char> decoded(PACKET_RECEIVE_BUFFER_SIZE, 0);
    ASSERT_EQ(static_cast<int>(packet.size()),
              decodeHex(text.data(), decoded.data(), decoded.size()));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), decoded.begin()));
    EXPECT_EQ(packet.size(), PacketHeader::read(decoded.data()).length());
}
