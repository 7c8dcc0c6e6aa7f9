// fuzz_links.exe [INPUTS] [SEED]: throws random and mutated input at every
// parser the network reaches, in process, and reports inputs, crashes, hangs
// and the slowest input. Surfaces: the stand-in's frame decoder, its hello
// reader and handshake proof check, the opening of sealed frames (where a
// changed frame that opens is a forgery and counts as a failure); the gate's
// user model, its A2A model and application lines, and the packet decoder.
// A crash ends the process with the surface and input number printed first,
// so a run that reaches its summary had none. The random source is the C++
// library's, seeded, so a failing input can be made again.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/diag.h"
#include "skype/HB_SKYPEMODEL.h"
#include "standin/FrameDecoder.h"
#include "standin/Handshake.h"
#include "standin/Hmac.h"
#include "standin/Seal.h"
#include "standin/Wire.h"
#include "tunnel/HB_A2AMODEL.h"
#include "tunnel/packet.h"

namespace {

const char* const kApp = "VelmoraOne0000";
// An input slower than this counts as a hang (nothing here should take 1 ms).
constexpr double kHangSeconds = 1.0;

volatile const char* currentSurface = "start";
volatile unsigned long long currentInput = 0;

LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
    std::printf("CRASH: exception 0x%08lx in surface %s, input %llu\n",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode), currentSurface, currentInput);
    std::fflush(stdout);
    ExitProcess(3);
}

void quiet(const char*, size_t) {}

class Mutator {
public:
    explicit Mutator(unsigned long long seed) : random(seed) {}

    size_t below(size_t n) { return n ? static_cast<size_t>(random() % n) : 0; }
    std::string bytes(size_t n) {
        std::string out(n, '\0');
        for (char& c : out) {
            c = static_cast<char>(random());
        }
        return out;
    }
    // Random bytes, or seed with a few flips, cuts, insertions, duplications.
    std::string mutate(const std::string& seed) {
        if (below(8) == 0) {
            return bytes(below(300));
        }
        std::string out = seed;
        for (size_t n = 1 + below(4); n > 0; --n) {
            size_t at = below(out.size() + 1);
            switch (below(6)) {
            case 0:
                if (!out.empty()) out[below(out.size())] ^= static_cast<char>(1 << below(8));
                break;
            case 1: out.insert(at, bytes(1 + below(8))); break;
            case 2: out.erase(at, below(16)); break;
            case 3: out.insert(at, out.substr(below(out.size() + 1), below(64))); break;
            case 4:
                if (!out.empty()) out[below(out.size())] = "\0 :=,\r\n\xff\x81"[below(9)];
                break;
            default: out.resize(below(out.size() + 1)); break;
            }
        }
        return out;
    }

private:
    std::mt19937_64 random;
};

struct Totals {
    unsigned long long inputs = 0;
    unsigned long long failures = 0;
    unsigned long long hangs = 0;
    double slowest = 0;
    std::string slowestSurface = "-";
    unsigned long long slowestInput = 0;
};

