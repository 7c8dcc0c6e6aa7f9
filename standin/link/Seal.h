// One direction of a sealed link: libsodium's secret stream (XChaCha20-
// Poly1305) over the frame bodies. Each frame is encrypted and authenticated
// with a nonce that advances with every frame, so a frame that was altered,
// cut, replayed, reordered or that follows a missing one does not open. The
// state holds the session key, so it lives in guarded memory (SecretBytes)
// and is wiped and freed when the link ends.
#pragma once

#include <sodium.h>

#include <string>

#include "standin/link/Frame.h"
#include "standin/link/SecretBytes.h"

using StreamState = crypto_secretstream_xchacha20poly1305_state;

static_assert(kSealOverhead == crypto_secretstream_xchacha20poly1305_ABYTES, "seal overhead");

class FrameSealer {
  public:
    FrameSealer() = default;
    ~FrameSealer() { forget(); }
    FrameSealer(const FrameSealer&) = delete;
    FrameSealer& operator=(const FrameSealer&) = delete;

    // Starts the stream under key (32 bytes); header is what the receiver needs.
    bool start(const unsigned char* key, std::string& header);
    bool started() const { return running; }
    // The whole wire frame (length and sealed body) of type and payload. A
    // final frame ends the stream: the receiver knows the sender meant to stop.
    std::string seal(FrameType type, const std::string& payload, bool final = false);
    void forget();

  private:
    StreamState* state() { return reinterpret_cast<StreamState*>(guarded.data()); }

    SecretBytes guarded;
    bool running = false;
};

class FrameOpener {
  public:
    FrameOpener() = default;
    ~FrameOpener() { forget(); }
    FrameOpener(const FrameOpener&) = delete;
    FrameOpener& operator=(const FrameOpener&) = delete;

    // Starts the stream under key with the sender's header; false when the
    // header is not one.
    bool start(const unsigned char* key, const std::string& header);
    bool started() const { return running; }
    // Opens one sealed body (as the decoder cut it: its first byte in type,
    // the rest in payload) in place; false when it does not open, and then
    // nothing of it may be used. final tells whether the sender ended its
    // stream with it; nothing opens after a final frame.
    bool open(Frame& frame, bool& final);
    void forget();

  private:
    StreamState* state() { return reinterpret_cast<StreamState*>(guarded.data()); }

    SecretBytes guarded;
    bool running = false;
};
