// seal_bench.exe [MB]: the CPU cost of sealed links apart from the tunnel.
// Seals and opens MB megabytes in frames the size of the gate's largest
// packet line, as a link does, and prints MB/s and CPU ms per MB (this
// process's user and kernel time). Beside tunnel_bench.py's figures it shows
// what share of the tunnel's CPU per MB the sealing can be.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchClock.h"
#include "standin/link/Handshake.h"
#include "standin/link/Sodium.h"
#include "standin/link/Seal.h"

int main(int argc, char** argv) {
    double megabytes = argc > 1 ? std::atof(argv[1]) : 256;
    if (!sodiumReady()) {
        return 2;
    }
    // One WRITE line's text: a full queue slot of packet as hexadecimal.
    const std::string payload(4 + 2 * 30976, 'a');
    const std::string key(kSessionKeySize, '\x11');
    FrameSealer sealer;
    FrameOpener opener;
    std::string header;
    sealer.start(reinterpret_cast<const unsigned char*>(key.data()), header);
    opener.start(reinterpret_cast<const unsigned char*>(key.data()), header);
    size_t frames = static_cast<size_t>(megabytes * 1e6 / static_cast<double>(payload.size())) + 1;
    double cpu0 = cpuSeconds(), wall0 = wallSeconds();
    size_t bytes = 0;
    for (size_t i = 0; i < frames; ++i) {
        std::string wire = sealer.seal(FrameType::Data, payload);
        Frame frame;
        frame.type = static_cast<unsigned char>(wire[4]);
        frame.payload.assign(wire, 5, std::string::npos);
        bool final = false;
        if (!opener.open(frame, final) || frame.payload.size() != payload.size()) {
            std::printf("a frame did not open\n");
            return 1;
        }
        bytes += payload.size();
    }
    double cpu = cpuSeconds() - cpu0, wall = wallSeconds() - wall0,
           mb = static_cast<double>(bytes) / 1e6;
    std::printf(
        "seal+open: %.0f MB in %.2f s: %.0f MB/s, %.2f CPU ms per MB (both ends of a link)\n", mb,
        wall, mb / wall, cpu * 1000 / mb);
    return 0;
}
