// handshake_bench.exe [N]: the CPU cost of a link's handshake apart from the
// network. Runs N full handshakes of link protocol 3 in this process (5000
// unless told), both sides as a link runs them (Hello, Challenge, Proof, Ready:
// session id, CPace points and agreement, confirmations, the two sealed
// streams' starts), and prints the CPU ms per handshake of each side. The
// steps run in batches, one side's step for the whole batch at a time, so
// each side's share is timed over many handshakes: the process clock under
// Wine moves in 10 ms steps, far coarser than one step. The contact's
// Argon2id link key is made once per contact when the stand-in starts, not
// per connection, so it is timed on its own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchClock.h"
#include "standin/link/Handshake.h"
#include "standin/link/Sodium.h"
#include "standin/link/Seal.h"

namespace {

// What one side holds during a handshake.
struct Side {
    HandshakeKeys keys;
    FrameSealer sealer;
    FrameOpener opener;
    std::string header;
};

struct Run {
    HelloFacts facts;
    Side dialer;
    Side acceptor;
};

struct Clock {
    double cpu = 0;
    double wall = 0;
};

// Runs step over every handshake of the batch and adds its time to clock;
// false as soon as one handshake fails.
template <typename Step>
bool timed(std::vector<std::unique_ptr<Run>>& batch, Clock& clock, Step step) {
    double cpu0 = cpuSeconds(), wall0 = wallSeconds();
    bool ok = true;
    for (auto& run : batch) {
        ok = step(*run) && ok;
    }
    clock.cpu += cpuSeconds() - cpu0;
    clock.wall += wallSeconds() - wall0;
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int handshakes = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int batchSize = 500;
    if (!sodiumReady() || handshakes <= 0) {
        return 2;
    }

    const int keyRuns = 10;
    Clock argon;
    SecretBytes linkKey;
    for (int i = 0; i < keyRuns; ++i) {
        double cpu0 = cpuSeconds(), wall0 = wallSeconds();
        linkKey = deriveLinkKey("a contact's secret", "alice", "bob");
        argon.cpu += cpuSeconds() - cpu0;
        argon.wall += wallSeconds() - wall0;
        if (linkKey.empty()) {
            std::printf("no link key (memory?)\n");
            return 1;
        }
    }

    Clock dialer, acceptor;
    int done = 0;
    while (done < handshakes) {
        int count = std::min(batchSize, handshakes - done);
        std::vector<std::unique_ptr<Run>> batch;
        for (int i = 0; i < count; ++i) {
            batch.push_back(std::make_unique<Run>());
        }
        // Hello: a fresh session id and the dialer's point.
        bool ok = timed(batch, dialer, [&](Run& run) {
            run.facts.dialer = "alice";
            run.facts.acceptor = "bob";
            run.facts.sessionId = randomBytes(kCpaceSessionIdSize);
            if (!run.dialer.keys.begin(ProofRole::Dialer, linkKey, run.facts)) {
                return false;
            }
            run.facts.dialerPoint = run.dialer.keys.ownPoint();
            return !run.facts.sessionId.empty();
        });
        // Challenge: the acceptor reads the Hello, makes its point and agrees.
        ok = ok && timed(batch, acceptor, [&](Run& run) {
                 HelloFacts heard;
                 return parseHello(helloPayload(run.facts), heard) == HelloCheck::Ok &&
                        run.acceptor.keys.begin(ProofRole::Acceptor, linkKey, heard) &&
                        run.acceptor.keys.agree(heard.dialerPoint);
             });
        // Proof: the dialer agrees, starts its sealed stream and confirms.
        std::vector<std::string> proofs(batch.size()), readies(batch.size());
        size_t index = 0;
        ok = ok && timed(batch, dialer, [&](Run& run) {
                 Side& side = run.dialer;
                 bool fine = side.keys.agree(run.acceptor.keys.ownPoint()) &&
                             side.sealer.start(side.keys.sendKey(), side.header);
                 proofs[index++] =
                     side.keys.confirmation(ProofRole::Dialer, ReadyStatus::Keep, side.header);
                 return fine;
             });
        // Ready: the acceptor checks the proof, starts both streams, confirms.
        index = 0;
        ok = ok && timed(batch, acceptor, [&](Run& run) {
                 Side& side = run.acceptor;
                 const std::string& proof = proofs[index];
                 bool fine = side.keys.confirms(ProofRole::Dialer, ReadyStatus::Keep,
                                                run.dialer.header, proof) &&
                             side.opener.start(side.keys.receiveKey(), run.dialer.header) &&
                             side.sealer.start(side.keys.sendKey(), side.header);
                 readies[index++] =
                     side.keys.confirmation(ProofRole::Acceptor, ReadyStatus::Keep, side.header);
                 side.keys.forget();
                 return fine;
             });
        // The dialer checks Ready and starts its receiving stream.
        index = 0;
        ok = ok && timed(batch, dialer, [&](Run& run) {
                 Side& side = run.dialer;
                 bool fine = side.keys.confirms(ProofRole::Acceptor, ReadyStatus::Keep,
                                                run.acceptor.header, readies[index++]) &&
                             side.opener.start(side.keys.receiveKey(), run.acceptor.header);
                 side.keys.forget();
                 return fine;
             });
        if (!ok) {
            std::printf("a handshake failed\n");
            return 1;
        }
        done += count;
    }

    std::printf("link key (Argon2id, once per contact at start): %.1f CPU ms, %.1f ms wall "
                "(mean of %d)\n",
                argon.cpu * 1000 / keyRuns, argon.wall * 1000 / keyRuns, keyRuns);
    std::printf("handshake, dialer:   %.3f CPU ms, %.3f ms wall per handshake (%d handshakes)\n",
                dialer.cpu * 1000 / handshakes, dialer.wall * 1000 / handshakes, handshakes);
    std::printf("handshake, acceptor: %.3f CPU ms, %.3f ms wall per handshake\n",
                acceptor.cpu * 1000 / handshakes, acceptor.wall * 1000 / handshakes);
    return 0;
}
