/*
 * Drives one link from connection to close. connected sends a dialer's Hello; received decodes
 * frames and routes each one to the handshake steps until the link is up and to the sealed-frame
 * handler after that; tick enforces timeouts and keep-alives. The handshake runs Hello, Challenge,
 * Proof, Ready, and handshakeStep rejects any frame out of that order. HandshakeKeys yields the
 * per-direction keys that start sealer and opener, and is then forgotten. Every ending goes
 * through end, which reports a spent guess to the owner, sends a final Bye only on an up sealed
 * link, wipes all keys and disconnects.
 */
#include "standin/link/LinkSession.h"

#include "standin/link/ContactBook.h"
#include "standin/link/Handle.h"
#include "standin/link/Sodium.h"
#include "standin/link/LinkOwner.h"
#include "standin/link/LinkTransport.h"
#include "standin/link/Wire.h"

namespace {

// A dial has this long to connect and prove itself.
constexpr DWORD kDialTimeoutMs = 10000;
// An accepted connection has this long to prove itself: a stranger's silent
// connection is let go after it.
constexpr DWORD kAcceptTimeoutMs = 5000;
// An up link pings after 5 s without sending anything and closes after 30 s without receiving
// anything; any incoming bytes reset the silence clock.
constexpr DWORD kPingIntervalMs = 5000;
constexpr DWORD kSilenceTimeoutMs = 30000;
// A peer that stops reading cannot make us hold more than this for it.
constexpr size_t kMaxPendingBytes = 8 * 1024 * 1024;

} // namespace

LinkSession::LinkSession(Role role, const ContactBook& contacts, LinkOwner& owner,
                         LinkTransport& transport)
    : linkRole(role), contacts(contacts), owner(owner), transport(transport),
      startedAt(GetTickCount()) {
    // Both clocks start at creation, so tick measures from here rather than from zero.
    lastReceived = lastSent = startedAt;
    // Until both sides have proved the secret only small frames are taken.
    decoder.setLimit(kMaxHandshakeBody);
}

void LinkSession::expect(const std::string& peer, const std::string& address) {
    peerHandle = peer;
    remoteAddress = address;
}

void LinkSession::connected() {
    if (closed()) {
        return;
    }
    linkState = State::Handshaking;
    if (linkRole == Role::Acceptor) {
        return;
    }
    // linkKeyOf gives null for a handle that is not a contact, and the dial then closes below.
    const SecretBytes* key = contacts.linkKeyOf(peerHandle);
    facts.dialer = contacts.ownHandle();
    facts.acceptor = peerHandle;
    facts.sessionId = randomBytes(kCpaceSessionIdSize);
    if (!key || facts.sessionId.empty() || !keys.begin(ProofRole::Dialer, *key, facts)) {
        close("no random session id or point");
        return;
    }
    // The point exists only after begin, so it is copied into facts afterwards; the Hello carries
    // it to the acceptor.
    facts.dialerPoint = keys.ownPoint();
    sendClear(FrameType::Hello, helloPayload(facts));
}

void LinkSession::received(const char* data, size_t length) {
    if (closed()) {
        return;
    }
    // Any bytes count as life, even part of a frame.
    lastReceived = GetTickCount();
    decoder.append(data, length);
    Frame frame;
    FrameDecoder::Next next = FrameDecoder::Next::NeedMore;
    // closed is checked on every round because a handler may end the link. isUp is checked per
    // frame, so sealed frames that arrive in the same read as Ready go to the sealed handler.
    while (!closed() && (next = decoder.next(frame)) == FrameDecoder::Next::Frame) {
        if (isUp()) {
            handleSealedFrame(frame);
        } else {
            handleHandshakeFrame(frame);
        }
    }
    if (!closed() && next == FrameDecoder::Next::Broken) {
        close(isUp() ? "oversized or malformed frame" : "oversized or malformed handshake frame");
    }
}

void LinkSession::connectionEnded(const std::string& why) {
    // No Bye: the connection is already gone.
    end(why, false);
}

