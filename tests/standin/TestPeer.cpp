#include "tests/standin/TestPeer.h"

#include "standin/link/Sodium.h"
#include "standin/link/Wire.h"
#include "tests/standin/GateRole.h"

bool TestPeer::connectTo(unsigned short port, const char* from) {
    sock.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in local = sockaddr_in();
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from);
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (!sock.valid() || bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    // The socket becomes non-blocking only after connect, so connect itself still waits. Later
    // reads and sends rely on WSAEWOULDBLOCK to pump messages instead of blocking.
    u_long nonBlocking = 1;
    ioctlsocket(sock.get(), FIONBIO, &nonBlocking);
    return true;
}

bool TestPeer::acceptFrom(SOCKET listener, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        timeval wait = {0, 5000};
        // Each round waits up to 5 ms in select and then pumps messages for 5 ms. Winsock ignores
        // select's first argument.
        if (select(0, &ready, nullptr, nullptr, &wait) == 1) {
            sock.reset(accept(listener, nullptr, nullptr));
            u_long nonBlocking = 1;
            ioctlsocket(sock.get(), FIONBIO, &nonBlocking);
            return sock.valid();
        }
        pumpMessages(5);
    }
    return false;
}

namespace {

// These are the fixed byte strings that the IdentityPoint and InvalidPoint twists put where a
// point belongs.
const std::string kIdentityPoint(kCpacePointSize, '\0');
const std::string kNoPoint(kCpacePointSize, '\xff');

} // namespace

bool TestPeer::handshake(const std::string& self, const std::string& callee,
                         const std::string& secret, Twist twist) {
    HelloFacts facts;
    facts.dialer = self;
    facts.acceptor = callee;
    facts.sessionId = randomBytes(kCpaceSessionIdSize);
    // Protocol1 sends only the old hello in clear (two texts followed by the session id) and
    // counts a Challenge as an answer. A Refuse makes the result false, with its text kept in
    // refusal.
    if (twist == Twist::Protocol1) {
        std::string hello;
        putText(hello, self);
        putText(hello, callee);
        sendClear(FrameType::LegacyHello, hello + facts.sessionId);
        Frame refusal;
        return waitFrame(FrameType::Challenge, refusal, 10000, false);
    }
    // Protocol2 and Protocol4 change only the version field. Every other twist claims
    // kLinkProtocol.
    facts.version = twist == Twist::Protocol2 ? 2 : twist == Twist::Protocol4 ? 4 : kLinkProtocol;
    SecretBytes key = deriveLinkKey(secret, self, callee);
    // The keys start from the honest facts; only the copy that is sent carries the point, which
    // the twists below may replace.
    keys.begin(ProofRole::Dialer, key, facts);
    HelloFacts sent = facts;
    sent.dialerPoint = keys.ownPoint();
    if (twist == Twist::SubstitutePoint) {
        HandshakeKeys other;
        other.begin(ProofRole::Dialer, key, facts);
        sent.dialerPoint = other.ownPoint();
    } else if (twist == Twist::IdentityPoint || twist == Twist::InvalidPoint) {
        sent.dialerPoint = twist == Twist::IdentityPoint ? kIdentityPoint : kNoPoint;
    }
    Frame challenge;
    // Any failure in sending, in the Challenge wait, or in agreeing on the received point ends the
    // handshake with false.
    if (!sendClear(FrameType::Hello, helloPayload(sent)) ||
        !waitFrame(FrameType::Challenge, challenge, 10000, false) ||
        !keys.agree(challenge.payload)) {
        return false;
    }
    if (twist == Twist::HelloOnly) {
        return true;
    }
    std::string header;
    // sealer.start fills header, which goes after the confirmation in the Proof. This matches the
    // kConfirmationSize + kStreamHeaderSize length that answerHandshake checks.
    sealer.start(keys.sendKey(), header);
    // A peer with the wrong secret still answers; the stand-in must refuse it.
    ProofRole claimed = twist == Twist::OtherRole ? ProofRole::Acceptor : ProofRole::Dialer;
    sendClear(FrameType::Proof, keys.confirmation(claimed, ReadyStatus::Keep, header) + header);
    Frame ready;
    // body refers to ready.payload. It is read only after waitFrame has filled it, because &&
    // evaluates left to right.
    const std::string& body = ready.payload;
    // Ready carries one status byte, then the confirmation at offsets 1 to kConfirmationSize, then
    // the stream header. The opener starts last, so the frames that follow Ready are opened.
    return waitFrame(FrameType::Ready, ready, 10000, false) &&
           body.size() == 1 + kConfirmationSize + kStreamHeaderSize &&
           body[0] == static_cast<char>(ReadyStatus::Keep) &&
           keys.confirms(ProofRole::Acceptor, ReadyStatus::Keep, body.substr(1 + kConfirmationSize),
                         body.substr(1, kConfirmationSize)) &&
           opener.start(keys.receiveKey(), body.substr(1 + kConfirmationSize));
}

