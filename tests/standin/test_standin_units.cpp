// The stand-in's platform-light pieces: frame cutting, the field codec, the
// value rules of its configuration and command lines, the handshake's keys and
// the sealing.
#include <gtest/gtest.h>

#include "standin/gate/AppName.h"
#include "standin/config/ConfigValues.h"
#include "standin/link/FrameDecoder.h"
#include "standin/link/Handle.h"
#include "standin/link/Handshake.h"
#include "standin/link/NewSecret.h"
#include "standin/link/Sodium.h"
#include "standin/gate/LineWords.h"
#include "standin/gate/PacketText.h"
#include "standin/link/Seal.h"
#include "standin/link/StreamFlow.h"
#include "standin/gate/StreamTable.h"
#include "standin/link/Wire.h"

namespace {

// Writes each byte as two lower-case hex digits, high nibble first, so the byte 0xA5 becomes "a5".
// It serves readable failure messages and the 256-byte hex round trip in the packet text test.
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Builds only the length field of a frame with putU32, so a case can present a header whose length
// the decoder must judge before any body arrives.
std::string lengthPrefix(uint32_t length) {
    std::string out;
    putU32(out, length);
    return out;
}

} // namespace

// The same three frames are fed one byte per call and then all in one call, and both runs must
// give identical frames. This shows the decoder carries partial headers and bodies across calls,
// including the 70000-byte Data body.
TEST(FrameDecoder, CutsFramesFedByteByByteAndManyAtOnce) {
    std::string stream = encodeFrame(FrameType::Ping, "") +
                         encodeFrame(FrameType::Data, std::string(70000, 'x')) +
                         encodeFrame(FrameType::Close, "abc");
    std::vector<Frame> oneByOne;
    FrameDecoder slow;
    for (char c : stream) {
        // An incomplete frame is not a failure: every single-byte feed must return true.
        ASSERT_TRUE(slow.feed(&c, 1, oneByOne));
    }
    std::vector<Frame> atOnce;
    FrameDecoder fast;
    ASSERT_TRUE(fast.feed(stream.data(), stream.size(), atOnce));
    // Both result vectors go through the same checks, so any difference between the two feeding
    // styles fails here.
    for (const auto* frames : {&oneByOne, &atOnce}) {
        ASSERT_EQ(3u, frames->size());
        EXPECT_EQ(static_cast<uint8_t>(FrameType::Ping), (*frames)[0].type);
        EXPECT_EQ(std::string(70000, 'x'), (*frames)[1].payload);
        EXPECT_EQ("abc", (*frames)[2].payload);
    }
}

// A length of zero, one past kMaxFrameBody, or 0xFFFFFFFF makes feed return false. The decoder
// then stays failed, so a well-formed Ping fed afterwards is refused too and yields no frame.
TEST(FrameDecoder, FailsForGoodOnZeroOrOversizedLengths) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"zero length", lengthPrefix(0) + "x"},
        {"just above the limit", lengthPrefix(kMaxFrameBody + 1)},
        {"huge", lengthPrefix(0xFFFFFFFFu)},
    };
    for (const Case& c : cases) {
        FrameDecoder decoder;
        std::vector<Frame> frames;
        // The two oversized cases carry only the four length bytes, so the refusal comes from the
        // header alone, without waiting for a body.
        EXPECT_FALSE(decoder.feed(c.bytes.data(), c.bytes.size(), frames)) << c.name;
        std::string good = encodeFrame(FrameType::Ping, "");
        EXPECT_FALSE(decoder.feed(good.data(), good.size(), frames)) << c.name;
        EXPECT_TRUE(frames.empty()) << c.name;
    }
    // A body of exactly kMaxFrameBody bytes after the length field is accepted, which pins the
    // limit as inclusive.
    FrameDecoder atLimit;
    std::vector<Frame> frames;
    // The largest sealed body: type byte, the largest payload, the seal.
    std::string largest = lengthPrefix(kMaxFrameBody) + std::string(kMaxFrameBody, 'a');
    EXPECT_TRUE(atLimit.feed(largest.data(), largest.size(), frames));
    EXPECT_EQ(1u, frames.size());
}

