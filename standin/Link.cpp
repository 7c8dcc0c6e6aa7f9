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
constexpr DWORD kSilenceTimeoutMs = 30000;
// A peer that stops reading cannot make us hold more than this for it.
constexpr size_t kMaxPendingBytes = 8 * 1024 * 1024;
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

Link::~Link() {
    if (sock != INVALID_SOCKET) {
        closesocket(sock);
    }
}

bool Link::watch(HWND window, UINT message) {
    return WSAAsyncSelect(sock, window, message, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) == 0;
}

bool Link::dial(const ContactEntry& target, HWND window, UINT message) {
    peerHandle = target.handle;
    sockaddr_in address;
    if (!resolve(target.host, target.port, address)) {
        close("cannot resolve " + target.host);
        return false;
    }
    sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET || !watch(window, message)) {
        close("cannot make a socket");
        return false;
    }
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
        close("connect failed");
        return false;
    }
    return true;
}

bool Link::accept(SOCKET accepted, HWND window, UINT message) {
    sock = accepted;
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
    pump();
    if (event == FD_CLOSE && !closed()) {
        close("closed by the other side");
    }
}

void Link::startHandshake() {
    linkState = State::Handshaking;
    facts.dialer = config.handle;
    facts.acceptor = peerHandle;
    facts.dialerNonce = randomBytes(kNonceSize);
    if (facts.dialerNonce.empty()) {
        close("no random nonce");
        return;
    }
    std::string payload;
    putText(payload, facts.dialer);
    putText(payload, facts.acceptor);
    payload += facts.dialerNonce;
    sendFrame(FrameType::Hello, payload);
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
        int got = recv(sock, chunk, sizeof chunk, 0);
        if (got == 0) {
            close("closed by the other side");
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
        int chunk = static_cast<int>(std::min<size_t>(pendingBytes(), 64 * 1024));
        int sent = send(sock, outBuffer.data() + outOffset, chunk, 0);
        if (sent <= 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                close("send failed (" + std::to_string(WSAGetLastError()) + ")");
            }
            break;
        }
        outOffset += static_cast<size_t>(sent);
    }
    if (outOffset > 0 && outOffset * 2 >= outBuffer.size()) {
        outBuffer.erase(0, outOffset);
        outOffset = 0;
    }
    if (wasCongested && !congested() && isUp()) {
        wasCongested = false;
        owner.linkDrained(*this);
    }
}

bool Link::sendFrame(FrameType type, const std::string& payload) {
    if (closed() || payload.size() > kMaxFramePayload) {
        return false;
    }
    if (pendingBytes() + payload.size() > kMaxPendingBytes) {
        close("the other side does not read");
        return false;
    }
    outBuffer += encodeFrame(type, payload);
    lastSent = GetTickCount();
    if (linkState != State::Connecting) {
        flush();
    }
    wasCongested = wasCongested || congested();
    return !closed();
}

void Link::close(const std::string& why) {
    if (closed()) {
        return;
    }
    linkState = State::Closed;
    closeReason = why;
    if (sock != INVALID_SOCKET) {
        closesocket(sock);
        sock = INVALID_SOCKET;
    }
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

void Link::handleFrame(const Frame& frame) {
    if (isUp()) {
        if (frame.type >= static_cast<uint8_t>(FrameType::Ping)) {
            owner.linkFrame(*this, frame);
        } else {
            close("handshake frame on a linked connection");
        }
        return;
    }
    static const FrameType expected[2][2] = {{FrameType::Challenge, FrameType::Ready},
                                             {FrameType::Hello, FrameType::Proof}};
    int side = linkRole == Role::Dialer ? 0 : 1;
    if (handshakeStep > 1 || frame.type != static_cast<uint8_t>(expected[side][handshakeStep])) {
        close("unexpected frame " + std::to_string(frame.type) + " in the handshake");
        return;
    }
    ++handshakeStep;
    switch (static_cast<FrameType>(frame.type)) {
    case FrameType::Hello: onHello(frame); break;
    case FrameType::Challenge: onChallenge(frame); break;
    case FrameType::Proof: onProof(frame); break;
    default: onReady(frame); break;
    }
}

void Link::onHello(const Frame& frame) {
    WireReader reader(frame.payload);
    std::string claimed;
    std::string called;
    if (!reader.text(claimed, 64) || !reader.text(called, 64) || !reader.bytes(facts.dialerNonce, kNonceSize) ||
        !reader.atEnd() || !isValidHandle(claimed)) {
        close("malformed hello"); // nothing of it is printed: it may hold any bytes
        return;
    }
    if (!config.findContact(claimed)) {
        close("unknown user '" + claimed + "'");
        return;
    }
    peerHandle = facts.dialer = claimed;
    if (called != config.handle) {
        close(peerHandle + " called someone else");
        return;
    }
    if (!owner.admitPeer(*this, peerHandle)) {
        close("already linked to " + peerHandle);
        return;
    }
    facts.acceptorNonce = randomBytes(kNonceSize);
    std::string proof = handshakeProof(contact()->secret, ProofRole::Acceptor, facts);
    if (facts.acceptorNonce.empty() || proof.empty()) {
        close("cannot compute a proof");
        return;
    }
    sendFrame(FrameType::Challenge, facts.acceptorNonce + proof);
}

void Link::onChallenge(const Frame& frame) {
    if (frame.payload.size() != kNonceSize + kDigestSize) {
        close("malformed challenge");
        return;
    }
    facts.acceptorNonce = frame.payload.substr(0, kNonceSize);
    std::string secret = contact()->secret;
    if (!sameDigest(frame.payload.substr(kNonceSize), handshakeProof(secret, ProofRole::Acceptor, facts))) {
        close(peerHandle + " gave a wrong proof");
        return;
    }
    std::string proof = handshakeProof(secret, ProofRole::Dialer, facts);
    if (proof.empty()) {
        close("cannot compute a proof");
        return;
    }
    sendFrame(FrameType::Proof, proof);
}

void Link::onProof(const Frame& frame) {
    if (!sameDigest(frame.payload, handshakeProof(contact()->secret, ProofRole::Dialer, facts))) {
        close(peerHandle + " gave a wrong proof");
        return;
    }
    if (!owner.admitPeer(*this, peerHandle)) {
        close("already linked to " + peerHandle);
        return;
    }
    sendFrame(FrameType::Ready, "");
    becomeUp();
}

void Link::onReady(const Frame& frame) {
    if (!frame.payload.empty()) {
        close("malformed ready");
        return;
    }
    becomeUp();
}

void Link::becomeUp() {
    if (closed()) {
        return;
    }
    linkState = State::Up;
    reachedUp = true;
    lastReceived = GetTickCount();
    owner.linkUp(*this);
}
