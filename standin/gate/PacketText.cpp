/*
 * Converts a WRITE's text to its link form and back. packText turns an even-length, all lower-case
 * hex text into the bytes it spells and keeps any other text as is. text() rebuilds the hex with
 * lower-case digits. dataPayload and readDataPayload frame a packet as id, one form byte, then
 * body, and dataCharge gives the same size as the window cost.
 */
#include "standin/gate/PacketText.h"

#include "standin/link/Wire.h"

namespace {

// Four bytes of stream id from putU32, plus the one form byte.
constexpr size_t kDataHeaderSize = 5; // stream id and form

const char kDigits[] = "0123456789abcdef";

// The value of a lower-case hexadecimal digit, -1 for any other byte: an
// upper-case text must come back upper-case, so it cannot go as bytes.
int lowerHexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

} // namespace

std::string PacketText::text() const {
    if (form == TextForm::AsIs) {
        return body;
    }
    std::string hex;
    hex.reserve(2 * body.size());
    for (unsigned char byte : body) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

size_t PacketText::textLength() const {
    return form == TextForm::AsIs ? body.size() : 2 * body.size();
}

PacketText packText(const std::string& text) {
    PacketText packet;
    // Odd lengths skip this and stay AsIs. The empty text has even length and packs to an empty
    // HexBytes body.
    if (text.size() % 2 == 0) {
        packet.form = TextForm::HexBytes;
        packet.body.reserve(text.size() / 2);
        for (size_t i = 0; i < text.size(); i += 2) {
            int high = lowerHexValue(text[i]);
            int low = lowerHexValue(text[i + 1]);
            if (high < 0 || low < 0) {
                // One unusable pair, such as "0A", sends the whole text as is; the partly built
                // body is replaced below.
                packet.form = TextForm::AsIs;
                break;
            }
            packet.body += static_cast<char>((high << 4) | low);
        }
    }
    if (packet.form == TextForm::AsIs) {
        packet.body = text;
    }
    return packet;
}

std::string dataPayload(uint32_t streamId, const PacketText& packet) {
    std::string payload;
    payload.reserve(kDataHeaderSize + packet.body.size());
    putU32(payload, streamId);
    payload += static_cast<char>(packet.form);
    payload += packet.body;
    return payload;
}

bool readDataPayload(const std::string& payload, uint32_t& streamId, PacketText& packet) {
    WireReader reader(payload);
    std::string form;
    if (!reader.u32(streamId) || !reader.bytes(form, 1) ||
        (form[0] != static_cast<char>(TextForm::AsIs) &&
         form[0] != static_cast<char>(TextForm::HexBytes))) {
        return false;
    }
    packet.form = static_cast<TextForm>(form[0]);
    // Every byte after the form byte belongs to the body, so an empty body is accepted.
    packet.body = reader.rest();
    return true;
}

size_t dataCharge(const PacketText& packet) {
    // This equals dataPayload's size for the same packet: a 2000-character hex text costs 5 + 1000
    // = 1005.
    return kDataHeaderSize + packet.body.size();
}
