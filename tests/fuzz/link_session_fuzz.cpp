/*
 * Drives one LinkSession per run against a scripted peer that plays bob's half of the handshake,
 * then checks the invariants the header lists. FakeConnection cuts everything the session
 * transmits into frames that the peer reads with take. FakeOwner records proof failures, link-ups
 * and the frames handed on. run picks the session's role, whether the peer has the wrong key and
 * whether tampering is allowed, then passes each peer frame through deliver, which may mutate it,
 * put a stray frame before it and split it into random pieces. At the end the owner's records are
 * compared with what the peer actually sealed.
 */
#include "tests/fuzz/link_session_fuzz.h"

#include <vector>

#include "standin/link/FrameDecoder.h"
#include "standin/link/Handshake.h"
#include "standin/link/Sodium.h"
#include "standin/link/LinkOwner.h"
#include "standin/link/LinkSession.h"
#include "standin/link/LinkTransport.h"
#include "standin/link/Seal.h"
#include "standin/config/StandInConfig.h"
#include "standin/link/Wire.h"

namespace {

// The connection: what the session writes is cut into frames for the peer.
class FakeConnection : public LinkTransport {
  public:
    // Bytes written after disconnect are dropped, so take never yields a frame the session wrote
    // after it hung up.
    void transmit(const std::string& bytes) override {
        if (!ended) {
            decoder.feed(bytes.data(), bytes.size(), frames);
        }
    }
    // Nothing is ever pending, because each transmit is decoded at once.
    size_t unsentBytes() const override { return 0; }
    void disconnect() override { ended = true; }

    // The next frame the session sent, if any.
    bool take(Frame& frame) {
        if (frames.empty()) {
            return false;
        }
        // Frames come out in the order the decoder produced them.
        frame = frames.front();
        frames.erase(frames.begin());
        return true;
    }

    bool ended = false;

  private:
    FrameDecoder decoder;
    std::vector<Frame> frames;
};

class FakeOwner : public LinkOwner {
  public:
    std::string refuseHandshake(LinkSession&, const std::string&) override { return ""; }
    // Every proved link is kept, so the test never asks a session to drop one.
    bool keepProvedLink(LinkSession&) override { return true; }
    void proofSucceeded(LinkSession&) override {}
    // Counted per run; run fails if this goes above one.
    void proofFailed(LinkSession&) override { ++failures; }
    void linkUp(LinkSession&) override { ++ups; }
    // Each handed-on frame is copied so that run can compare payloads and order with what the peer
    // sealed.
    void linkFrame(LinkSession&, const Frame& frame) override { passed.push_back(frame); }
    void linkDrained(LinkSession&) override {}

    int failures = 0;
    int ups = 0;
    std::vector<Frame> passed;
};

std::string wireOf(const Frame& frame) {
    // Used to build stray frames, whose type byte is any value below 18 cast into FrameType.
    return encodeFrame(static_cast<FrameType>(frame.type), frame.payload);
}

} // namespace

// The session's side is "zoe" with one contact "bob"; the peer plays bob, with
// bob's secret or, now and then, a wrong one. The keys are stretched once.
struct LinkSessionFuzz::Setup {
    StandInConfig config;
    SecretBytes rightKey;
    SecretBytes wrongKey;

    Setup() {
        config.handle = "zoe";
        ContactEntry bob;
        bob.handle = "bob";
        bob.host = "127.0.0.1";
        bob.port = 1;
        // bob's contact key and rightKey come from the same secret and handles, so only wrongKey
        // differs from what the session expects.
        bob.key = deriveLinkKey("bobsecret", "zoe", "bob");
        rightKey = deriveLinkKey("bobsecret", "zoe", "bob");
        wrongKey = deriveLinkKey("guess", "zoe", "bob");
        config.contacts.push_back(std::move(bob));
    }
};

LinkSessionFuzz::LinkSessionFuzz(std::function<size_t(size_t)> below,
                                 std::function<std::string(const std::string&)> mutate)
    : setup(new Setup), below(std::move(below)), mutate(std::move(mutate)) {}

LinkSessionFuzz::~LinkSessionFuzz() {
    delete setup;
}

