// fuzz_links.exe [INPUTS] [SEED] [SURFACE]: throws random and mutated input at every
// parser the network reaches, in process, and reports inputs, crashes, hangs
// and the slowest input. Surfaces: the stand-in's frame decoder, its hello
// reader, its link state machine against a hostile peer in either role (see
// link_session_fuzz.h), the opening of sealed frames (where a
// changed frame that opens is a forgery and counts as a failure); the gate's
// user model, its A2A model and application lines (READ replies with the
// announcement and wide packets of gates of this version among them), the
// packet decoder and the agreement between gates of this version (lost,
// repeated, late, impossible and broken announcements, wide packets of any
// size, checked against what was agreed);
// and the gate's command channel as the messenger reaches it: WM_COPYDATA
// records and attach messages from a fake messenger window, dispatched to the
// real receivers (user model, A2A model and its applications).
// A crash ends the process with the surface and input number printed first,
// so a run that reaches its summary had none. The random source is the C++
// library's, seeded, so a failing input can be made again.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/Owners.h"
#include "common/diag.h"
#include "skype/HB_SKYPECOM.h"
#include "skype/HB_SKYPEMODEL.h"
#include "standin/link/FrameDecoder.h"
#include "standin/link/Handshake.h"
#include "standin/link/Sodium.h"
#include "standin/link/Seal.h"
#include "standin/link/Wire.h"
#include "tests/fuzz/link_session_fuzz.h"
#include "tests/support/fake_skype.h"
#include "tunnel/HB_A2AMODEL.h"
#include "tunnel/PeerAgreement.h"
#include "tunnel/WidePacker.h"
#include "packet/Announcement.h"
#include "packet/packet.h"

namespace {

const char* const kApp = "VelmoraOne0000";
// An input slower than this counts as a hang (nothing here should take 1 ms).
constexpr double kHangSeconds = 1.0;

volatile const char* currentSurface = "start";
volatile unsigned long long currentInput = 0;

LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
    std::printf("CRASH: exception 0x%08lx in surface %s, input %llu\n",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode), currentSurface,
                currentInput);
    std::fflush(stdout);
    ExitProcess(3);
}

void quiet(const char*, size_t) {}

class Mutator {
  public:
    explicit Mutator(unsigned long long seed) : random(seed) {}

    size_t below(size_t n) { return n ? static_cast<size_t>(random() % n) : 0; }
    unsigned long long word() { return random(); }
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
                if (!out.empty())
                    out[below(out.size())] ^= static_cast<char>(1 << below(8));
                break;
            case 1:
                out.insert(at, bytes(1 + below(8)));
                break;
            case 2:
                out.erase(at, below(16));
                break;
            case 3:
                out.insert(at, out.substr(below(out.size() + 1), below(64)));
                break;
            case 4:
                if (!out.empty())
                    out[below(out.size())] = "\0 :=,\r\n\xff\x81"[below(9)];
                break;
            default:
                out.resize(below(out.size() + 1));
                break;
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

    void add(const char* surface, unsigned long long input, double took, bool failed) {
        ++inputs;
        failures += failed ? 1 : 0;
        hangs += took > kHangSeconds ? 1 : 0;
        if (took > slowest) {
            slowest = took;
            slowestSurface = surface;
            slowestInput = input;
        }
    }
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

// The command channel as the messenger reaches it: started and attached to a
// fake messenger window on this thread, it gets one WM_COPYDATA record or
// attach message per input, sent straight to its window, and then handles
// what that posted (waiting lines, a detach notice, the fake's replies), so
// each line goes through dispatch into the real receivers. The receivers'
// commands go to the fake, which sometimes answers inside the send (a line or
// an attach message, as a busy client does) or afterwards, within a small
// budget per input so that one input cannot start an endless exchange.
class ChannelFuzz {
  public:
    ChannelFuzz(Mutator& m, std::vector<std::string> seeds)
        : m(m), seeds(std::move(seeds)), stranger(FakeSkype::noAnswer()) {
        attachMessage = RegisterWindowMessageA("SkypeControlAPIAttach");
        messenger.setInlineHook([this](const std::string&) { answerInside(); });
        messenger.setScript([this](const std::string&) { return answerAfter(); });
    }

