/*
 * Builds an unsealed frame: the length of type byte plus payload, then the type byte and the
 * payload.
 */
#include "standin/link/Frame.h"

#include "standin/link/Wire.h"

std::string encodeFrame(FrameType type, const std::string& payload) {
    std::string out;
    out.reserve(kFrameHeaderSize + payload.size());
    putU32(out, static_cast<uint32_t>(payload.size() + 1));
    out.push_back(static_cast<char>(type));
    out += payload;
    return out;
}
