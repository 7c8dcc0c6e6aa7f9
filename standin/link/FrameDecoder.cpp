/*
 * Gathers received bytes in pending and cuts whole frames from offset consumed. The 4-byte
 * big-endian length counts the type byte. Once broken, the decoder drops its buffer and stays
 * broken.
 */
#include "standin/link/FrameDecoder.h"

#include <cstdint>

static uint32_t readLength(const std::string& data, size_t pos) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[pos + i]);
    }
    return value;
}

void FrameDecoder::append(const char* data, size_t length) {
    if (broken) {
        return;
    }
    // Consumed bytes are dropped only when new data arrives, so taking many frames from one chunk
    // does not shift the buffer each time.
    if (consumed > 0) {
        pending.erase(0, consumed);
        consumed = 0;
    }
    pending.append(data, length);
}

FrameDecoder::Next FrameDecoder::next(Frame& frame) {
    if (broken) {
        return Next::Broken;
    }
    if (pending.size() - consumed < 4) {
        return Next::NeedMore;
    }
    uint32_t size = readLength(pending, consumed);
    // A length of 0 would leave no type byte; limit may have been lowered between two frames.
    if (size == 0 || size > limit) {
        broken = true;
        pending.clear();
        consumed = 0;
        return Next::Broken;
    }
    if (pending.size() - consumed - 4 < size) {
        return Next::NeedMore;
    }
    frame.type = static_cast<unsigned char>(pending[consumed + 4]);
    frame.payload.assign(pending, consumed + 5, size - 1);
    consumed += 4 + size;
    return Next::Frame;
}

bool FrameDecoder::feed(const char* data, size_t length, std::vector<Frame>& frames) {
    append(data, length);
    Frame frame;
    Next got;
    while ((got = next(frame)) == Next::Frame) {
        frames.push_back(std::move(frame));
        frame = Frame();
    }
    return got != Next::Broken;
}
