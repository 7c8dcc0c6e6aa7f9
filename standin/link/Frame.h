// Frames on a link between two stand-ins: a 4-byte big-endian length, then the
// body. Until the handshake ends the body is one type byte and the payload;
// after it, the body is that same type byte and payload sealed (encrypted and
// authenticated), so the network sees only lengths. The limit keeps one frame
// above the largest line a gate writes (about 65 KB of hex) and below anything
// that could make a receiver allocate without bound. No windows.h here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class FrameType : uint8_t {
    LegacyHello = 1, // an older stand-in's hello (link protocol 1): refused
    Challenge = 2,   // acceptor: its CPace point
    Proof = 3,       // dialer: its confirmation and the header of its sealed stream
    Ready = 4,       // acceptor: keep or give way, its confirmation, its stream header
    Hello = 5,       // dialer: protocol version, both handles, session id, its CPace point
    Refuse = 6,      // acceptor: the protocol version it speaks and why it refuses
    Ping = 10,       // keep-alive
    Apps = 11,       // the applications the sender's gate has created
    Open = 12,       // a stream of an application was opened
    Data = 13,       // one WRITE of a stream: its id, the text's form, the body (PacketText.h)
    Close = 14,      // a stream ended
    Credit = 15,     // a stream's id and the bytes of its window its reader gives back
    Bye = 16,        // the sender ends the link on purpose (the sealed stream's final frame)
};

constexpr size_t kMaxFramePayload = 70 * 1024;
constexpr size_t kFrameHeaderSize = 5;
// What sealing adds to a body (the secret stream's tag and MAC).
constexpr size_t kSealOverhead = 17;
// The largest body a receiver accepts, sealed or not.
constexpr size_t kMaxFrameBody = 1 + kMaxFramePayload + kSealOverhead;
// The largest body before the handshake ends: a Hello with two of the
// longest handles, or a Refuse with its reason, and no more, so a stranger
// cannot make us hold large frames before it has proved anything.
constexpr size_t kMaxHandshakeBody = 512;

std::string encodeFrame(FrameType type, const std::string& payload);

struct Frame {
    uint8_t type = 0;
    std::string payload;
};
