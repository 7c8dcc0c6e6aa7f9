#include "standin/Link.h"

#include <ws2tcpip.h>

#include <algorithm>

#include "common/diag.h"
#include "standin/Handle.h"
#include "standin/Hmac.h"
#include "standin/LinkOwner.h"
#include "standin/StandInConfig.h"
#include "standin/Wire.h"

namespace {

constexpr DWORD kHandshakeTimeoutMs = 10000;
constexpr DWORD kPingIntervalMs = 5000;
// Silence counts only once the link is Up, and only while reads are not paused.
constexpr DWORD kSilenceTimeoutMs = 30000;
// A peer that stops reading cannot make us hold more than this for it.
constexpr size_t kMaxPendingBytes = 8 * 1024 * 1024;
// Caps recv calls per pump at 16, up to 256 KiB, so one busy link cannot hold the window thread;
// bytes left waiting are read on a later report.
constexpr int kReadsPerPump = 16;

bool resolve(const std::string& host, unsigned short port, sockaddr_in& address) {
    address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    addrinfo hints = addrinfo();
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        return false;
    }
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

} // namespace

Link::Link(Role role, const StandInConfig& config, LinkOwner& owner)
    : linkRole(role), config(config), owner(owner), startedAt(GetTickCount()) {
    lastReceived = lastSent = startedAt;
}

Link::~Link() = default;

bool Link::watch(HWND window, UINT message) {
    return WSAAsyncSelect(sock.get(), window, message,
                          FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) == 0;
}

// The state stays Connecting until FD_CONNECT arrives. peerHandle is set first so close reasons
// and the owner can name the contact even if resolution fails.
bool Link::dial(const ContactEntry& target, HWND window, UINT message) {
    peerHandle = target.handle;
    sockaddr_in address;
    if (!resolve(target.host, target.port, address)) {
        close("cannot resolve " + target.host);
        return false;
    }
    sock.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!sock.valid() || !watch(window, message)) {
        close("cannot make a socket");
        return false;
    }
    // A non-blocking connect normally fails with WSAEWOULDBLOCK and completes later through
    // FD_CONNECT; any other error ends the dial.
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
        close("connect failed");
        return false;
    }
    return true;
}

bool Link::accept(SOCKET accepted, HWND window, UINT message) {
    sock.reset(accepted);
    if (!watch(window, message)) {
        close("cannot watch the socket");
        return false;
    }
    linkState = State::Handshaking;
    facts.acceptor = config.handle;
    return true;
}

void Link::onSocketEvent(long event, int error) {
    if (closed()) {
        return;
    }
    if (event == FD_CONNECT) {
        if (error != 0) {
            close("connect failed (" + std::to_string(error) + ")");
            return;
        }
        startHandshake();
    }
    // Pumping before handling FD_CLOSE reads whatever the peer sent before closing, so its last
    // frames are still handled.
    pump();
    if (event == FD_CLOSE && !closed()) {
        closedByPeer();
    }
}

void Link::closedByPeer() {
    // A stand-in of an older version closes a link whose hello it cannot read.
    close(linkState == State::Handshaking && linkRole == Role::Dialer
              ? "closed by the other side during the handshake (a stand-in of an older version "
                "does this: both PCs need link protocol " +
                    std::to_string(kLinkProtocol) + ")"
              : "closed by the other side");
}

// The state becomes Handshaking first, so sendFrame flushes the Hello at once instead of leaving
// it queued as it does while Connecting.
void Link::startHandshake() {
    linkState = State::Handshaking;
    facts.dialer = config.handle;
    facts.acceptor = peerHandle;
    facts.dialerNonce = randomBytes(kNonceSize);
    if (facts.dialerNonce.empty() || !ephemeral.make()) {
        close("no random nonce or key");
        return;
    }
    facts.dialerKey = ephemeral.publicKey();
    sendFrame(FrameType::Hello, helloPayload(facts));
}

void Link::pump() {
    if (!closed() && !readPaused && linkState != State::Connecting) {
        readAvailable();
    }
    if (!closed()) {
        flush();
    }
}