void LinkSession::connectionClosedByPeer() {
    if (isUp()) {
        // An up link that a side ends on purpose ends with a final frame
        // (see handleSealedFrame): without one, it was cut.
        end("cut: the connection ended without the other side's final frame", false);
        return;
    }
    // A stand-in of an older version closes a link whose hello it cannot read.
    end(linkRole == Role::Dialer && !guessSpent
            ? "closed by the other side during the handshake (a stand-in of an older version "
              "does this: both PCs need link protocol " +
                  std::to_string(kLinkProtocol) + ")"
            : "closed by the other side during the handshake",
        false);
}

void LinkSession::tick(DWORD now) {
    if (closed()) {
        return;
    }
    if (!isUp()) {
        DWORD limit = linkRole == Role::Dialer ? kDialTimeoutMs : kAcceptTimeoutMs;
        // DWORD subtraction is unsigned, so the difference stays right when GetTickCount wraps.
        // Connecting and handshaking share one deadline counted from startedAt.
        if (now - startedAt > limit) {
            close(linkState == State::Connecting ? "connect timed out" : "handshake timed out");
        }
        return;
    }
    if (now - lastReceived > kSilenceTimeoutMs) {
        close("the other side went silent");
        return;
    }
    // Every sendFrame updates lastSent, so pings go out only on a link that has sent nothing for
    // the interval.
    if (now - lastSent >= kPingIntervalMs) {
        sendFrame(FrameType::Ping, "");
    }
}

bool LinkSession::sendFrame(FrameType type, const std::string& payload) {
    // An oversized payload is refused without ending the link.
    if (closed() || payload.size() > kMaxFramePayload) {
        return false;
    }
    if (!isUp() || !sealer.started()) {
        close("a frame to send before the link was sealed");
        return false;
    }
    // Example: with 7.9 MiB still unsent, a 200 KiB payload passes the 8 MiB cap and the link
    // closes.
    if (transport.unsentBytes() + payload.size() > kMaxPendingBytes) {
        close("the other side does not read");
        return false;
    }
    lastSent = GetTickCount();
    transport.transmit(sealer.seal(type, payload));
    // false when the link is closed by the time transmit returns.
    return !closed();
}

// Handshake frames only: they are the one thing that crosses in clear.
bool LinkSession::sendClear(FrameType type, const std::string& payload) {
    // Once the link is up, nothing more goes out in clear.
    if (closed() || isUp() || payload.size() > kMaxHandshakeBody - 1) {
        return false;
    }
    lastSent = GetTickCount();
    transport.transmit(encodeFrame(type, payload));
    return !closed();
}

void LinkSession::close(const std::string& why) {
    end(why, true);
}

void LinkSession::abandon(const std::string& why) {
    // A dial that has not spent its guess ends at once. Otherwise only the reason is kept, and
    // onReady ends the link with it.
    if (!guessSpent) {
        end(why, true);
        return;
    }
    abandonReason = why;
}

void LinkSession::end(const std::string& why, bool tellPeer) {
    if (closed()) {
        return;
    }
    // Worked out before the state becomes Closed, since isUp is false from then on.
    bool sayGoodbye = tellPeer && isUp() && sealer.started();
    // The flag is cleared first, so a re-entrant end cannot report the same guess twice.
    if (guessSpent) {
        // A dialer whose confirmation went out and came back unanswered: a
        // hostile acceptor may test one guess with it, so it counts.
        guessSpent = false;
        owner.proofFailed(*this);
    }
    // Closed is set before transmit and disconnect, so any call that comes back into this session
    // returns early.
    linkState = State::Closed;
    closeReason = why;
    if (sayGoodbye) {
        // Best effort: what the connection takes now goes; the peer sees a cut otherwise.
        transport.transmit(sealer.seal(FrameType::Bye, "", true));
    }
    keys.forget();
    sealer.forget();
    opener.forget();
    transport.disconnect();
}