bool TestPeer::answerHandshake(const std::string& self, const std::string& secret,
                               AcceptorTwist twist) {
    Frame hello;
    HelloFacts facts;
    // The Hello must parse and must name self as its acceptor; any other Hello ends the exchange
    // with false.
    if (!waitFrame(FrameType::Hello, hello, 15000, false) ||
        parseHello(hello.payload, facts) != HelloCheck::Ok || facts.acceptor != self) {
        return false;
    }
    SecretBytes key = deriveLinkKey(secret, self, facts.dialer);
    keys.begin(ProofRole::Acceptor, key, facts);
    keys.agree(facts.dialerPoint);
    if (twist == AcceptorTwist::ReadyFirst) {
        // ReadyFirst sends a zero-filled Ready of the right length and then gives up.
        sendClear(FrameType::Ready, std::string(1 + kConfirmationSize + kStreamHeaderSize, '\0'));
        return false;
    }
    std::string point = twist == AcceptorTwist::IdentityPoint  ? kIdentityPoint
                        : twist == AcceptorTwist::InvalidPoint ? kNoPoint
                                                               : keys.ownPoint();
    Frame proof;
    // The Proof must be exactly a confirmation followed by a stream header.
    if (!sendClear(FrameType::Challenge, point) ||
        !waitFrame(FrameType::Proof, proof, 10000, false) ||
        proof.payload.size() != kConfirmationSize + kStreamHeaderSize) {
        return false;
    }
    std::string theirs = proof.payload.substr(0, kConfirmationSize);
    std::string theirHeader = proof.payload.substr(kConfirmationSize);
    // SilentAfterProof sends nothing more, and the connection stays open until the caller closes
    // it.
    if (twist == AcceptorTwist::SilentAfterProof) {
        return false;
    }
    if (twist == AcceptorTwist::RefuseLate) {
        std::string refusal;
        // The version followed by a text is the same layout that waitFrame reads into refusal.
        putU16(refusal, kLinkProtocol);
        putText(refusal, "no");
        sendClear(FrameType::Refuse, refusal);
        return false;
    }
    std::string header;
    // The sealer and opener start before Ready is sent, so every frame after it is sealed both
    // ways.
    sealer.start(keys.sendKey(), header);
    opener.start(keys.receiveKey(), theirHeader);
    std::string ours = twist == AcceptorTwist::OtherRole
                           ? theirs
                           : keys.confirmation(ProofRole::Acceptor, ReadyStatus::Keep, header);
    sendClear(FrameType::Ready,
              std::string(1, static_cast<char>(ReadyStatus::Keep)) + ours + header);
    // Ready has already gone out either way. The result reports only whether the dialer's
    // confirmation checks out.
    return keys.confirms(ProofRole::Dialer, ReadyStatus::Keep, theirHeader, theirs);
}

bool TestPeer::sendRaw(const std::string& bytes) {
    // Bytes are recorded before sending, so sentBytes includes them even when sending fails. The
    // local sent below shadows this member.
    sent += bytes;
    size_t done = 0;
    DWORD start = GetTickCount();
    // Sending gives up after 10 s, pumping messages whenever the socket would block.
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
    // The choice is keyed on the opener. On the dialer side, the Proof goes through sendClear
    // while only the sealer has started.
    return sendRaw(opener.started() ? sealer.seal(type, payload) : encodeFrame(type, payload));
}

bool TestPeer::sendClear(FrameType type, const std::string& payload) {
    return sendRaw(encodeFrame(type, payload));
}

std::string TestPeer::sealFrame(FrameType type, const std::string& payload) {
    return sealer.seal(type, payload);
}

bool TestPeer::readSome(DWORD timeoutMs) {
    char chunk[16384];
    // Each call makes one non-blocking recv. When bytes arrive, the result is the decoder's result
    // for them.
    int got = recv(sock.get(), chunk, sizeof chunk, 0);
    if (got > 0) {
        return decoder.feed(chunk, static_cast<size_t>(got), frames);
    }
    // A zero read or any error other than would-block marks the peer as closed.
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
        // Frames are taken in arrival order from the front of the queue.
        while (!frames.empty()) {
            Frame next = std::move(frames.front());
            frames.erase(frames.begin());
            // Opened as they are taken: the frames behind Ready are sealed.
            bool final = false;
            // A frame that fails to open drops everything still queued.
            if (opener.started() && !opener.open(next, final)) {
                frames.clear();
                return false;
            }
            // Only a Bye that the opener marks as final counts as a goodbye.
            saidGoodbye =
                saidGoodbye || (final && next.type == static_cast<uint8_t>(FrameType::Bye));
            // A Refuse is read only while frames are still in clear. Its text is capped at 1000
            // and kept in refusal.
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
            // Pings are always skipped. Without skipOthers, any other unexpected frame is consumed
            // and ends the wait with false.
            if (next.type != static_cast<uint8_t>(FrameType::Ping) && !skipOthers) {
                return false;
            }
        }
        // The wait fails early only when the connection closed or the decoder failed and no frame
        // is left to examine.
        if (!readSome(5) && frames.empty()) {
            return false;
        }
    }
    return false;
}

bool TestPeer::waitClosed(DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (!peerClosed && GetTickCount() - start < timeoutMs) {
        Frame ignored;
        // Queued frames are dropped after being opened, so only closing or a final Bye leaves a
        // trace.
        waitFrame(FrameType::Bye, ignored, 5); // opens what came, so a goodbye is seen
        frames.clear();
        readSome(5);
    }
    return peerClosed;
}

std::string appsPayload(const std::vector<std::string>& apps) {
    std::string payload;
    // The layout is a 16-bit count followed by one text per app.
    putU16(payload, static_cast<uint16_t>(apps.size()));
    for (const std::string& app : apps) {
        putText(payload, app);
    }
    return payload;
}

std::string openPayload(const std::string& app, uint32_t id) {
    std::string payload;
    putText(payload, app);
    // The layout is the app text followed by the 32-bit id.
    putU32(payload, id);
    return payload;
}

std::string idPayload(uint32_t id) {
    std::string payload;
    putU32(payload, id);
    return payload;
}
