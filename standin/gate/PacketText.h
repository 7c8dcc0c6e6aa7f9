// One WRITE's text as it crosses the link between stand-ins, and the Data
// frame that carries it. The gate writes its tunnel packets as lower-case
// hexadecimal text; on the link they travel as the bytes that text stands
// for, half its size, and become the same text again before the other gate
// READs them. Any other text (upper-case digits, an odd length, other
// characters) travels as it is, so the reading gate always gets exactly the
// text the writing gate wrote. No windows.h here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class TextForm : uint8_t {
    AsIs = 0,     // the body is the text
    HexBytes = 1, // the body is the bytes of a lower-case hexadecimal text
};

struct PacketText {
    TextForm form = TextForm::AsIs;
    std::string body;

    // The text the gate wrote and will READ, and its length.
    std::string text() const;
    size_t textLength() const;
};

// The form in which text crosses the link.
PacketText packText(const std::string& text);

// A Data frame's payload: the stream id, the form, the body. Its size is what
// the frame costs of the stream's window.
std::string dataPayload(uint32_t streamId, const PacketText& packet);
// False for a payload too short for the id and form, or of an unknown form.
bool readDataPayload(const std::string& payload, uint32_t& streamId, PacketText& packet);
// What a packet cost of the window when it came: the size of its payload.
size_t dataCharge(const PacketText& packet);
