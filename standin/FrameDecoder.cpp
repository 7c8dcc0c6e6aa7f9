/*
 * Buffers incoming bytes and cuts complete frames: a 4-byte big-endian length, then a body made of
 * the type byte and the payload. Consumed bytes are erased once, after the loop.
 */
#include "standin/FrameDecoder.h"

#include <cstdint>

// Bytes 00 00 01 05 give 261. The caller checks that four bytes exist.
static uint32_t readLength(const std::string& data, size_t pos) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[pos + i]);
    }
    return value;
}

bool FrameDecoder::feed(const char* data, size_t length, std::vector<Frame>& frames) {
    if (broken) {
        return false;
    }
    pending.append(data, length);
    size_t pos = 0;
    while (pending.size() - pos >= 4) {
        uint32_t size = readLength(pending, pos);
        // A body needs at least its type byte, so a length of 0 is as fatal as one above the
        // limit.
        if (size == 0 || size > kMaxFrameBody) {
            broken = true;
            pending.clear();
            return false;
        }
        // An incomplete frame waits in pending for the next feed.
        if (pending.size() - pos - 4 < size) {
            break;
        }
        Frame frame;
        frame.type = static_cast<unsigned char>(pending[pos + 4]);
        frame.payload.assign(pending, pos + 5, size - 1);
        frames.push_back(std::move(frame));
        pos += 4 + size;
    }
    pending.erase(0, pos);
    return true;
}