// next cuts one frame per call. The limit can therefore be raised between the Ready frame and the
// Data frame, whose body is one over kMaxHandshakeBody: its type byte plus kMaxHandshakeBody
// payload bytes.
TEST(FrameDecoder, TakesFramesOneAtATimeSoTheLimitCanRiseBetweenThem) {
    // The last handshake frame and the first large sealed one often come in one chunk.
    std::string chunk = encodeFrame(FrameType::Ready, "r") +
                        encodeFrame(FrameType::Data, std::string(kMaxHandshakeBody, 'd'));
    FrameDecoder decoder;
    decoder.setLimit(kMaxHandshakeBody);
    // append only stores the chunk; frames are then taken out one at a time through next.
    decoder.append(chunk.data(), chunk.size());
    Frame frame;
    ASSERT_EQ(FrameDecoder::Next::Frame, decoder.next(frame));
    EXPECT_EQ("r", frame.payload);
    // Raising the limit after the first frame is what lets the second one through. At
    // kMaxHandshakeBody it is Broken, as the second decoder shows.
    decoder.setLimit(kMaxFrameBody);
    ASSERT_EQ(FrameDecoder::Next::Frame, decoder.next(frame));
    EXPECT_EQ(kMaxHandshakeBody, frame.payload.size());
    // Once the buffer is drained, next reports NeedMore rather than Broken.
    EXPECT_EQ(FrameDecoder::Next::NeedMore, decoder.next(frame));

    FrameDecoder early;
    early.setLimit(kMaxHandshakeBody);
    // Skipping 6 bytes drops the Ready frame: the 4-byte length, the type byte and "r". The Data
    // frame then comes first, and its body of 1 + kMaxHandshakeBody bytes is one over the limit.
    early.append(chunk.data() + 6, chunk.size() - 6); // the large frame alone
    EXPECT_EQ(FrameDecoder::Next::Broken, early.next(frame));
}

// Fields are read back in the order they were put, and text takes a maximum length. Running out of
// bytes returns false. So does a length prefix claiming more than remains, or a text above the
// maximum.
TEST(WireReader, RefusesFieldsThatRunPastThePayload) {
    std::string data;
    putText(data, "hello");
    putU32(data, 7);
    WireReader reader(data);
    std::string text;
    uint32_t value = 0;
    EXPECT_TRUE(reader.text(text, 10));
    EXPECT_EQ("hello", text);
    EXPECT_TRUE(reader.u32(value));
    EXPECT_EQ(7u, value);
    EXPECT_TRUE(reader.atEnd());
    // Once atEnd is true, no bytes are left for a further u32.
    EXPECT_FALSE(reader.u32(value));

    std::string claimsMore;
    // A 16-bit length of 500 is followed by only five bytes, so the prefix claims more than the
    // payload holds.
    putU16(claimsMore, 500);
    claimsMore += "short";
    WireReader truncated(claimsMore);
    EXPECT_FALSE(truncated.text(text, 1000));
    WireReader tooLong(data);
    // "hello" has five bytes, one more than the maximum of 4.
    EXPECT_FALSE(tooLong.text(text, 4));
}

// Two empty digests are expected not to match. randomBytes returns exactly the count asked for,
// and two 32-byte draws differ.
TEST(Sodium, ComparesDigestsAndMakesFreshRandomBytes) {
    EXPECT_FALSE(sameDigest("", ""));
    std::string nonce = randomBytes(32);
    EXPECT_EQ(32u, nonce.size());
    EXPECT_NE(nonce, randomBytes(32));
}

namespace {

// Supplies facts with a session id and dialer point of exactly kCpaceSessionIdSize and
// kCpacePointSize bytes. Tests copy them and change one field to show that field is bound into the
// session.
HelloFacts sampleFacts() {
    HelloFacts facts;
    facts.dialer = "alice";
    facts.acceptor = "bob";
    facts.sessionId = std::string(kCpaceSessionIdSize, '\1');
    facts.dialerPoint = std::string(kCpacePointSize, '\3');
    return facts;
}

// Both sides of one CPace run, each with its own view of the session.
struct Exchange {
    HandshakeKeys dialer;
    HandshakeKeys acceptor;
    // True only when both begin calls and both agree calls succeed. The && chain stops at the
    // first failure.
    bool agreed = false;