void LinkSession::handleSealedFrame(const Frame& received) {
    Frame frame = received;
    bool final = false;
    // Opened in a copy because received is const and open fills in the frame.
    if (!opener.open(frame, final)) {
        // Nothing of this frame, nor of any after it, reaches the gate.
        close("a sealed frame did not open (altered, cut, replayed, reordered or one before it "
              "missing)");
        return;
    }
    // A final Bye ends the link quietly. A Bye that is not final, or a final frame of another
    // type, ends the link with a Bye of our own (tellPeer is !final).
    if (final || frame.type == static_cast<uint8_t>(FrameType::Bye)) {
        end(final && frame.type == static_cast<uint8_t>(FrameType::Bye)
                ? "closed by the other side"
                : "a final frame that is not a goodbye, or a goodbye that is not final",
            !final);
        return;
    }
    // Types from Ping upward belong to the up link; lower ones are handshake types.
    if (frame.type >= static_cast<uint8_t>(FrameType::Ping)) {
        owner.linkFrame(*this, frame);
    } else {
        close("handshake frame on a linked connection");
    }
}

void LinkSession::handleHandshakeFrame(const Frame& frame) {
    FrameType type = static_cast<FrameType>(frame.type);
    bool expected = false;
    // The dialer takes Challenge or Refuse first, then Ready. The acceptor takes Hello or
    // LegacyHello first, then Proof. From step 2 on, nothing matches.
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
    // Counted before the handler runs, so a step that fails cannot be tried again.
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
    // Only Ready reaches here, since expected admits no other type.
    default:
        onReady(frame);
        break;
    }
}

void LinkSession::onHello(const Frame& frame) {
    HelloCheck check = parseHello(frame.payload, facts);
    if (check == HelloCheck::OtherVersion) {
        // No handle is named: the fields after the version were not read.
        refuseVersion("?", facts.version);
        return;
    }
    // The handle is checked before it appears in any message or lookup.
    if (check != HelloCheck::Ok || !isValidHandle(facts.dialer)) {
        close("malformed hello"); // nothing of it is printed: it may hold any bytes
        return;
    }
    const SecretBytes* key = contacts.linkKeyOf(facts.dialer);
    if (!key) {
        close("unknown user '" + facts.dialer + "'");
        return;
    }
    peerHandle = facts.dialer;
    if (facts.acceptor != contacts.ownHandle()) {
        close(peerHandle + " called someone else");
        return;
    }
    // Asked before any CPace work; an empty answer reserves the handshake for this peer.
    std::string refusal = owner.refuseHandshake(*this, peerHandle);
    if (!refusal.empty()) {
        close(refusal);
        return;
    }
    // The acceptor can agree at once because the Hello already carries the dialer's point.
    if (!keys.begin(ProofRole::Acceptor, *key, facts) || !keys.agree(facts.dialerPoint)) {
        close(peerHandle + " sent an unusable point");
        return;
    }
    sendClear(FrameType::Challenge, keys.ownPoint());
}

// An older stand-in's hello: handles and a nonce, no version. Its handle is
// named in the refusal only when it is a valid one.
void LinkSession::onLegacyHello(const Frame& frame) {
    WireReader reader(frame.payload);
    std::string claimed;
    // A legacy Hello carries no version and is answered as protocol 1.
    refuseVersion(reader.text(claimed, 64) && isValidHandle(claimed) ? claimed : "?", 1);
}

void LinkSession::refuseVersion(const std::string& who, unsigned version) {
    std::string why = "link protocol " + std::to_string(version) +
                      " is not spoken here; this stand-in speaks " + std::to_string(kLinkProtocol) +
                      " only: both PCs need the same version";
    std::string payload;
    putU16(payload, kLinkProtocol);
    putText(payload, why);
    // The Refuse is queued before close disconnects, and the transport sends what it queued as far
    // as it can.
    sendClear(FrameType::Refuse, payload);
    close(who + " speaks link protocol " + std::to_string(version) + "; this stand-in speaks " +
          std::to_string(kLinkProtocol) + " only (both PCs need this version)");
}

