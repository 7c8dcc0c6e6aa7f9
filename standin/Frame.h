// Frames on a link between two stand-ins: a 4-byte big-endian length, then one
// type byte and the payload (the length counts both). The limit keeps one
// frame above the largest line a gate writes (about 65 KB of hex) and below
// anything that could make a receiver allocate without bound. No windows.h here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class FrameType : uint8_t {
    Hello = 1,     // dialer: its handle, the handle it called, its nonce
    Challenge = 2, // acceptor: its nonce and its proof of the secret
    Proof = 3,     // dialer: its proof of the secret
    Ready = 4,     // acceptor: the link is up
    Ping = 10,     // keep-alive
    Apps = 11,     // the applications the sender's gate has created
    Open = 12,     // a stream of an application was opened
    Data = 13,     // one WRITE of a stream, its text unchanged
    Close = 14,    // a stream ended
};

constexpr size_t kMaxFramePayload = 70 * 1024;
constexpr size_t kFrameHeaderSize = 5;

std::string encodeFrame(FrameType type, const std::string& payload);

struct Frame {
    uint8_t type = 0;
    std::string payload;
};
