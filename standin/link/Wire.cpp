/*
 * Writes and reads big-endian fields. WireReader keeps a position into a string it does not own
 * and advances it only when a whole field fits.
 */
#include "standin/link/Wire.h"

void putU16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    // The high byte goes first, so 0x1234 becomes the bytes 0x12 and 0x34.
    out.push_back(static_cast<char>(value & 0xFF));
}

void putU32(std::string& out, uint32_t value) {
    putU16(out, static_cast<uint16_t>(value >> 16));
    putU16(out, static_cast<uint16_t>(value & 0xFFFF));
}

void putText(std::string& out, const std::string& text) {
    putU16(out, static_cast<uint16_t>(text.size()));
    // The prefix is the size cut to 16 bits, and the append takes the same count, so a reader
    // stays in step with the writer.
    out.append(text, 0, text.size() & 0xFFFF);
}

bool WireReader::u16(uint16_t& value) {
    // Because pos never exceeds data.size(), this subtraction cannot wrap, unlike pos + 2.
    if (data.size() - pos < 2) {
        return false;
    }
    value = static_cast<uint16_t>((static_cast<unsigned char>(data[pos]) << 8) |
                                  static_cast<unsigned char>(data[pos + 1]));
    pos += 2;
    return true;
}

bool WireReader::u32(uint32_t& value) {
    uint16_t high = 0;
    uint16_t low = 0;
    if (!u16(high) || !u16(low)) {
        return false;
    }
    // For example, the bytes 00 01 00 02 give 65538.
    value = (static_cast<uint32_t>(high) << 16) | low;
    return true;
}

bool WireReader::text(std::string& value, size_t maxLength) {
    uint16_t length = 0;
    // The length is checked against maxLength before anything is copied.
    if (!u16(length) || length > maxLength) {
        return false;
    }
    return bytes(value, length);
}

bool WireReader::bytes(std::string& value, size_t count) {
    if (data.size() - pos < count) {
        return false;
    }
    value.assign(data, pos, count);
    pos += count;
    return true;
}

std::string WireReader::rest() {
    // Taking the rest moves pos to the end, so atEnd() then returns true.
    std::string value(data, pos);
    pos = data.size();
    return value;
}