void Link::readAvailable() {
    char chunk[16384];
    for (int i = 0; i < kReadsPerPump && !closed() && !readPaused; ++i) {
        int got = recv(sock.get(), chunk, sizeof chunk, 0);
        if (got == 0) {
            closedByPeer();
            return;
        }
        if (got < 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                close("receive failed (" + std::to_string(WSAGetLastError()) + ")");
            }
            return;
        }
        lastReceived = GetTickCount();
        std::vector<Frame> frames;
        if (!decoder.feed(chunk, static_cast<size_t>(got), frames)) {
            close("oversized or malformed frame");
            return;
        }
        for (size_t f = 0; f < frames.size() && !closed(); ++f) {
            handleFrame(frames[f]);
        }
    }
}

void Link::flush() {
    while (pendingBytes() > 0) {
        // Each send offers at most 64 KiB. A would-block stops the loop, and the rest goes out on
        // a later pump.
        int chunk = static_cast<int>(std::min<size_t>(pendingBytes(), 64 * 1024));
        int sent = send(sock.get(), outBuffer.data() + outOffset, chunk, 0);
        if (sent <= 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                close("send failed (" + std::to_string(WSAGetLastError()) + ")");
            }
            break;
        }
        outOffset += static_cast<size_t>(sent);
    }
    // The sent prefix is erased only once it is at least half the buffer. With 100 KiB queued and
    // 60 KiB sent it goes; with 40 KiB sent it stays. This way the remaining bytes are not moved
    // after every send.
    if (outOffset > 0 && outOffset * 2 >= outBuffer.size()) {
        outBuffer.erase(0, outOffset);
        outOffset = 0;
    }
    // wasCongested is set by sendFrame when more than 256 KiB were pending. The owner hears once,
    // after the queue falls back to that or below, and only on an Up link.
    if (wasCongested && !congested() && isUp()) {
        wasCongested = false;
        owner.linkDrained(*this);
    }
}

bool Link::sendFrame(FrameType type, const std::string& payload) {
    if (closed() || payload.size() > kMaxFramePayload) {
        return false;
    }
    // A queue that would pass 8 MiB ends the link instead of growing. For example, 8 MiB minus 10
    // bytes pending plus a 20-byte payload closes it.
    if (pendingBytes() + payload.size() > kMaxPendingBytes) {
        close("the other side does not read");
        return false;
    }
    // Sealing begins only when the link is Up. Proof and Ready are sent after the sealer starts
    // but before becomeUp, so they go out as plain frames.
    outBuffer +=
        sealer.started() && isUp() ? sealer.seal(type, payload) : encodeFrame(type, payload);
    lastSent = GetTickCount();
    if (linkState != State::Connecting) {
        flush();
    }
    wasCongested = wasCongested || congested();
    return !closed();
}

// A second close keeps the first reason. The owner is not told here; it finds the link closed and
// reaps it.
void Link::close(const std::string& why) {
    if (closed()) {
        return;
    }
    linkState = State::Closed;
    closeReason = why;
    forgetKeys();
    sock.reset();
}

void Link::setReadPaused(bool paused) {
    if (readPaused && !paused) {
        lastReceived = GetTickCount(); // silence while we chose not to read is not the peer's
    }
    readPaused = paused;
}

void Link::tick(DWORD now) {
    if (closed()) {
        return;
    }
    if (!isUp()) {
        // Unsigned subtraction keeps working across the GetTickCount wrap. Started at 0xFFFFF000
        // with now at 0x00001000, the difference is 0x2000, which is 8192 ms.
        if (now - startedAt > kHandshakeTimeoutMs) {
            close(linkState == State::Connecting ? "connect timed out" : "handshake timed out");
        }
        return;
    }
    if (!readPaused && now - lastReceived > kSilenceTimeoutMs) {
        close("the other side went silent");
        return;
    }
    if (now - lastSent >= kPingIntervalMs) {
        sendFrame(FrameType::Ping, "");
    }
}

const ContactEntry* Link::contact() const {
    return config.findContact(peerHandle);
}

const std::string& Link::linkKey() const {
    return contact()->key;
}