    Exchange(const std::string& dialerSecret, const std::string& acceptorSecret,
             const HelloFacts& dialerView = sampleFacts(),
             const HelloFacts& acceptorView = sampleFacts()) {
        // Each side passes its own handle first. The link key test shows the handle order does not
        // change the key, so equal secrets give both sides the same key.
        SecretBytes dialerKey = deriveLinkKey(dialerSecret, dialerView.dialer, dialerView.acceptor);
        SecretBytes acceptorKey =
            deriveLinkKey(acceptorSecret, acceptorView.acceptor, acceptorView.dialer);
        // agree takes the peer's ownPoint, so both sides begin before either agrees.
        agreed = dialer.begin(ProofRole::Dialer, dialerKey, dialerView) &&
                 acceptor.begin(ProofRole::Acceptor, acceptorKey, acceptorView) &&
                 acceptor.agree(dialer.ownPoint()) && dialer.agree(acceptor.ownPoint());
    }

    // Whether each side accepts the other's confirmation.
    bool confirmed() const {
        // Each side checks the other's confirmation over the same role, status and header text.
        // The two directions use different headers, "h" and "H".
        return agreed &&
               acceptor.confirms(ProofRole::Dialer, ReadyStatus::Keep, "h",
                                 dialer.confirmation(ProofRole::Dialer, ReadyStatus::Keep, "h")) &&
               dialer.confirms(ProofRole::Acceptor, ReadyStatus::Keep, "H",
                               acceptor.confirmation(ProofRole::Acceptor, ReadyStatus::Keep, "H"));
    }
};

} // namespace

TEST(Handshake, BothSidesConfirmOnlyWithTheSameSecretAndTheSameSession) {
    Exchange same("secret", "secret");
    ASSERT_TRUE(same.agreed);
    EXPECT_TRUE(same.confirmed());
    // sendKey and receiveKey are compared over kSessionKeySize bytes. The dialer's send key must
    // equal the acceptor's receive key.
    EXPECT_TRUE(std::equal(same.dialer.sendKey(), same.dialer.sendKey() + kSessionKeySize,
                           same.acceptor.receiveKey()));
    EXPECT_FALSE(std::equal(same.dialer.sendKey(), same.dialer.sendKey() + kSessionKeySize,
                            same.dialer.receiveKey()))
        << "each direction has its own key";
    // A confirmation never stands for the other role, another status or another stream header.
    std::string dialerMac = same.dialer.confirmation(ProofRole::Dialer, ReadyStatus::Keep, "h");
    // The dialer's own confirmation, presented as the acceptor's, is refused, so a confirmation
    // echoed back to its sender never passes.
    EXPECT_FALSE(same.dialer.confirms(ProofRole::Acceptor, ReadyStatus::Keep, "h", dialerMac));
    std::string keep = same.acceptor.confirmation(ProofRole::Acceptor, ReadyStatus::Keep, "h");
    EXPECT_TRUE(same.dialer.confirms(ProofRole::Acceptor, ReadyStatus::Keep, "h", keep));
    EXPECT_FALSE(same.dialer.confirms(ProofRole::Acceptor, ReadyStatus::Crossed, "h", keep));
    EXPECT_FALSE(same.dialer.confirms(ProofRole::Acceptor, ReadyStatus::Keep, "g", keep));
    // An empty confirmation is refused.
    EXPECT_FALSE(same.dialer.confirms(ProofRole::Acceptor, ReadyStatus::Keep, "h", ""));

    // Secrets that differ only in letter case give no confirmation.
    EXPECT_FALSE(Exchange("secret", "Secret").confirmed());
    // Each change alters one field of the acceptor's view only. The dialer keeps sampleFacts, so
    // the two views disagree and confirmation must fail.
    struct Change {
        const char* name;
        void (*apply)(HelloFacts&);
    } changes[] = {
        {"version", [](HelloFacts& f) { f.version = 2; }},
        {"dialer", [](HelloFacts& f) { f.dialer = "alicf"; }},
        {"session id", [](HelloFacts& f) { f.sessionId[15] ^= 1; }},
        {"roles swapped",
         [](HelloFacts& f) {
             f.dialer = "bob";
             f.acceptor = "alice";
         }},
        // Fields are length-prefixed: moving a byte across a border changes the session.
        {"handle border",
         [](HelloFacts& f) {
             // "alic" then "ebob" holds the same bytes in a row as the sample handles, so only the
             // length prefixes keep the two apart.
             f.dialer = "alic";
             f.acceptor = "ebob";
         }},
    };
    for (const Change& change : changes) {
        HelloFacts changed = sampleFacts();
        change.apply(changed);
        // The two points may still agree here; only confirmed is asserted false.
        EXPECT_FALSE(Exchange("secret", "secret", sampleFacts(), changed).confirmed())
            << change.name;
    }
}

