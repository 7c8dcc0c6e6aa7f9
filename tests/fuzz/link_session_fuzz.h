// The link's state machine under a hostile peer: one LinkSession per input,
// as dialer or as acceptor, on a fake connection, against a scripted peer that
// runs the honest handshake and then sends sealed frames, while the fuzzer
// changes, drops, repeats, swaps or injects its frames and cuts the bytes
// anywhere. What must hold whatever happens:
//   - the link is up only when every handshake frame that proves something
//     arrived unchanged, and a peer with the wrong secret never gets it up;
//   - every frame handed on is one the peer sealed, in the peer's order,
//     none twice, none changed;
//   - a failed proof is counted at most once per connection;
//   - an input the fuzzer left untouched links and hands on every frame.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct LinkFuzzTotals {
    unsigned long long runs = 0, linked = 0, framesPassed = 0, proofFailures = 0;
};

class LinkSessionFuzz {
  public:
    // below(n) is the fuzzer's random choice in [0, n); mutate changes bytes.
    LinkSessionFuzz(std::function<size_t(size_t)> below,
                    std::function<std::string(const std::string&)> mutate);
    ~LinkSessionFuzz();
    // One input; false when an invariant broke (why says which).
    bool run(std::string& why);
    const LinkFuzzTotals& totals() const { return counts; }

  private:
    struct Setup;
    Setup* setup;
    std::function<size_t(size_t)> below;
    std::function<std::string(const std::string&)> mutate;
    LinkFuzzTotals counts;
};
