// The stand-in's platform-light pieces: frame cutting, the field codec, the
// value rules of its configuration and command lines, HMAC through libsodium.
#include <gtest/gtest.h>

#include "standin/AppName.h"
#include "standin/ConfigValues.h"
#include "standin/FrameDecoder.h"
#include "standin/Handle.h"
#include "standin/Handshake.h"
#include "standin/Hmac.h"
#include "standin/LineWords.h"
#include "standin/StreamTable.h"
#include "standin/Wire.h"

namespace {

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string lengthPrefix(uint32_t length) {
    std::string out;
    putU32(out, length);
    return out;
}

} // namespace

TEST(FrameDecoder, CutsFramesFedByteByByteAndManyAtOnce) {
    std::string stream = encodeFrame(FrameType::Ping, "") + encodeFrame(FrameType::Data, std::string(70000, 'x')) +
                         encodeFrame(FrameType::Close, "abc");
    std::vector<Frame> oneByOne;
    FrameDecoder slow;
    for (char c : stream) {
        ASSERT_TRUE(slow.feed(&c, 1, oneByOne));
    }
    std::vector<Frame> atOnce;
    FrameDecoder fast;
    ASSERT_TRUE(fast.feed(stream.data(), stream.size(), atOnce));
    for (const auto* frames : {&oneByOne, &atOnce}) {
        ASSERT_EQ(3u, frames->size());
        EXPECT_EQ(static_cast<uint8_t>(FrameType::Ping), (*frames)[0].type);
        EXPECT_EQ(std::string(70000, 'x'), (*frames)[1].payload);
        EXPECT_EQ("abc", (*frames)[2].payload);
    }
}

TEST(FrameDecoder, FailsForGoodOnZeroOrOversizedLengths) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"zero length", lengthPrefix(0) + "x"},
        {"just above the limit", lengthPrefix(kMaxFramePayload + 2)},
        {"huge", lengthPrefix(0xFFFFFFFFu)},
    };
    for (const Case& c : cases) {
        FrameDecoder decoder;
        std::vector<Frame> frames;
        EXPECT_FALSE(decoder.feed(c.bytes.data(), c.bytes.size(), frames)) << c.name;
        std::string good = encodeFrame(FrameType::Ping, "");
        EXPECT_FALSE(decoder.feed(good.data(), good.size(), frames)) << c.name;
        EXPECT_TRUE(frames.empty()) << c.name;
    }
    FrameDecoder atLimit;
    std::vector<Frame> frames;
    std::string largest = encodeFrame(FrameType::Data, std::string(kMaxFramePayload, 'a'));
    EXPECT_TRUE(atLimit.feed(largest.data(), largest.size(), frames));
    EXPECT_EQ(1u, frames.size());
}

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
    EXPECT_FALSE(reader.u32(value));

    std::string claimsMore;
    putU16(claimsMore, 500);
    claimsMore += "short";
    WireReader truncated(claimsMore);
    EXPECT_FALSE(truncated.text(text, 1000));
    WireReader tooLong(data);
    EXPECT_FALSE(tooLong.text(text, 4));
}

TEST(Hmac, MatchesTheStandardTestVectorAndProofsDependOnRole) {
    // RFC 4231, test case 2.
    EXPECT_EQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
              toHex(hmacSha256("Jefe", "what do ya want for nothing?")));
    // RFC 4231, test case 6: a key longer than the hash's block is hashed first.
    EXPECT_EQ("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
              toHex(hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")));
    HandshakeFacts facts{"alice", "bob", std::string(32, '\1'), std::string(32, '\2')};
    std::string dialer = handshakeProof("secret", ProofRole::Dialer, facts);
    EXPECT_EQ(32u, dialer.size());
    EXPECT_FALSE(sameDigest(dialer, handshakeProof("secret", ProofRole::Acceptor, facts)));
    EXPECT_FALSE(sameDigest(dialer, handshakeProof("secreT", ProofRole::Dialer, facts)));
    EXPECT_TRUE(sameDigest(dialer, handshakeProof("secret", ProofRole::Dialer, facts)));
    EXPECT_FALSE(sameDigest("", ""));
    std::string nonce = randomBytes(32);
    EXPECT_EQ(32u, nonce.size());
    EXPECT_NE(nonce, randomBytes(32));
}

TEST(ConfigValues, HandlesAndContacts) {
    EXPECT_TRUE(isValidHandle("alice"));
    EXPECT_TRUE(isValidHandle("Bob42"));
    EXPECT_TRUE(isValidHandle(std::string(49, 'a')));
    for (const char* bad : {"", "al.ice", "al ice", "a_b", "a-b", "a:b", "\x82\xa0"}) {
        EXPECT_FALSE(isValidHandle(bad)) << bad;
    }
    EXPECT_FALSE(isValidHandle(std::string(50, 'a')));

    ContactEntry entry;
    std::string error;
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
    for (const Case& c : cases) {
        EXPECT_FALSE(parseContact(c.handle, c.value, entry, error)) << c.value;
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.value << ": " << error;
    }
    AttachPolicy policy;
    EXPECT_TRUE(parseAttachPolicy("pending", policy));
    EXPECT_EQ(AttachPolicy::Pending, policy);
    EXPECT_FALSE(parseAttachPolicy("Allow", policy));
}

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
    EXPECT_TRUE(parseStreamKey("bob:2147483647", user, id));
    EXPECT_EQ("bob", user);
    EXPECT_EQ(2147483647u, id);
    for (const char* bad : {"bob", "bob:", ":3", "bob:0", "bob:2147483648", "bob:3x", "bob:99999999999999"}) {
        EXPECT_FALSE(parseStreamKey(bad, user, id)) << bad;
    }
    EXPECT_TRUE(isValidAppName("VelmoraOne0000"));
    EXPECT_FALSE(isValidAppName("a b"));
    EXPECT_FALSE(isValidAppName("a:b"));
}

TEST(StreamTable, ListsStreamsAndWaitingPackets) {
    StreamTable table;
    EXPECT_EQ("APPLICATION app STREAMS", table.streamsLine("app"));
    table.add("app", "bob", 3);
    table.add("other", "bob", 5);
    table.add("app", "carol", 2);
    EXPECT_EQ("APPLICATION app STREAMS bob:3 carol:2", table.streamsLine("app"));
    table.find("carol", 2)->inbox.push_back("abcd");
    EXPECT_EQ("APPLICATION app RECEIVED carol:2=4", table.receivedLine("app"));
    EXPECT_TRUE(table.backlogged("carol", 1));
    EXPECT_FALSE(table.backlogged("bob", 1));
    table.remove("bob", 3);
    EXPECT_EQ("APPLICATION app STREAMS carol:2", table.streamsLine("app"));
    EXPECT_EQ("APPLICATION other STREAMS bob:5", table.streamsLine("other"));
}