bool LinkSessionFuzz::run(std::string& why) {
    ++counts.runs;
    // below(2) == 0 makes the session dial, and below(8) == 0 gives the peer the wrong key.
    const bool sessionDials = below(2) == 0;
    const bool wrongSecret = below(8) == 0;
    const bool tamper = below(4) != 0; // a quarter of the runs stay honest
    FakeConnection connection;
    FakeOwner owner;
    LinkSession session(sessionDials ? LinkSession::Role::Dialer : LinkSession::Role::Acceptor,
                        setup->config, owner, connection);
    session.expect(sessionDials ? "bob" : "", "127.0.0.1");
    HandshakeKeys peer;
    FrameSealer peerOut;
    FrameOpener peerIn;
    bool proofsIntact = !wrongSecret; // every proving frame arrived as the honest peer made it
    // A wrong secret counts as a change, so the final check that an untouched run links does not
    // apply to it.
    bool anyChange = wrongSecret;

    // Feeds the session one frame, maybe changed, maybe in pieces, maybe
    // preceded by a stray frame; proving says whether a change voids the proof.
    auto deliver = [&](const std::string& wire, bool proving) {
        std::string sent = wire;
        // Only tampering runs change bytes: a frame is mutated when below(4) is 0 and gets a stray
        // frame put before it when below(16) is 0.
        if (tamper && below(4) == 0) {
            sent = mutate(wire);
        }
        if (tamper && below(16) == 0) {
            Frame stray;
            stray.type = static_cast<uint8_t>(below(18));
            stray.payload = mutate(std::string(below(80), 'x'));
            sent = wireOf(stray) + sent;
        }
        if (sent != wire) {
            anyChange = true;
            // Bytes after an intact frame are another frame's business.
            bool frameIntact = sent.compare(0, wire.size(), wire) == 0;
            // Only a change to a proving frame's own bytes voids the proof. For example, a stray
            // prefix shifts the frame, so the compare fails and that proving frame counts as
            // changed.
            proofsIntact = proofsIntact && (!proving || frameIntact);
        }
        // Pieces run from 1 byte to sent.size() bytes. For 10 bytes, with below returning 3 and
        // then 9, the pieces are 4 and 6, because min clamps the second. Once the session closes,
        // the rest of the bytes are dropped.
        for (size_t at = 0; at < sent.size() && !session.closed();) {
            size_t piece = std::min(sent.size() - at, 1 + below(sent.size()));
            session.received(sent.data() + at, piece);
            at += piece;
        }
    };

    const SecretBytes& key = wrongSecret ? setup->wrongKey : setup->rightKey;
    Frame frame;
    if (sessionDials) {
        // The session speaks first, so its hello is queued before the peer can begin. A bad hello
        // here is an invariant break, because nothing has been delivered or tampered yet.
        session.connected();
        HelloFacts facts;
        if (!connection.take(frame) || parseHello(frame.payload, facts) != HelloCheck::Ok ||
            !peer.begin(ProofRole::Acceptor, key, facts) || !peer.agree(facts.dialerPoint)) {
            why = "the dialer's hello did not start a handshake";
            return false;
        }
        deliver(encodeFrame(FrameType::Challenge, peer.ownPoint()), true);
        // A proof is used only at its exact size: a confirmation followed by the session's stream
        // header, which starts the peer's opener.
        if (connection.take(frame) && frame.type == static_cast<uint8_t>(FrameType::Proof) &&
            frame.payload.size() == kConfirmationSize + kStreamHeaderSize) {
            std::string header;
            peerOut.start(peer.sendKey(), header);
            peerIn.start(peer.receiveKey(), frame.payload.substr(kConfirmationSize));
            std::string ready(1, static_cast<char>(ReadyStatus::Keep));
            // Ready is one status byte, then the acceptor's confirmation bound to the peer's own
            // stream header, then that header.
            ready += peer.confirmation(ProofRole::Acceptor, ReadyStatus::Keep, header) + header;
            deliver(encodeFrame(FrameType::Ready, ready), true);
        }
    } else {
        // Here the peer dials, with a fresh session id and its own point in the hello. It proves
        // only if the session answers with a Challenge that it agrees with.
        session.connected();
        HelloFacts facts;
        facts.dialer = "bob";
        facts.acceptor = "zoe";
        facts.sessionId = randomBytes(kCpaceSessionIdSize);
        peer.begin(ProofRole::Dialer, key, facts);
        facts.dialerPoint = peer.ownPoint();
        deliver(encodeFrame(FrameType::Hello, helloPayload(facts)), true);
        if (connection.take(frame) && frame.type == static_cast<uint8_t>(FrameType::Challenge) &&
            peer.agree(frame.payload)) {
            std::string header;
            peerOut.start(peer.sendKey(), header);
            deliver(encodeFrame(FrameType::Proof,
                                peer.confirmation(ProofRole::Dialer, ReadyStatus::Keep, header) +
                                    header),
                    true);
        }
    }

    // Sealed frames after the handshake, sent whether or not the link is up.
    std::vector<std::string> sealedPayloads;
    // peerOut has a stream only once the session's Challenge or Proof reached the peer. The loop
    // then seals up to 3 Data frames, each up to 39 copies of one letter.
    if (peerOut.started()) {
        for (size_t n = below(4); n > 0; --n) {
            sealedPayloads.push_back(std::string(below(40), static_cast<char>('a' + n)));
            deliver(peerOut.seal(FrameType::Data, sealedPayloads.back()), false);
        }
    }

    counts.linked += session.isUp() || session.wasUp() ? 1 : 0;
    counts.framesPassed += owner.passed.size();
    counts.proofFailures += owner.failures > 0 ? 1 : 0;
    // Closing before the checks makes wasUp, failures and passed final.
    session.close("end of input");
    if (owner.failures > 1) {
        why = "a failed proof was counted twice";
        return false;
    }
    if (session.wasUp() && !proofsIntact) {
        why = "the link came up though a proving frame was changed or the secret was wrong";
        return false;
    }
    // With no change at all, the session must have come up and handed on every sealed payload.
    if (!anyChange && (!session.wasUp() || owner.passed.size() != sealedPayloads.size())) {
        why = "an untouched handshake did not link or lost a frame";
        return false;
    }
    // Each passed frame must be Data and match the sealed payload at the same index, which also
    // rules out extra, reordered or repeated frames.
    for (size_t i = 0; i < owner.passed.size(); ++i) {
        if (i >= sealedPayloads.size() || owner.passed[i].payload != sealedPayloads[i] ||
            owner.passed[i].type != static_cast<uint8_t>(FrameType::Data)) {
            why = "a frame was handed on that the peer did not seal in that place";
            return false;
        }
    }
    return true;
}