// Sealed frames from one honest sender, to be changed on the way.
struct SealedSample {
    std::string key = std::string(kSessionKeySize, '\x42');
    std::string header;
    std::vector<Frame> frames;
    SealedSample() {
        FrameSealer sealer;
        sealer.start(reinterpret_cast<const unsigned char*>(key.data()), header);
        for (const char* text : {"", "x", "00112233445566778899aabbccddeeff"}) {
            std::string wire = sealer.seal(FrameType::Data, text);
            Frame frame;
            frame.type = static_cast<unsigned char>(wire[4]);
            frame.payload = wire.substr(5);
            frames.push_back(frame);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    unsigned long long count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    SetUnhandledExceptionFilter(onCrash);
    setDiagSink(quiet); // the models' diagnostics would be most of the run's time
    if (!sodiumReady()) {
        std::printf("cannot start libsodium\n");
        return 2;
    }
    Mutator m(seed);
    Totals totals;
    const SealedSample sealed;

    HandshakeFacts facts;
    facts.dialer = "alice";
    facts.acceptor = "bob";
    facts.dialerNonce = std::string(kNonceSize, 'n');
    facts.dialerKey = std::string(kPublicKeySize, 'k');
    facts.acceptorNonce = std::string(kNonceSize, 'N');
    facts.acceptorKey = std::string(kPublicKeySize, 'K');
    const std::string hello = helloPayload(facts);
    const std::string linkKey = std::string(kSessionKeySize, 's');
    const std::string goodProof = handshakeProof(linkKey, ProofRole::Dialer, facts);
    std::string frames = encodeFrame(FrameType::Hello, hello) + encodeFrame(FrameType::Proof, goodProof) +
                         encodeFrame(FrameType::Ping, "");

    HB_SKYPEMODEL* users = HB_SKYPEMODEL::instance();
    HB_A2AMODEL* a2a = HB_A2AMODEL::instance();
    a2a->setApplication(0, kApp);
    a2a->createA2AApplication();
    const std::string packetHex = [] {
        unsigned char packet[PACKET_HEADER_SIZE + 16] = {0};
        initPacketHeader(packet);
        writePacketU16(packet, PKT_DATA_SIZE, 16);
        writePacketU16(packet, PKT_KIND, KIND_DATA);
        char text[2 * sizeof packet + 1];
        encodeHex(sizeof packet, packet, text);
        return std::string(text);
    }();
    const std::vector<std::string> userLines = {"bob ONLINESTATUS ONLINE", "bob ONLINESTATUS OFFLINE",
                                                "carol ONLINESTATUS ONLINE", "bob BUDDYSTATUS 3"};
    const std::vector<std::string> appLines = {
        std::string("APPLICATION ") + kApp + " CONNECTABLE bob carol",
        std::string("APPLICATION ") + kApp + " STREAMS bob:1 carol:2",
        std::string("APPLICATION ") + kApp + " CONNECTING bob",
        std::string("APPLICATION ") + kApp + " RECEIVED bob:1=112",
        std::string("APPLICATION ") + kApp + " SENDING bob:1=112",
        std::string("APPLICATION ") + kApp + " SENDING",
        std::string("ALTER APPLICATION ") + kApp + " READ bob:1 " + packetHex,
        std::string("ALTER APPLICATION ") + kApp + " WRITE bob:1 " + packetHex,
        std::string("CREATE APPLICATION ") + kApp,
    };
    static unsigned char decoded[PACKET_RECEIVE_BUFFER_SIZE];

    static const char* const surfaces[] = {"frame decoder", "hello", "proof", "sealed frame", "user model",
                                           "a2a model", "packet decoder"};
    const size_t surfaceCount = sizeof surfaces / sizeof surfaces[0];
    auto started = std::chrono::steady_clock::now();
    for (unsigned long long i = 0; i < count; ++i) {
        size_t surface = static_cast<size_t>(i % surfaceCount);
        currentSurface = surfaces[surface];
        currentInput = i;
        auto before = std::chrono::steady_clock::now();
        switch (surface) {
        case 0: { // frame decoder: a mutated stream in random pieces
            std::string input = m.mutate(frames);
            FrameDecoder decoder;
            std::vector<Frame> out;
            for (size_t at = 0; at < input.size();) {
                size_t piece = 1 + m.below(64);
                piece = std::min(piece, input.size() - at);
                if (!decoder.feed(input.data() + at, piece, out)) {
                    break;
                }
                at += piece;
            }
            for (const Frame& f : out) {
                if (f.payload.size() > kMaxFrameBody) {
                    ++totals.failures;
                }
            }
            break;
        }
        case 1: { // hello reader
            HandshakeFacts read;
            parseHello(m.mutate(hello), read);
            break;
        }
        case 2: { // a changed proof or transcript must not pass
            std::string proof = m.mutate(goodProof);
            if (proof != goodProof && sameDigest(proof, goodProof)) {
                ++totals.failures;
            }
            break;
        }
        case 3: { // a changed sealed frame must not open; an unchanged one must
            FrameOpener opener;
            opener.start(reinterpret_cast<const unsigned char*>(sealed.key.data()), sealed.header);
            size_t which = m.below(sealed.frames.size());
            Frame frame = sealed.frames[which];
            std::string body = std::string(1, static_cast<char>(frame.type)) + frame.payload;
            std::string changed = m.mutate(body);
            bool same = changed == body && which == 0;
            Frame input;
            if (!changed.empty()) {
                input.type = static_cast<unsigned char>(changed[0]);
                input.payload = changed.substr(1);
            }
            bool opened = !changed.empty() && opener.open(input);
            if (opened != same) {
                ++totals.failures;
                std::printf("sealed frame: input %llu %s\n", i, opened ? "opened though changed" : "did not open");
            }
            break;
        }
        case 4: { // user model
            std::string line = m.mutate(userLines[m.below(userLines.size())]);
            if (m.below(2)) {
                users->notifyUsers(m.mutate("alice, bob, carol").c_str());
            }
            users->notifyUser(line.c_str());
            break;
        }
        case 5: { // A2A model and the application's lines
            std::string line = m.mutate(appLines[m.below(appLines.size())]);
            a2a->notifyA2Adata(line.c_str());
            break;
        }
        default: { // packet decoder
            std::string text = m.mutate(packetHex);
            int length = decodeHex(text.c_str(), decoded, sizeof decoded);
            if (length >= PACKET_HEADER_SIZE) {
                packetLength(decoded);
            }
            break;
        }
        }
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        if (took > totals.slowest) {
            totals.slowest = took;
            totals.slowestSurface = surfaces[surface];
            totals.slowestInput = i;
        }
        if (took > kHangSeconds) {
            ++totals.hangs;
        }
        ++totals.inputs;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    HB_A2AMODEL::destroyInstance();
    HB_SKYPEMODEL::destroyInstance();
    std::printf("fuzz_links: seed %llu, %llu inputs over %zu surfaces in %.2f s: 0 crashes, %llu hangs (> %.0f s), "
                "%llu failures; slowest input %.3f ms (#%llu, %s)\n",
                seed, totals.inputs, surfaceCount, seconds, totals.hangs, kHangSeconds, totals.failures,
                totals.slowest * 1000, totals.slowestInput, totals.slowestSurface.c_str());
    return totals.hangs == 0 && totals.failures == 0 ? 0 : 1;
}
