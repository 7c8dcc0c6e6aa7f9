#include "packet/packet.h"

#include "tests/support/diag_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

TEST(Packet, KeepAliveEncodesToEightyLowerCaseDigits) {
    unsigned char packet[PACKET_HEADER_SIZE];
    memset(packet, 0, sizeof packet);
    initPacketHeader(packet);
    char text[2 * PACKET_HEADER_SIZE + 1];
    memset(text, 'x', sizeof text);
    encodeHex(PACKET_HEADER_SIZE, packet, text);
    EXPECT_EQ("2800000002000100" + std::string(64, '0'), std::string(text));
    EXPECT_EQ(80u, strlen(text));
}

TEST(Packet, HeaderFieldsAreLittleEndianAtTheirOffsets) {
    unsigned char packet[PACKET_HEADER_SIZE + 3] = {};
    initPacketHeader(packet);
    writePacketU16(packet, PKT_DATA_SIZE, 3);
    writePacketU16(packet, PKT_PORT, 12000); // 0x2ee0
    writePacketU16(packet, PKT_KIND, KIND_DATA);
    writePacketU16(packet, PKT_ERROR_CODE, 10061); // 0x274d
    writePacketU32(packet, PKT_SEQ, 0x01020304);
    packet[40] = 0xab;
    packet[41] = 0x00;
    packet[42] = 0xff;
    char text[2 * sizeof packet + 1];
    encodeHex(packet[0] + packet[2], packet, text);
    EXPECT_EQ(std::string("2800030002000100e02e0300000000000000") + "4d27" + std::string(16, '0') +
                  "04030201" + std::string(16, '0') + "ab00ff",
              text);
    EXPECT_EQ(43u, packetLength(packet));
    EXPECT_EQ(0x01020304u, readPacketU32(packet, PKT_SEQ));
    EXPECT_EQ(12000, readPacketU16(packet, PKT_PORT));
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
    ASSERT_EQ(40, decodeHex(text.c_str(), buffer.data(), buffer.size()));
    EXPECT_EQ(40, readPacketU16(buffer.data(), PKT_HEADER_SIZE));
    EXPECT_EQ(KIND_NULL, readPacketU16(buffer.data(), PKT_KIND));
}

TEST(Packet, OddLengthDecodesNothing) {
    DiagCapture capture;
    std::string text(81, '1');
    unsigned char bytes[64];
    memset(bytes, 0x55, sizeof bytes);
    EXPECT_EQ(0, decodeHex(text.c_str(), bytes, sizeof bytes));
    EXPECT_EQ("受信データの文字数が奇数です\n", capture.text());
    EXPECT_EQ(0x55, bytes[0]);
}

TEST(Packet, OverlongTextIsBoundedByTheReceiveBuffer) {
    std::vector<unsigned char> buffer(PACKET_RECEIVE_BUFFER_SIZE + 16, 0x55);
    // Exactly a full receive buffer decodes.
    std::string full(2 * PACKET_RECEIVE_BUFFER_SIZE, '7');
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
        EXPECT_EQ(0, decodeHex(text.c_str(), buffer.data(), c.capacity));
        EXPECT_NE("", capture.text());
        EXPECT_EQ(0x55, buffer[0]);
    }
}

TEST(Packet, EncodeDecodeRoundTripOfALargestDataPacket) {
    std::vector<unsigned char> packet(PACKET_HEADER_SIZE + PACKET_DATA_MAX, 0);
    initPacketHeader(packet.data());
    writePacketU16(packet.data(), PKT_DATA_SIZE, PACKET_DATA_MAX);
    for (size_t i = PACKET_HEADER_SIZE; i < packet.size(); ++i)
        packet[i] = static_cast<unsigned char>(i * 7);
    std::vector<char> text(2 * packet.size() + 1);
    encodeHex(packet.size(), packet.data(), text.data());
    std::vector<unsigned char> decoded(PACKET_RECEIVE_BUFFER_SIZE, 0);
    ASSERT_EQ(static_cast<int>(packet.size()),
              decodeHex(text.data(), decoded.data(), decoded.size()));
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), decoded.begin()));
    EXPECT_EQ(packet.size(), packetLength(decoded.data()));
}
