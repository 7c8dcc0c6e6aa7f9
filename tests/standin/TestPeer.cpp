#include "tests/standin/TestPeer.h"

#include "standin/Hmac.h"
#include "standin/Wire.h"
#include "tests/standin/GateRole.h"

bool TestPeer::connectTo(unsigned short port) {
    sock.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (!sock.valid() ||
        connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    u_long nonBlocking = 1;
    ioctlsocket(sock.get(), FIONBIO, &nonBlocking);
    return true;
}

bool TestPeer::handshake(const std::string& self, const std::string& callee,
                         const std::string& secret, Twist twist) {
    HandshakeFacts facts;
    facts.dialer = self;
    facts.acceptor = callee;
    facts.dialerNonce = randomBytes(kNonceSize);
    EphemeralKey ephemeral;
    ephemeral.make();
    facts.dialerKey = ephemeral.publicKey();
    if (twist == Twist::Protocol1) {
        std::string hello;
        putText(hello, self);
        putText(hello, callee);
        sendFrame(FrameType::LegacyHello, hello + facts.dialerNonce);
        Frame refusal;
        return waitFrame(FrameType::Challenge, refusal, 10000, false);
    }
    if (twist == Twist::Protocol3) {
        facts.version = 3;
    }
    HandshakeFacts sentFacts = facts;
    if (twist == Twist::SubstituteKey) {
        EphemeralKey other;
        other.make();
        sentFacts.dialerKey = other.publicKey();
    }
    Frame challenge;
    if (!sendFrame(FrameType::Hello, helloPayload(sentFacts)) ||
        !waitFrame(FrameType::Challenge, challenge, 10000, false) ||
        challenge.payload.size() != kNonceSize + kPublicKeySize + kProofSize) {
        return false;
    }
    facts.acceptorNonce = challenge.payload.substr(0, kNonceSize);
    facts.acceptorKey = challenge.payload.substr(kNonceSize, kPublicKeySize);
    std::string key = deriveLinkKey(secret, self, callee);
    SessionKeys keys;
    std::string header;
    deriveSessionKeys(key, ProofRole::Dialer, ephemeral, facts, keys);
    sealer.start(keys.send, header);
    // A peer with the wrong secret still answers; the stand-in must refuse it.
    std::string proof = twist == Twist::ReflectProof
                            ? challenge.payload.substr(kNonceSize + kPublicKeySize)
                            : handshakeProof(key, ProofRole::Dialer, facts);
    sendFrame(FrameType::Proof, proof + header);
    Frame ready;
    return waitFrame(FrameType::Ready, ready, 10000, false) &&
           opener.start(keys.receive, ready.payload);
}

bool TestPeer::sendRaw(const std::string& bytes) {
    sent += bytes;
    size_t done = 0;
    DWORD start = GetTickCount();
    while (done < bytes.size() && GetTickCount() - start < 10000) {
        int sent = send(sock.get(), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
        } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
            pumpMessages(5);
        } else {
            return false;
        }
    }
    return done == bytes.size();
}

bool TestPeer::sendFrame(FrameType type, const std::string& payload) {
    return sendRaw(opener.started() ? sealer.seal(type, payload) : encodeFrame(type, payload));
}

std::string TestPeer::sealFrame(FrameType type, const std::string& payload) {
    return sealer.seal(type, payload);
}

bool TestPeer::readSome(DWORD timeoutMs) {
    char chunk[16384];
    int got = recv(sock.get(), chunk, sizeof chunk, 0);
    if (got > 0) {
        return decoder.feed(chunk, static_cast<size_t>(got), frames);
    }
    if (got == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
        peerClosed = true;
        return false;
    }
    pumpMessages(timeoutMs);
    return true;
}

bool TestPeer::waitFrame(FrameType type, Frame& frame, DWORD timeoutMs, bool skipOthers) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        while (!frames.empty()) {
            Frame next = std::move(frames.front());
            frames.erase(frames.begin());
            // Opened as they are taken: the frames behind Ready are sealed.
            if (opener.started() && !opener.open(next)) {
                frames.clear();
                return false;
            }
            if (next.type == static_cast<uint8_t>(FrameType::Refuse) && !opener.started()) {
                WireReader reader(next.payload);
                uint16_t version = 0;
                reader.u16(version);
                reader.text(refusal, 1000);
            }
            if (next.type == static_cast<uint8_t>(type)) {
                frame = std::move(next);
                return true;
            }
            if (next.type != static_cast<uint8_t>(FrameType::Ping) && !skipOthers) {
                return false;
            }
        }
        if (!readSome(5) && frames.empty()) {
            return false;
        }
    }
    return false;
}

bool TestPeer::waitClosed(DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (!peerClosed && GetTickCount() - start < timeoutMs) {
        frames.clear();
        readSome(5);
    }
    return peerClosed;
}

std::string appsPayload(const std::vector<std::string>& apps) {
    std::string payload;
    putU16(payload, static_cast<uint16_t>(apps.size()));
    for (const std::string& app : apps) {
        putText(payload, app);
    }
    return payload;
}

std::string openPayload(const std::string& app, uint32_t id) {
    std::string payload;
    putText(payload, app);
    putU32(payload, id);
    return payload;
}

std::string idPayload(uint32_t id) {
    std::string payload;
    putU32(payload, id);
    return payload;
}