    bool start() {
        HB_SKYPECOM* com = HB_SKYPECOM::instance();
        com->start(nullptr);
        return pumpUntil([&] { return com->getSkypeWindow() == messenger.hwnd(); }, 30000);
    }

    // One input; false when the channel broke a promise (printed). Also false
    // when the messages it posted were still coming after 10 s.
    bool run(unsigned long long input) {
        HB_SKYPECOM* com = HB_SKYPECOM::instance();
        messenger.clearCommands(); // those of the other surfaces' receivers
        stranger.clearCommands();
        budget = 4;
        nestedAttach = false;
        refusing = m.below(32) == 0; // the client does not take the receivers' commands
        messenger.setCopyDataResult(refusing ? 0 : 1);
        bool kept = m.below(8) == 0 ? attach(com, input) : line(com, input);
        bool settled = settle();
        budget = 0;
        messenger.setCopyDataResult(1);
        commands += messenger.rawCommands().size() + stranger.rawCommands().size();
        messenger.clearCommands();
        stranger.clearCommands();
        if (!settled)
            std::printf("channel: input %llu: still posting after 10 s\n", input);
        return kept && settled;
    }

  private:
    // A window the messenger side would send from: mostly the client itself,
    // sometimes another window, sometimes none.
    HWND pickWindow() {
        size_t r = m.below(32);
        return r < 26 ? messenger.hwnd() : r < 30 ? stranger.hwnd() : nullptr;
    }

    LPARAM pickCode() {
        static const LPARAM known[] = {0, 1, 2, 3, 0x8001, 4, -1, 0x8000, 0x8002};
        if (m.below(4))
            return known[m.below(sizeof known / sizeof known[0])];
        return static_cast<LPARAM>(m.word());
    }

    // Up to 70 KB: random bytes, a long READ line, a long contact list, or a
    // short line with a long run of one byte.
    std::string longLine() {
        const size_t longest = 70 * 1024;
        size_t n = m.below(longest + 1);
        std::string out;
        switch (m.below(4)) {
        case 0:
            return m.bytes(n);
        case 1:
            out = std::string("ALTER APPLICATION ") + kApp + " READ bob:1 ";
            while (out.size() < n)
                out += "0123456789abcdef"[m.below(16)];
            break;
        case 2:
            out = "USERS ";
            while (out.size() < n)
                out += "u" + std::to_string(m.below(100000)) + ", ";
            break;
        default:
            out = pickShortLine();
            out.insert(m.below(out.size() + 1), n, "a \0,:"[m.below(5)]);
            break;
        }
        if (m.below(2))
            out = m.mutate(out);
        out.resize(std::min(out.size(), longest));
        return out;
    }

    std::string pickShortLine() { return m.mutate(seeds[m.below(seeds.size())]); }

    bool attach(HB_SKYPECOM* com, unsigned long long input) {
        HWND from = pickWindow();
        LPARAM code = pickCode();
        int before = com->getAttachStatus();
        LRESULT result =
            SendMessageA(com->getOwnWindow(), attachMessage, reinterpret_cast<WPARAM>(from), code);
        ++attaches;
        if (result != 1) {
            std::printf("channel: input %llu: attach message answered %ld\n", input,
                        static_cast<long>(result));
            return false;
        }
        // With a live client that takes every command and nothing else
        // arriving meanwhile, the status follows the code alone.
        if (!from || refusing || nestedAttach)
            return true;
        int expected =
            code == 0   ? ATTACH_SUCCESS
            : code == 1 ? (before == ATTACH_SUCCESS ? ATTACH_SUCCESS : ATTACH_PENDING_AUTHORIZATION)
            : code == 2 ? ATTACH_REFUSED
            : code == 3 ? ATTACH_NOT_AVAILABLE
            : code == 0x8001 ? ATTACH_API_AVAILABLE
                             : before;
        if (com->getAttachStatus() != expected || (code == 0 && com->getSkypeWindow() != from)) {
            std::printf("channel: input %llu: attach code %lld left status %d (expected %d)\n",
                        input, static_cast<long long>(code), com->getAttachStatus(), expected);
            return false;
        }
        return true;
    }