// agree must return false for a point of all zero bytes, of all 0xff bytes, one byte short, or
// empty. After such a refusal confirmation yields an empty string.
TEST(Handshake, RefusesPointsThatMakeTheExchangeWorthless) {
    SecretBytes key = deriveLinkKey("secret", "alice", "bob");
    HandshakeKeys keys;
    ASSERT_TRUE(keys.begin(ProofRole::Dialer, key, sampleFacts()));
    EXPECT_EQ(kCpacePointSize, keys.ownPoint().size());
    for (const std::string& point :
         {std::string(kCpacePointSize, '\0'), std::string(kCpacePointSize, '\xff'),
          std::string(kCpacePointSize - 1, '\x05'), std::string()}) {
        // A fresh HandshakeKeys per point, so an earlier refusal cannot affect the next case.
        HandshakeKeys fresh;
        ASSERT_TRUE(fresh.begin(ProofRole::Dialer, key, sampleFacts()));
        EXPECT_FALSE(fresh.agree(point)) << toHex(point);
        // The empty result is what confirms refuses, as the empty-confirmation check in the first
        // handshake test shows.
        EXPECT_EQ("", fresh.confirmation(ProofRole::Dialer, ReadyStatus::Keep, ""));
    }
    // Two runs of the same session never show the same point: each picks its scalar anew.
    HandshakeKeys again;
    ASSERT_TRUE(again.begin(ProofRole::Dialer, key, sampleFacts()));
    // Same key and same facts, yet the points differ.
    EXPECT_NE(keys.ownPoint(), again.ownPoint());
}

// helloPayload output parses back field for field. One byte missing, one byte extra, or a lone
// zero byte is Malformed. Another version gives OtherVersion.
TEST(Handshake, ReadsHelloAndTellsAnotherVersionApart) {
    HelloFacts facts = sampleFacts();
    HelloFacts read;
    ASSERT_EQ(HelloCheck::Ok, parseHello(helloPayload(facts), read));
    EXPECT_EQ(facts.dialer, read.dialer);
    EXPECT_EQ(facts.acceptor, read.acceptor);
    EXPECT_EQ(facts.sessionId, read.sessionId);
    EXPECT_EQ(facts.dialerPoint, read.dialerPoint);
    std::string hello = helloPayload(facts);
    EXPECT_EQ(HelloCheck::Malformed, parseHello(hello.substr(0, hello.size() - 1), read));
    EXPECT_EQ(HelloCheck::Malformed, parseHello(hello + "x", read));
    EXPECT_EQ(HelloCheck::Malformed, parseHello("\x00", read));
    facts.version = 2;
    EXPECT_EQ(HelloCheck::OtherVersion, parseHello(helloPayload(facts), read));
    // The version is filled in even when OtherVersion is returned.
    EXPECT_EQ(2, read.version);
    // The largest Hello fits the limit on frames before the handshake ends.
    facts.version = kLinkProtocol;
    facts.dialer = facts.acceptor = std::string(kMaxHelloHandle, 'a');
    // The added 1 is the frame's type byte, so handles of kMaxHelloHandle bytes each still leave
    // the body within kMaxHandshakeBody.
    EXPECT_LE(1 + helloPayload(facts).size(), kMaxHandshakeBody);
}

// Both ends of the dialer's sealed stream, keyed as the link keys them.
struct SealedPair {
    Exchange exchange{"secret", "secret"};
    FrameSealer dialerOut;
    FrameOpener acceptorIn;

    // The sealer starts first, and the same header string then goes to the opener. The keys pair
    // up because the dialer's send key equals the acceptor's receive key.
    SealedPair() {
        std::string header;
        dialerOut.start(exchange.dialer.sendKey(), header);
        acceptorIn.start(exchange.acceptor.receiveKey(), header);
    }
};

// The body of a wire frame as the decoder hands it over.
Frame bodyOf(const std::string& wire) {
    // Runs a sealed wire frame through a fresh decoder. Anything but exactly one frame gives an
    // empty Frame.
    FrameDecoder decoder;
    std::vector<Frame> frames;
    decoder.feed(wire.data(), wire.size(), frames);
    return frames.size() == 1 ? frames[0] : Frame();
}

