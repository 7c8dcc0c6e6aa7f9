// CPace, the balanced password-authenticated key exchange of the IRTF CFRG
// (draft-irtf-cfrg-cpace), over ristretto255 with SHA-512, composed from
// libsodium's own primitives. Each side maps the password-related string (the
// contact's stretched link key), the channel identifier and the session id to
// a generator, sends its scalar times that generator, and multiplies the
// other side's point by its own scalar. Both end with the same intermediate
// session key only when both used the same password: an eavesdropper learns
// nothing that tests a guess, and an active attacker tests one guess per run.
#pragma once

#include <cstddef>
#include <string>

#include "standin/link/SecretBytes.h"

constexpr size_t kCpacePointSize = 32;
constexpr size_t kCpaceSessionIdSize = 16;
constexpr size_t kCpaceIskSize = 64;

class CpaceParty {
  public:
    CpaceParty() = default;
    ~CpaceParty() { forget(); }
    CpaceParty(const CpaceParty&) = delete;
    CpaceParty& operator=(const CpaceParty&) = delete;

    // Derives the generator from prs, the channel identifier and the session
    // id, picks a fresh scalar and computes this side's point.
    bool start(const SecretBytes& prs, const std::string& channelId, const std::string& sessionId);
    const std::string& point() const { return ownPoint; }
    // The intermediate session key from the peer's point; false (and isk left
    // empty) when that point does not decode or the product is the identity.
    // initiatorPoint/responderPoint order the transcript, whichever side we are.
    bool finish(const std::string& peerPoint, bool weInitiated, SecretBytes& isk);
    void forget();

  private:
    SecretBytes scalar;
    std::string sessionId;
    std::string ownPoint;
};

// The draft's prepend_len: a LEB128 length, then the bytes.
void appendLengthValue(std::string& out, const unsigned char* data, size_t size);
void appendLengthValue(std::string& out, const std::string& data);