    bool line(HB_SKYPECOM* com, unsigned long long input) {
        HWND from = m.below(16) == 0 ? stranger.hwnd() : messenger.hwnd();
        // Only the attached client gets in; the check is made before the
        // send, since dispatch may detach the channel.
        bool taken = from == com->getSkypeWindow();
        std::string text = m.below(32) == 0 ? longLine() : pickShortLine();
        std::string buffer = text + '\0';
        COPYDATASTRUCT record = {};
        record.dwData = m.below(8) == 0 ? static_cast<ULONG_PTR>(m.word()) : 0;
        switch (m.below(8)) {
        case 0:
            record.cbData = static_cast<DWORD>(text.size());
            break; // no NUL
        case 1:
            record.cbData = static_cast<DWORD>(m.below(buffer.size() + 1));
            break; // cut anywhere
        case 2:
            record.cbData = 0;
            break;
        default:
            record.cbData = static_cast<DWORD>(buffer.size());
            break;
        }
        record.lpData = m.below(64) == 0 ? nullptr : edge.place(buffer.data(), record.cbData);
        bool noRecord = m.below(256) == 0;
        LRESULT result =
            SendMessageA(com->getOwnWindow(), WM_COPYDATA, reinterpret_cast<WPARAM>(from),
                         noRecord ? 0 : reinterpret_cast<LPARAM>(&record));
        LRESULT expected = taken && !noRecord ? 1 : 0;
        ++(result ? linesTaken : linesRefused);
        if (result != expected) {
            std::printf(
                "channel: input %llu: a %s record of %lu bytes answered %ld (expected %ld)\n",
                input, from == messenger.hwnd() ? "client's" : "stranger's",
                static_cast<unsigned long>(record.cbData), static_cast<long>(result),
                static_cast<long>(expected));
            return false;
        }
        return true;
    }

    // Inside one of the channel's sends to the fake.
    void answerInside() {
        if (!budget)
            return;
        size_t r = m.below(16);
        if (r < 4) {
            --budget;
            messenger.sendLine(m.below(16) ? pickShortLine() : longLine());
        } else if (r == 4) {
            --budget;
            nestedAttach = true;
            messenger.sendAttach(HB_SKYPECOM::instance()->getOwnWindow(),
                                 static_cast<int>(pickCode()));
        }
    }

    std::vector<std::string> answerAfter() {
        if (!budget || m.below(4))
            return {};
        --budget;
        return {pickShortLine()};
    }

    // Handles every message posted so far and those they post in turn.
    static bool settle() {
        auto started = std::chrono::steady_clock::now();
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message != WM_QUIT) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10))
                return false;
        }
        return true;
    }

    // The record's bytes end where readable memory ends, as a copy the
    // system made would: reading one byte past them is a crash, not luck.
    class EdgeBuffer {
      public:
        EdgeBuffer() {
            SYSTEM_INFO info;
            GetSystemInfo(&info);
            page = info.dwPageSize;
            size = (kLongest + page - 1) / page * page;
            base = static_cast<char*>(
                VirtualAlloc(nullptr, size + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
            DWORD old;
            if (!base || !VirtualProtect(base + size, page, PAGE_NOACCESS, &old)) {
                std::printf("cannot make the guarded record buffer\n");
                ExitProcess(2);
            }
        }
        ~EdgeBuffer() { VirtualFree(base, 0, MEM_RELEASE); }
        void* place(const char* data, size_t count) {
            char* at = base + size - count;
            std::memcpy(at, data, count);
            return at;
        }
        static constexpr size_t kLongest = 72 * 1024; // the longest line made, and its NUL

      private:
        char* base = nullptr;
        size_t page = 4096;
        size_t size = 0;
    };

    Mutator& m;
    std::vector<std::string> seeds;
    EdgeBuffer edge;
    FakeSkype messenger;
    FakeSkype stranger;
    UINT attachMessage = 0;
    int budget = 0;
    bool nestedAttach = false;
    bool refusing = false;

  public:
    // What reached the channel, and the commands its receivers sent in reply
    // (they show that dispatch went through to them).
    unsigned long long linesTaken = 0, linesRefused = 0, attaches = 0, commands = 0;
};

// Packets of the extension between gates of this version, whole, as bytes.
std::string announcementBytes(uint32_t features, uint32_t largest) {
    Announcement announcement;
    announcement.features = features;
    announcement.largestPacket = largest;
    std::string bytes(PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE, '\0');
    announcement.write(reinterpret_cast<unsigned char*>(&bytes[0]));
    return bytes;
}

std::string packetBytes(uint16_t kind, size_t payload, bool wide) {
    std::string bytes(PACKET_HEADER_SIZE + payload, 'w');
    PacketHeader header;
    header.kind = kind;
    if (wide)
        header.wideSize = static_cast<uint32_t>(payload);
    else
        header.dataSize = static_cast<uint16_t>(payload);
    header.write(reinterpret_cast<unsigned char*>(&bytes[0]));
    return bytes;
}

std::string hexOf(const std::string& bytes) {
    std::string text(2 * bytes.size() + 1, '\0');
    encodeHex(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data()), &text[0]);
    text.pop_back();
    return text;
}