// A Ping sealed without the final flag opens with final false. A Bye sealed with it stops the
// sealer and the opener and sets final.
TEST(Seal, AFinalFrameEndsTheStream) {
    SealedPair pair;
    // final starts true, so the Ping's open must actively clear it.
    bool final = true;
    Frame ping = bodyOf(pair.dialerOut.seal(FrameType::Ping, ""));
    ASSERT_TRUE(pair.acceptorIn.open(ping, final));
    EXPECT_FALSE(final);
    Frame bye = bodyOf(pair.dialerOut.seal(FrameType::Bye, "", true));
    EXPECT_FALSE(pair.dialerOut.started()) << "nothing may be sealed after the final frame";
    ASSERT_TRUE(pair.acceptorIn.open(bye, final));
    EXPECT_TRUE(final);
    EXPECT_EQ(static_cast<uint8_t>(FrameType::Bye), bye.type);
    EXPECT_FALSE(pair.acceptorIn.started());
}

// There are seven deliveries of three sealed Data frames, and only the unaltered order opens all
// three. A flipped payload bit, a flipped type byte, a cut byte, a drop, a duplicate or a swap
// each fail at the second frame.
TEST(Seal, OpensFramesInOrderAndNothingAfterAnyFault) {
    struct Case {
        const char* name;
        // Which of three sealed frames arrive, and how; true when all must open.
        std::vector<Frame> (*deliver)(const std::vector<Frame>& sent);
        bool opens;
    } cases[] = {
        {"in order", [](const std::vector<Frame>& s) { return s; }, true},
        {"flipped bit",
         [](const std::vector<Frame>& s) {
             std::vector<Frame> r = s;
             r[1].payload[r[1].payload.size() / 2] ^= 0x10;
             return r;
         },
         false},
        {"flipped type byte",
         [](const std::vector<Frame>& s) {
             std::vector<Frame> r = s;
             // The type byte lies outside the payload yet is still covered by the seal.
             r[1].type ^= 1;
             return r;
         },
         false},
        {"cut short",
         [](const std::vector<Frame>& s) {
             std::vector<Frame> r = s;
             r[1].payload.pop_back();
             return r;
         },
         false},
        {"dropped",
         [](const std::vector<Frame>& s) {
             return std::vector<Frame>{s[0], s[2]};
         },
         false},
        {"duplicated",
         [](const std::vector<Frame>& s) {
             return std::vector<Frame>{s[0], s[0], s[1]};
         },
         false},
        {"swapped",
         [](const std::vector<Frame>& s) {
             return std::vector<Frame>{s[0], s[2], s[1]};
         },
         false},
    };
    // Each case gets its own SealedPair, because an opener that has failed stays failed.
    for (const Case& c : cases) {
        SealedPair pair;
        std::vector<Frame> sent;
        for (const char* text : {"first", "second packet", "third"}) {
            sent.push_back(bodyOf(pair.dialerOut.seal(FrameType::Data, text)));
        }
        std::vector<Frame> arrived = c.deliver(sent);
        std::vector<std::string> opened;
        // The frame is taken by value because open rewrites it in place. After a successful open,
        // frame.payload holds the plain text checked below.
        for (Frame frame : arrived) {
            bool final = false;
            if (!pair.acceptorIn.open(frame, final)) {
                break;
            }
            EXPECT_EQ(static_cast<uint8_t>(FrameType::Data), frame.type) << c.name;
            opened.push_back(frame.payload);
        }
        if (c.opens) {
            EXPECT_EQ((std::vector<std::string>{"first", "second packet", "third"}), opened)
                << c.name;
        } else {
            // The genuine frames before the fault open; the fault and all after it do not.
            EXPECT_EQ(std::vector<std::string>{"first"}, opened) << c.name;
            // sent[2] is a genuine frame, yet it must still be refused once any fault has been
            // seen.
            Frame later = sent[2];
            bool final = false;
            EXPECT_FALSE(pair.acceptorIn.open(later, final))
                << c.name << ": a failed stream opened again";
        }
    }
    // The secret text of a frame is not on the wire.
    SealedPair pair;
    std::string wire = pair.dialerOut.seal(FrameType::Data, "0123456789abcdef0123456789abcdef");
    // The 32-character text repeats a 16-character block, so neither copy may appear on the wire.
    EXPECT_EQ(std::string::npos, wire.find("0123456789abcdef"));
    // The wire holds the 4-byte length, the type byte, the 32 text bytes and kSealOverhead, so 4 +
    // 1 + 32 + kSealOverhead in all.
    EXPECT_EQ(4 + 1 + 32 + kSealOverhead, wire.size());
}