void Link::forgetKeys() {
    ephemeral.forget();
    keys.forget();
    sealer.forget();
    opener.forget();
}

void Link::handleFrame(const Frame& received) {
    if (isUp()) {
        // Copied because open takes a non-const frame. A failure closes the link, so nothing after
        // it is read.
        Frame frame = received;
        if (!opener.open(frame)) {
            // Nothing of this frame, nor of any after it, reaches the gate.
            close("a sealed frame did not open (altered, cut, replayed, reordered or one before it "
                  "missing)");
            return;
        }
        // Types from Ping upward go to the owner; any lower type ends the link.
        if (frame.type >= static_cast<uint8_t>(FrameType::Ping)) {
            owner.linkFrame(*this, frame);
        } else {
            close("handshake frame on a linked connection");
        }
        return;
    }
    const Frame& frame = received;
    FrameType type = static_cast<FrameType>(frame.type);
    bool expected = false;
    // Each role accepts only one step's frames. The dialer takes Challenge or Refuse first and
    // then Ready; the acceptor takes a Hello of either kind and then Proof. A third frame before
    // Up, or any other type, ends the link.
    if (linkRole == Role::Dialer) {
        expected = handshakeStep == 0 ? type == FrameType::Challenge || type == FrameType::Refuse
                                      : handshakeStep == 1 && type == FrameType::Ready;
    } else {
        expected = handshakeStep == 0 ? type == FrameType::Hello || type == FrameType::LegacyHello
                                      : handshakeStep == 1 && type == FrameType::Proof;
    }
    if (!expected) {
        close("unexpected frame " + std::to_string(frame.type) + " in the handshake");
        return;
    }
    ++handshakeStep;
    switch (type) {
    case FrameType::Hello:
        onHello(frame);
        break;
    case FrameType::LegacyHello:
        onLegacyHello(frame);
        break;
    case FrameType::Refuse:
        onRefuse(frame);
        break;
    case FrameType::Challenge:
        onChallenge(frame);
        break;
    case FrameType::Proof:
        onProof(frame);
        break;
    default:
        onReady(frame);
        break;
    }
}

void Link::onHello(const Frame& frame) {
    HelloCheck check = parseHello(frame.payload, facts);
    if (check == HelloCheck::OtherVersion) {
        // The dialer's handle is not read from a hello of another version, so the refusal names it
        // as ?.
        refuseVersion("?", facts.version);
        return;
    }
    if (check != HelloCheck::Ok || !isValidHandle(facts.dialer)) {
        close("malformed hello"); // nothing of it is printed: it may hold any bytes
        return;
    }
    if (!config.findContact(facts.dialer)) {
        close("unknown user '" + facts.dialer + "'");
        return;
    }
    peerHandle = facts.dialer;
    if (facts.acceptor != config.handle) {
        close(peerHandle + " called someone else");
        return;
    }
    // Admission is asked before any random bytes or key exchange are spent on this peer.
    if (!owner.admitPeer(*this, peerHandle)) {
        close("already linked to " + peerHandle);
        return;
    }
    facts.acceptorNonce = randomBytes(kNonceSize);
    if (facts.acceptorNonce.empty() || !ephemeral.make()) {
        close("no random nonce or key");
        return;
    }
    facts.acceptorKey = ephemeral.publicKey();
    if (!deriveSessionKeys(linkKey(), ProofRole::Acceptor, ephemeral, facts, keys)) {
        close(peerHandle + " sent an unusable key");
        return;
    }
    ephemeral.forget();
    std::string proof = handshakeProof(linkKey(), ProofRole::Acceptor, facts);
    if (proof.empty()) {
        close("cannot compute a proof");
        return;
    }
    // Challenge is nonce, key and proof, 32 bytes each and 96 in all, as onChallenge reads it.
    sendFrame(FrameType::Challenge, facts.acceptorNonce + facts.acceptorKey + proof);
}

// An older stand-in's hello: handles and a nonce, no version. Its handle is
// named in the refusal only when it is a valid one.
void Link::onLegacyHello(const Frame& frame) {
    WireReader reader(frame.payload);
    std::string claimed;
    refuseVersion(reader.text(claimed, 64) && isValidHandle(claimed) ? claimed : "?", 1);
}

