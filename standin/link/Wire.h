// Field encoding inside link frames: big-endian integers and texts with a
// 16-bit length in front. The reader never reads past the payload it was given
// and reports a short or oversized field as a failure, so a hostile peer can
// only make a frame fail to parse. No windows.h here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

void putU16(std::string& out, uint16_t value);
void putU32(std::string& out, uint32_t value);
// Texts longer than 65535 bytes cannot be encoded; callers keep them short.
void putText(std::string& out, const std::string& text);

class WireReader {
  public:
    explicit WireReader(const std::string& data) : data(data) {}

    bool u16(uint16_t& value);
    bool u32(uint32_t& value);
    // A length-prefixed text of at most maxLength bytes.
    bool text(std::string& value, size_t maxLength);
    // Exactly count raw bytes.
    bool bytes(std::string& value, size_t count);
    // Everything not read yet.
    std::string rest();
    bool atEnd() const { return pos == data.size(); }

  private:
    const std::string& data;
    size_t pos = 0;
};