// deriveLinkKey gives kSessionKeySize bytes, the same in either handle order. It changes with the
// secret's case, with another peer handle, or when a byte moves across the handle border.
TEST(Handshake, TheLinkKeyIsStretchedFromTheSecretAndSaltedWithBothHandles) {
    const SecretBytes key = deriveLinkKey("k", "alice", "bob");
    ASSERT_EQ(kSessionKeySize, key.size());
    EXPECT_TRUE(key.sameAs(deriveLinkKey("k", "bob", "alice")))
        << "both sides must make the same key";
    EXPECT_FALSE(key.sameAs(deriveLinkKey("K", "alice", "bob")));
    EXPECT_FALSE(key.sameAs(deriveLinkKey("k", "alice", "carol")))
        << "one secret on two stand-ins must give each pair its own key";
    EXPECT_FALSE(key.sameAs(deriveLinkKey("k", "alic", "ebob")));
}

TEST(NewSecret, GroupsOfUnmistakableSymbolsFreshEachTime) {
    const std::string secret = newSecret();
    // Seven groups of four symbols joined by six dashes give 7 * 4 + 6 = 34 characters. The dashes
    // sit at positions 4, 9, 14, 19, 24 and 29, where i % 5 == 4.
    ASSERT_EQ(7u * 4 + 6, secret.size()) << secret;
    for (size_t i = 0; i < secret.size(); ++i) {
        if (i % 5 == 4) {
            EXPECT_EQ('-', secret[i]) << secret;
        } else {
            // The allowed set has 31 symbols and leaves out 0, 1, I, L and O.
            EXPECT_NE(std::string::npos,
                      std::string("23456789ABCDEFGHJKMNPQRSTUVWXYZ").find(secret[i]))
                << secret;
        }
    }
    EXPECT_GE(secretLength(secret), kShortSecret) << "a made secret draws no warning";
    EXPECT_NE(secret, newSecret());
}

TEST(ConfigValues, CountsSecretCharactersNotBytes) {
    // Single-byte characters count one each, so sixteen of them count 16.
    EXPECT_EQ(1u, secretLength("k"));
    EXPECT_EQ(16u, secretLength("0123456789abcdef"));
    // Eight double-byte characters are sixteen bytes but only eight characters.
    EXPECT_EQ(8u, secretLength("合言葉合言葉合言"));
    EXPECT_EQ(1u, secretLength("\x81")); // a lone lead byte at the end still counts once
}

TEST(ConfigValues, HandlesAndContacts) {
    EXPECT_TRUE(isValidHandle("alice"));
    EXPECT_TRUE(isValidHandle("Bob42"));
    // Handles are letters and digits only: 49 bytes pass, 50 fail, and empty, punctuation, space
    // and non-ASCII bytes fail.
    EXPECT_TRUE(isValidHandle(std::string(49, 'a')));
    for (const char* bad : {"", "al.ice", "al ice", "a_b", "a-b", "a:b", "\x82\xa0"}) {
        EXPECT_FALSE(isValidHandle(bad)) << bad;
    }
    EXPECT_FALSE(isValidHandle(std::string(50, 'a')));

    ContactEntry entry;
    std::string error;
    // Only the first comma ends host:port, so later commas and colons stay in the secret, as
    // "se,cr:et" shows.
    ASSERT_TRUE(parseContact("bob", "10.0.0.2:4000,se,cr:et", entry, error)) << error;
    EXPECT_EQ("10.0.0.2", entry.host);
    EXPECT_EQ(4000, entry.port);
    EXPECT_EQ("se,cr:et", entry.secret);
    struct Case {
        const char* handle;
        const char* value;
        const char* error;
    } cases[] = {
        {"bob", "10.0.0.2:4000", "needs host:port,secret"},
        {"bob", "secret", "needs host:port,secret"},
        {"bob", ":4000,secret", "needs host:port,secret"},
        {"bob", "host:0,secret", "bad port"},
        {"bob", "host:65536,secret", "bad port"},
        {"bob", "host:12x,secret", "bad port"},
        {"bob", "host:4000,", "no secret"},
        {"b.b", "host:4000,secret", "letters and digits"},
    };
    // Each refusal must leave an error containing the listed words. Ports 0 and 65536 are both
    // refused as a bad port.
    for (const Case& c : cases) {
        EXPECT_FALSE(parseContact(c.handle, c.value, entry, error)) << c.value;
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.value << ": " << error;
    }
    AttachPolicy policy;
    // "pending" maps to AttachPolicy::Pending, while "Allow" is refused.
    EXPECT_TRUE(parseAttachPolicy("pending", policy));
    EXPECT_EQ(AttachPolicy::Pending, policy);
    EXPECT_FALSE(parseAttachPolicy("Allow", policy));
}