void Link::refuseVersion(const std::string& who, unsigned version) {
    std::string why = "link protocol " + std::to_string(version) +
                      " is not spoken here; this stand-in speaks " + std::to_string(kLinkProtocol) +
                      " only: both PCs need the same version";
    std::string payload;
    putU16(payload, kLinkProtocol);
    putText(payload, why);
    sendFrame(FrameType::Refuse, payload);
    close(who + " speaks link protocol " + std::to_string(version) + "; this stand-in speaks " +
          std::to_string(kLinkProtocol) + " only (both PCs need this version)");
}

void Link::onRefuse(const Frame& frame) {
    WireReader reader(frame.payload);
    uint16_t theirs = 0;
    std::string why;
    if (!reader.u16(theirs) || !reader.text(why, 400)) {
        close(peerHandle + " refused the link");
        return;
    }
    // Its text is not printed: only the version, a number.
    close(peerHandle + " refused the link: it speaks link protocol " + std::to_string(theirs) +
          ", this stand-in " + std::to_string(kLinkProtocol) + " (both PCs need the same version)");
}

void Link::onChallenge(const Frame& frame) {
    if (frame.payload.size() != kNonceSize + kPublicKeySize + kProofSize) {
        close("malformed challenge");
        return;
    }
    // Nonce and key go into facts before the proof check, since the acceptor's proof covers the
    // whole transcript including them.
    facts.acceptorNonce = frame.payload.substr(0, kNonceSize);
    facts.acceptorKey = frame.payload.substr(kNonceSize, kPublicKeySize);
    if (!sameDigest(frame.payload.substr(kNonceSize + kPublicKeySize),
                    handshakeProof(linkKey(), ProofRole::Acceptor, facts))) {
        close(peerHandle + " gave a wrong proof");
        return;
    }
    if (!deriveSessionKeys(linkKey(), ProofRole::Dialer, ephemeral, facts, keys)) {
        close(peerHandle + " sent an unusable key");
        return;
    }
    ephemeral.forget();
    std::string proof = handshakeProof(linkKey(), ProofRole::Dialer, facts);
    std::string header;
    // The dialer's sealed stream starts now. Proof carries the 32-byte proof then the 24-byte
    // header, 56 bytes in all.
    if (proof.empty() || !sealer.start(keys.send, header)) {
        close("cannot compute a proof");
        return;
    }
    sendFrame(FrameType::Proof, proof + header);
}

void Link::onProof(const Frame& frame) {
    // The proof is checked before admission, so the owner is asked a second time only after the
    // dialer has proved the link key.
    if (frame.payload.size() != kProofSize + kStreamHeaderSize ||
        !sameDigest(frame.payload.substr(0, kProofSize),
                    handshakeProof(linkKey(), ProofRole::Dialer, facts))) {
        close(peerHandle + " gave a wrong proof");
        return;
    }
    if (!owner.admitPeer(*this, peerHandle)) {
        close("already linked to " + peerHandle);
        return;
    }
    std::string header;
    // The opener takes the dialer's header and the sealer makes ours for Ready. Keys are wiped
    // only after both streams hold them.
    if (!opener.start(keys.receive, frame.payload.substr(kProofSize)) ||
        !sealer.start(keys.send, header)) {
        close("cannot start the sealed streams");
        return;
    }
    keys.forget();
    sendFrame(FrameType::Ready, header);
    becomeUp();
}

void Link::onReady(const Frame& frame) {
    if (frame.payload.size() != kStreamHeaderSize || !opener.start(keys.receive, frame.payload)) {
        close("malformed ready");
        return;
    }
    keys.forget();
    becomeUp();
}

void Link::becomeUp() {
    // sendFrame in onProof may already have closed the link, and a closed link must not become Up.
    if (closed()) {
        return;
    }
    linkState = State::Up;
    reachedUp = true;
    // The silence clock restarts at Up, so the handshake's time does not count against the peer.
    lastReceived = GetTickCount();
    owner.linkUp(*this);
}
