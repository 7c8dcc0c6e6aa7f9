/*
 * Seals and opens link frames with libsodium's secret stream. FrameSealer turns a type byte and a
 * payload into a length-prefixed sealed body. FrameOpener takes a body that the decoder split into
 * a type byte and a payload, rejoins the two and opens it in place. Each side must call start()
 * with the shared key before any frame, and the opener also needs the sealer's header; until then
 * seal() returns "" and open() returns false. The stream state lives in a SecretBytes buffer, and
 * forget() frees it after a final frame or a failed open, so only a new start() makes either
 * object work again.
 */
#include "standin/link/Seal.h"

#include "standin/link/Handshake.h"
#include "standin/link/Wire.h"

// These asserts tie the link's own size constants to libsodium's, so a header or key buffer sized
// by those constants always matches what init_push and init_pull read and write.
static_assert(kStreamHeaderSize == crypto_secretstream_xchacha20poly1305_HEADERBYTES,
              "stream header size");
static_assert(kSessionKeySize == crypto_secretstream_xchacha20poly1305_KEYBYTES, "stream key size");

bool FrameSealer::start(const unsigned char* key, std::string& header) {
    // init_push writes the header into this buffer, so it is sized before the call.
    header.assign(kStreamHeaderSize, '\0');
    // If the guarded allocation fails, guarded is empty, running stays false and every later
    // seal() returns "".
    guarded = SecretBytes(sizeof(StreamState));
    running =
        !guarded.empty() && crypto_secretstream_xchacha20poly1305_init_push(
                                state(), reinterpret_cast<unsigned char*>(&header[0]), key) == 0;
    return running;
}

std::string FrameSealer::seal(FrameType type, const std::string& payload, bool final) {
    if (!running || payload.size() > kMaxFramePayload) {
        return "";
    }
    std::string plain;
    plain.reserve(1 + payload.size());
    plain.push_back(static_cast<char>(type));
    plain += payload;
    std::string out;
    // The prefix counts the sealed body only: the type byte, the payload and kSealOverhead. For
    // example, a 10-byte payload gives 11 + kSealOverhead.
    putU32(out, static_cast<uint32_t>(plain.size() + kSealOverhead));
    // The buffer makes room after the 4 prefix bytes for exactly what push writes: the plaintext
    // plus the overhead.
    out.resize(4 + plain.size() + kSealOverhead);
    crypto_secretstream_xchacha20poly1305_push(
        state(), reinterpret_cast<unsigned char*>(&out[4]), nullptr,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0,
        final ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
              : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    // After a final frame the state is wiped, so any further seal() returns "".
    if (final) {
        forget();
    }
    return out;
}

void FrameSealer::forget() {
    guarded.reset();
    running = false;
}

bool FrameOpener::start(const unsigned char* key, const std::string& header) {
    guarded = SecretBytes(sizeof(StreamState));
    running = !guarded.empty() && header.size() == kStreamHeaderSize &&
              crypto_secretstream_xchacha20poly1305_init_pull(
                  state(), reinterpret_cast<const unsigned char*>(header.data()), key) == 0;
    return running;
}

bool FrameOpener::open(Frame& frame, bool& final) {
    final = false;
    // A body must hold at least the type byte plus the overhead. This check comes before
    // sealed.size() - kSealOverhead below, so that subtraction cannot wrap.
    if (!running || frame.payload.size() + 1 < kSealOverhead + 1) {
        return false;
    }
    std::string sealed;
    sealed.reserve(1 + frame.payload.size());
    // The decoder put the first byte of the sealed body into type, so pushing it back first
    // restores the exact ciphertext.
    sealed.push_back(static_cast<char>(frame.type));
    sealed += frame.payload;
    // Thanks to the length check this is at least 1 byte, which is the real frame type.
    std::string plain(sealed.size() - kSealOverhead, '\0');
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(
            state(), reinterpret_cast<unsigned char*>(&plain[0]), nullptr, &tag,
            reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), nullptr,
            0) != 0 ||
        (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE &&
         tag != crypto_secretstream_xchacha20poly1305_TAG_FINAL)) {
        // A stream that failed once must never open anything again.
        forget();
        return false;
    }
    // The sealed byte that was in type is replaced by the first plaintext byte, and payload keeps
    // the rest.
    frame.type = static_cast<unsigned char>(plain[0]);
    frame.payload.assign(plain, 1, std::string::npos);
    final = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
    if (final) {
        forget();
    }
    return true;
}

void FrameOpener::forget() {
    guarded.reset();
    running = false;
}