// A few packets of one stream, in any order: whatever arrives, a wide packet
// the agreement lets through lies within what was agreed and within the bytes
// that came, and splits into queue slots that hold exactly its payload.
unsigned long long widePacketsLetThrough = 0, agreementsBroken = 0;

bool agreementHolds(Mutator& m, const std::vector<std::string>& seeds, std::string& why) {
    PeerAgreement agreement;
    agreement.enable();
    unsigned char own[PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE];
    for (size_t k = 1 + m.below(6); k > 0; --k) {
        if (agreement.mustAnnounce() && m.below(3) == 0)
            agreement.writeAnnouncement(own);
        std::string packet = m.mutate(seeds[m.below(seeds.size())]);
        if (packet.size() < PACKET_HEADER_SIZE)
            continue;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(packet.data());
        PacketHeader header = PacketHeader::read(bytes);
        PeerAgreement::Verdict verdict = agreement.examine(header, bytes, packet.size());
        agreementsBroken += verdict == PeerAgreement::BROKEN ? 1 : 0;
        if (verdict != PeerAgreement::WIDE)
            continue;
        ++widePacketsLetThrough;
        size_t length = PACKET_HEADER_SIZE + header.wideSize;
        if (!agreement.isAgreed() || length > packet.size() || length > agreement.largestPacket()) {
            why = "a wide packet let through beyond the agreement";
            return false;
        }
        size_t split = 0;
        bool fits = true;
        WidePacker::split(header, bytes, [&](const unsigned char* piece, size_t size) {
            fits = fits && size <= QUE_ENTRY_SIZE && PacketHeader::read(piece).length() == size;
            split += size - PACKET_HEADER_SIZE;
        });
        if (!fits || split != header.wideSize) {
            why = "a wide packet split into other bytes than it carried";
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    unsigned long long count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    // A surface's name as the third argument runs that surface alone.
    const char* onlySurface = argc > 3 ? argv[3] : nullptr;
    SetUnhandledExceptionFilter(onCrash);
    WinsockSession winsock; // the streams' TCP managers open sockets
    setDiagSink(quiet);     // the models' diagnostics would be most of the run's time
    if (!sodiumReady()) {
        std::printf("cannot start libsodium\n");
        return 2;
    }
    Mutator m(seed);
    Totals totals;
    const SealedSample sealed;

    HelloFacts facts;
    facts.dialer = "alice";
    facts.acceptor = "bob";
    facts.sessionId = std::string(kCpaceSessionIdSize, 'n');
    facts.dialerPoint = std::string(kCpacePointSize, 'k');
    const std::string hello = helloPayload(facts);
    std::string frames = encodeFrame(FrameType::Hello, hello) +
                         encodeFrame(FrameType::Proof, std::string(56, 'p')) +
                         encodeFrame(FrameType::Ping, "");
    LinkSessionFuzz sessions([&m](size_t n) { return m.below(n); },
                             [&m](const std::string& seed) { return m.mutate(seed); });

    HB_SKYPEMODEL* users = HB_SKYPEMODEL::instance();
    HB_A2AMODEL* a2a = HB_A2AMODEL::instance();
    a2a->setApplication(0, kApp);
    a2a->createA2AApplication();
    const std::string packetHex = [] {
        unsigned char packet[PACKET_HEADER_SIZE + 16] = {0};
        PacketHeader header;
        header.dataSize = 16;
        header.kind = KIND_DATA;
        header.write(packet);
        char text[2 * sizeof packet + 1];
        encodeHex(sizeof packet, packet, text);
        return std::string(text);
    }();
    const std::vector<std::string> userLines = {"bob ONLINESTATUS ONLINE",
                                                "bob ONLINESTATUS OFFLINE",
                                                "carol ONLINESTATUS ONLINE", "bob BUDDYSTATUS 3"};
    const std::vector<std::string> agreementPackets = {
        announcementBytes(FEATURE_PROMPT_SENDING | FEATURE_WIDE_PACKETS, PACKET_WIDE_MAX),
        announcementBytes(FEATURE_WIDE_PACKETS, QUE_ENTRY_SIZE),
        announcementBytes(0xffffffffu, 0xffffffffu),
        packetBytes(KIND_WIDE_DATA, 40000, true),
        packetBytes(KIND_WIDE_DATA, PACKET_WIDE_DATA_MAX, true),
        packetBytes(KIND_DATA, 1000, false),
        packetBytes(KIND_EXTENSION_FIRST + 5, 10, false),
        // Many connections: the announcement, a credit, one of the wrong size.
        announcementBytes(FEATURE_PROMPT_SENDING | FEATURE_WIDE_PACKETS | FEATURE_MANY_CONNECTIONS,
                          PACKET_WIDE_MAX),
        packetBytes(KIND_CREDIT, CREDIT_PAYLOAD_SIZE, false),
        packetBytes(KIND_CREDIT, 1, false),
    };
    const std::vector<std::string> appLines = {
        std::string("APPLICATION ") + kApp + " CONNECTABLE bob carol",
        std::string("APPLICATION ") + kApp + " STREAMS bob:1 carol:2",
        std::string("APPLICATION ") + kApp + " CONNECTING bob",
        std::string("APPLICATION ") + kApp + " RECEIVED bob:1=112",
        std::string("APPLICATION ") + kApp + " SENDING bob:1=112",
        std::string("APPLICATION ") + kApp + " SENDING",
        std::string("ALTER APPLICATION ") + kApp + " READ bob:1 " + packetHex,
        std::string("ALTER APPLICATION ") + kApp + " WRITE bob:1 " + packetHex,
        std::string("ALTER APPLICATION ") + kApp + " READ bob:1 " + hexOf(agreementPackets[0]),
        // Small enough for the channel's longest record (EdgeBuffer::kLongest).
        std::string("ALTER APPLICATION ") + kApp + " READ bob:1 " +
            hexOf(packetBytes(KIND_WIDE_DATA, 1000, true)),
        std::string("CREATE APPLICATION ") + kApp,
    };
    static unsigned char decoded[PACKET_RECEIVE_BUFFER_SIZE];

    // Lines as the messenger sends them, keyword first, for the channel.
    std::vector<std::string> channelLines = {"USERS alice, bob, carol",
                                             "CURRENTUSERHANDLE alice",
                                             "USERSTATUS ONLINE",
                                             "CONNSTATUS ONLINE",
                                             "CALL 12 STATUS RINGING",
                                             "ERROR 68 Access denied",
                                             std::string("DELETE APPLICATION ") + kApp};
    for (const std::string& line : userLines) {
        channelLines.push_back("USER " + line);
    }
    channelLines.insert(channelLines.end(), appLines.begin(), appLines.end());
    ChannelFuzz channel(m, channelLines);
    if (!channel.start()) {
        std::printf("the command channel did not attach to the fake messenger\n");
        return 2;
    }

    static const char* const surfaces[] = {"frame decoder",  "hello",      "link session",
                                           "sealed frame",   "user model", "a2a model",
                                           "packet decoder", "channel",    "agreement"};
    const size_t surfaceCount = sizeof surfaces / sizeof surfaces[0];
    size_t only = surfaceCount;
    for (size_t s = 0; onlySurface && s < surfaceCount; ++s) {
        only = std::strcmp(surfaces[s], onlySurface) == 0 ? s : only;
    }
    if (onlySurface && only == surfaceCount) {
        std::printf("no surface named '%s'\n", onlySurface);
        return 2;
    }
    Totals bySurface[surfaceCount];
    auto started = std::chrono::steady_clock::now();
    for (unsigned long long i = 0; i < count; ++i) {
        size_t surface = only < surfaceCount ? only : static_cast<size_t>(i % surfaceCount);
        currentSurface = surfaces[surface];
        currentInput = i;
        const unsigned long long failuresBefore = totals.failures;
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
            HelloFacts read;
            parseHello(m.mutate(hello), read);
            break;
        }
        case 2: { // the link's state machine against a hostile peer
            std::string why;
            if (!sessions.run(why)) {
                ++totals.failures;
                std::printf("link session: input %llu: %s\n", i, why.c_str());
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
            bool final = false;
            bool opened = !changed.empty() && opener.open(input, final);
            if (opened != same) {
                ++totals.failures;
                std::printf("sealed frame: input %llu %s\n", i,
                            opened ? "opened though changed" : "did not open");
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
        case 6: { // packet decoder
            std::string text = m.mutate(packetHex);
            int length = decodeHex(text.c_str(), decoded, sizeof decoded);
            if (length >= PACKET_HEADER_SIZE) {
                PacketHeader::read(decoded);
            }
            break;
        }
        case 7: // the command channel, from WM_COPYDATA to the receivers
            if (!channel.run(i)) {
                ++totals.failures;
            }
            break;
        default: { // the agreement between gates of this version
            std::string why;
            if (!agreementHolds(m, agreementPackets, why)) {
                ++totals.failures;
                std::printf("agreement: input %llu: %s\n", i, why.c_str());
            }
            break;
        }
        }
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        totals.add(surfaces[surface], i, took, false);
        bySurface[surface].add(surfaces[surface], i, took, totals.failures > failuresBefore);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The channel first: it still lists the models as its receivers.
    HB_SKYPECOM::destroyInstance();
    HB_A2AMODEL::destroyInstance();
    HB_SKYPEMODEL::destroyInstance();
    for (size_t s = 0; s < surfaceCount; ++s) {
        const Totals& t = bySurface[s];
        std::printf("  %-15s %10llu inputs, 0 crashes, %llu hangs, %llu failures; slowest %.3f ms "
                    "(#%llu)\n",
                    surfaces[s], t.inputs, t.hangs, t.failures, t.slowest * 1000, t.slowestInput);
    }
    const LinkFuzzTotals& links = sessions.totals();
    std::printf("  agreement: %llu wide packets let through, %llu packets that broke it\n",
                widePacketsLetThrough, agreementsBroken);
    std::printf("  link session: %llu runs, %llu linked, %llu sealed frames handed on, %llu with a "
                "failed proof counted\n",
                links.runs, links.linked, links.framesPassed, links.proofFailures);
    std::printf(
        "  channel: %llu records taken, %llu refused, %llu attach messages; %llu commands from the "
        "receivers\n",
        channel.linesTaken, channel.linesRefused, channel.attaches, channel.commands);
    std::printf("fuzz_links: seed %llu, %llu inputs over %zu surfaces in %.2f s: 0 crashes, %llu "
                "hangs (> %.0f s), "
                "%llu failures; slowest input %.3f ms (#%llu, %s)\n",
                seed, totals.inputs, surfaceCount, seconds, totals.hangs, kHangSeconds,
                totals.failures, totals.slowest * 1000, totals.slowestInput,
                totals.slowestSurface.c_str());
    return totals.hangs == 0 && totals.failures == 0 ? 0 : 1;
}