// word returns successive words, and rest returns the remainder verbatim, keeping the double space
// inside "00ff  ab".
TEST(LineWords, WordsRestAndStreamKeys) {
    std::string line = "ALTER APPLICATION app WRITE bob:3 00ff  ab";
    LineWords words(line);
    EXPECT_EQ("ALTER", words.word());
    EXPECT_EQ("APPLICATION", words.word());
    EXPECT_EQ("app", words.word());
    EXPECT_EQ("WRITE", words.word());
    EXPECT_EQ("bob:3", words.word());
    EXPECT_EQ("00ff  ab", words.rest());
    EXPECT_TRUE(words.atEnd());

    std::string user;
    uint32_t id = 0;
    // The handle and id split at the colon. 2147483647 is taken, but an id of 0 or 2147483648 is
    // refused, as are trailing characters, a 14-digit overflow, or a missing handle or id.
    EXPECT_TRUE(parseStreamKey("bob:2147483647", user, id));
    EXPECT_EQ("bob", user);
    EXPECT_EQ(2147483647u, id);
    for (const char* bad :
         {"bob", "bob:", ":3", "bob:0", "bob:2147483648", "bob:3x", "bob:99999999999999"}) {
        EXPECT_FALSE(parseStreamKey(bad, user, id)) << bad;
    }
    // App names refuse spaces and colons.
    EXPECT_TRUE(isValidAppName("VelmoraOne0000"));
    EXPECT_FALSE(isValidAppName("a b"));
    EXPECT_FALSE(isValidAppName("a:b"));
}

TEST(StreamTable, ListsStreamsAndWaitingPackets) {
    StreamTable table;
    // An application with no streams gives the bare prefix, and each line lists only its own
    // application's handle:id keys.
    EXPECT_EQ("APPLICATION app STREAMS", table.streamsLine("app"));
    table.add("app", "bob", 3);
    table.add("other", "bob", 5);
    table.add("app", "carol", 2);
    EXPECT_EQ("APPLICATION app STREAMS bob:3 carol:2", table.streamsLine("app"));
    // The length the gate will READ, not the bytes that crossed the link.
    table.find("carol", 2)->inbox.push_back(packText("abcd"));
    table.find("carol", 2)->inbox.push_back(packText("ABC"));
    // "=4" is the text length of "abcd", whose body is two bytes as lower-case hex. Only the first
    // waiting packet is reported; "ABC" is not added in.
    EXPECT_EQ("APPLICATION app RECEIVED carol:2=4", table.receivedLine("app"));
    // remove drops only the named key, and the other application's bob:5 stays.
    table.remove("bob", 3);
    EXPECT_EQ("APPLICATION app STREAMS carol:2", table.streamsLine("app"));
    EXPECT_EQ("APPLICATION other STREAMS bob:5", table.streamsLine("other"));
}