void LinkSession::onRefuse(const Frame& frame) {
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

void LinkSession::onChallenge(const Frame& frame) {
    if (frame.payload.size() != kCpacePointSize) {
        close("malformed challenge");
        return;
    }
    if (!keys.agree(frame.payload)) {
        close(peerHandle + " sent an unusable point");
        return;
    }
    std::string header;
    // The sealer starts before the Proof because the confirmation covers its header.
    if (!sealer.start(keys.sendKey(), header)) {
        close("cannot start the sealed stream");
        return;
    }
    std::string confirmation = keys.confirmation(ProofRole::Dialer, ReadyStatus::Keep, header);
    // From here on, any ending without a valid Ready counts as a failed guess (see end).
    guessSpent = true;
    // 32 confirmation bytes followed by a 24-byte header, 56 in all, the size onProof requires.
    sendClear(FrameType::Proof, confirmation + header);
}

void LinkSession::onProof(const Frame& frame) {
    if (frame.payload.size() != kConfirmationSize + kStreamHeaderSize) {
        close("malformed proof");
        return;
    }
    std::string peerHeader = frame.payload.substr(kConfirmationSize);
    if (!keys.confirms(ProofRole::Dialer, ReadyStatus::Keep, peerHeader,
                       frame.payload.substr(0, kConfirmationSize))) {
        // A wrong confirmation is a guess spent and lost.
        owner.proofFailed(*this);
        close(peerHandle + " gave a wrong proof");
        return;
    }
    owner.proofSucceeded(*this);
    std::string ready;
    // On a crossed dial the Ready carries Crossed and a confirmation over an empty header, so the
    // dialer can tell the answer came from the real peer and its guess does not count. No stream
    // starts.
    if (!owner.keepProvedLink(*this)) {
        ready.push_back(static_cast<char>(ReadyStatus::Crossed));
        ready += keys.confirmation(ProofRole::Acceptor, ReadyStatus::Crossed, "");
        sendClear(FrameType::Ready, ready);
        close("crossed with " + peerHandle + "'s own dial");
        return;
    }
    std::string header;
    if (!opener.start(keys.receiveKey(), peerHeader) || !sealer.start(keys.sendKey(), header)) {
        close("cannot start the sealed streams");
        return;
    }
    ready.push_back(static_cast<char>(ReadyStatus::Keep));
    // Ready is 1 status byte, a 32-byte confirmation and a 24-byte header: 57 bytes.
    ready += keys.confirmation(ProofRole::Acceptor, ReadyStatus::Keep, header) + header;
    // The sealer and opener are both started by now, so the handshake keys are no longer needed.
    keys.forget();
    sendClear(FrameType::Ready, ready);
    becomeUp();
}

void LinkSession::onReady(const Frame& frame) {
    const std::string& payload = frame.payload;
    // At least 33 bytes; whatever follows the confirmation is the header.
    if (payload.size() < 1 + kConfirmationSize) {
        close("malformed ready");
        return;
    }
    auto status = static_cast<ReadyStatus>(payload[0]);
    std::string header = payload.substr(1 + kConfirmationSize);
    // Keep needs exactly 24 header bytes (57 in all) and Crossed needs none (33).
    bool wellFormed = (status == ReadyStatus::Keep && header.size() == kStreamHeaderSize) ||
                      (status == ReadyStatus::Crossed && header.empty());
    if (!wellFormed ||
        !keys.confirms(ProofRole::Acceptor, status, header, payload.substr(1, kConfirmationSize))) {
        close(peerHandle + " gave a wrong proof");
        return;
    }
    // Cleared before anything can end the link, so the peer's valid answer never counts as a
    // failed guess.
    guessSpent = false;
    owner.proofSucceeded(*this);
    // An abandoned dial ends only here, after the peer has proved itself.
    if (abandoned() || status == ReadyStatus::Crossed) {
        close(abandoned() ? abandonReason : "crossed with " + peerHandle + "'s own dial");
        return;
    }
    if (!opener.start(keys.receiveKey(), header)) {
        close("cannot start the sealed stream");
        return;
    }
    keys.forget();
    if (!owner.keepProvedLink(*this)) {
        close("already linked to " + peerHandle);
        return;
    }
    becomeUp();
}

void LinkSession::becomeUp() {
    if (closed()) {
        return;
    }
    linkState = State::Up;
    reachedUp = true;
    // The silence clock restarts so that time spent on the handshake does not count against the up
    // link.
    lastReceived = GetTickCount();
    // Full-size frames are taken only once the link is up.
    decoder.setLimit(kMaxFrameBody);
    owner.linkUp(*this);
}