// packText turns even-length, all lower-case hex into bytes and leaves anything else as written.
// Either way the link payload restores the exact text and its length.
TEST(PacketText, SendsLowerCaseHexAsBytesAndAnythingElseAsItIs) {
    struct Case {
        const char* name;
        std::string text;
        TextForm form;
        std::string body;
    } cases[] = {
        {"lower-case hex", "00ff7a10", TextForm::HexBytes, std::string("\x00\xff\x7a\x10", 4)},
        {"empty", "", TextForm::HexBytes, ""},
        {"upper-case hex", "00FF", TextForm::AsIs, "00FF"},
        {"one upper-case digit at the end", "00ffA0", TextForm::AsIs, "00ffA0"},
        {"odd length", "abc", TextForm::AsIs, "abc"},
        {"not hex", "0g", TextForm::AsIs, "0g"},
        {"hex with a space", "00 11", TextForm::AsIs, "00 11"},
        {"digits past 'f' and before '0'", "g/", TextForm::AsIs, "g/"},
        {"cp932 text", "\x83\x65\x83\x58\x83\x67", TextForm::AsIs, "\x83\x65\x83\x58\x83\x67"},
    };
    for (const Case& c : cases) {
        PacketText packed = packText(c.text);
        EXPECT_EQ(c.form, packed.form) << c.name;
        EXPECT_EQ(c.body, packed.body) << c.name;
        // What crosses the link gives back the text and its length exactly.
        uint32_t id = 0;
        PacketText arrived;
        // dataPayload wraps the packet with stream id 7, and readDataPayload must give back that
        // id with the text intact.
        ASSERT_TRUE(readDataPayload(dataPayload(7, packed), id, arrived)) << c.name;
        EXPECT_EQ(7u, id) << c.name;
        EXPECT_EQ(c.text, arrived.text()) << c.name;
        EXPECT_EQ(c.text.size(), arrived.textLength()) << c.name;
        // The charge is 5 plus the body size, not the text length. "00ff7a10" costs 5 + 4 = 9.
        EXPECT_EQ(5 + c.body.size(), dataCharge(arrived)) << c.name;
    }
    std::string allBytes;
    for (int i = 0; i < 256; ++i) {
        allBytes += static_cast<char>(i);
    }
    // All 256 byte values become 512 lower-case digits. packText must turn these back into the
    // same bytes, and text must turn them back into the hex.
    std::string hex = toHex(allBytes);
    EXPECT_EQ(allBytes, packText(hex).body);
    EXPECT_EQ(hex, packText(hex).text());

    uint32_t id = 0;
    PacketText packet;
    // Three payloads are refused: a four-byte value alone, the same followed by 0x02 and "x", and
    // three bytes.
    for (const std::string& bad : {std::string("\0\0\0\x07", 4), std::string("\0\0\0\x07\x02x", 6),
                                   std::string("\0\0\x07", 3)}) {
        EXPECT_FALSE(readDataPayload(bad, id, packet)) << toHex(bad);
    }
}

TEST(StreamFlow, AWriterGetsOneWindowAndMoreOnlyAsTheReaderReads) {
    StreamFlow writer;
    StreamFlow reader;
    const size_t frame = 30005;
    size_t sent = 0;
    // 30005-byte frames are sent while maySend allows, and the reader takes each one.
    while (writer.maySend(frame)) {
        writer.sent(frame);
        ASSERT_TRUE(reader.received(frame));
        ++sent;
    }
    // Frames go out only while they fit, so the count is the window divided by the frame size,
    // rounded down.
    EXPECT_EQ(kStreamWindow / frame, sent);
    // One byte beyond what was granted breaks the protocol.
    EXPECT_FALSE(reader.received(kStreamWindow - sent * frame + 1));
    EXPECT_TRUE(reader.received(kStreamWindow - sent * frame));
    // The window is now full.
    EXPECT_FALSE(reader.received(1));

    // Reading gives credit back in steps, never beyond what was read.
    uint32_t given = 0;
    size_t reads = 0;
    // consumed returns 0 until enough has been read. The first nonzero return hands back
    // everything read so far.
    while (given == 0) {
        given = reader.consumed(frame);
        ++reads;
    }
    EXPECT_EQ(reads * frame, given);
    EXPECT_GE(given, kCreditStep);
    // The returned credit reopens exactly that many bytes and no more.
    EXPECT_TRUE(reader.received(given));
    EXPECT_FALSE(reader.received(1));

    // The writer has no room until its own granted call.
    EXPECT_FALSE(writer.maySend(frame));
    // With sent * frame still outstanding, a whole window of credit would exceed the window and is
    // refused without counting.
    EXPECT_FALSE(writer.granted(static_cast<uint32_t>(kStreamWindow)))
        << "more than the window in credit";
    EXPECT_TRUE(writer.granted(given));
    EXPECT_TRUE(writer.maySend(frame));
    // Grants cannot total more than was sent. One byte over the rest is refused, and the exact
    // rest is accepted.
    EXPECT_FALSE(writer.granted(static_cast<uint32_t>(sent * frame - given + 1)));
    EXPECT_TRUE(writer.granted(static_cast<uint32_t>(sent * frame - given)));
}
