// What a stream's two gates agreed on beyond the classic protocol, and the
// rules of that agreement in one place. A gate of this version announces
// itself in the first packet it writes (Announcement.h); once it has announced
// and has read the peer's announcement, the features both named are in force:
// writing without waiting for the tick, and wide packets up to the smaller of
// the two largest packets. Until then, and for good with a peer that never
// announces (a classic gate), the stream is classic, and so is every stream of
// a gate whose settings keep it classic (the agreement is never enabled).
// A peer that announced and then breaks it (a wide packet before both
// announced, one larger than agreed or shorter than it says, a kind of the
// extension that is not known) loses the stream; announcements that cannot be
// read are ignored and leave the stream classic. No windows.h here.
#pragma once

#include "packet/Announcement.h"
#include "packet/packet.h"

#include <cstddef>
#include <string>

class PeerAgreement {
  public:
    enum Verdict {
        CLASSIC, // the classic receive path handles the packet
        TAKEN,   // an announcement, read (or ignored) here; nothing else to do
        WIDE,    // a well-formed wide packet within the agreement
        CREDIT,  // a well-formed credit packet of a connection (many connections agreed)
        BROKEN,  // the peer broke the agreement: the stream ends (problem() says why)
    };

    // This gate announces itself on the stream (its settings do not keep it classic).
    void enable();
    bool isEnabled() const { return enabled; }
    // The announcement is still to be written.
    bool mustAnnounce() const { return enabled && !announced; }
    // The announcement packet into packet (at least PACKET_HEADER_SIZE +
    // ANNOUNCE_PAYLOAD_SIZE bytes); from now on this side counts as announced.
    size_t writeAnnouncement(unsigned char* packet);

    // Looks at a received packet (after the classic sequence check); length
    // is the number of bytes decoded.
    Verdict examine(const PacketHeader& header, const unsigned char* packet, size_t length);
    const std::string& problem() const { return lastProblem; }

    // Both sides announced.
    bool isAgreed() const { return announced && peerKnown; }
    bool promptSending() const { return agrees(FEATURE_PROMPT_SENDING); }
    bool widePackets() const { return agrees(FEATURE_WIDE_PACKETS); }
    // Several connections at once, each with its own credit; they travel in
    // wide packets, so both features are needed.
    bool manyConnections() const { return agrees(FEATURE_MANY_CONNECTIONS) && widePackets(); }
    // The largest packet this side may write: a queue slot, or more once wide packets are agreed.
    size_t largestPacket() const;
    // True exactly once, right after the agreement came into force.
    bool takeNewAgreement();

    // What this gate announces.
    static Announcement own();

  private:
    bool enabled = false;
    bool announced = false;
    bool peerKnown = false;
    bool agreementNoticed = false;
    Announcement peer;
    std::string lastProblem;

    bool agrees(uint32_t feature) const;
    Verdict examineAnnouncement(const PacketHeader& header, const unsigned char* packet,
                                size_t length);
    Verdict examineExtension(const PacketHeader& header, size_t length);
    Verdict examineCredit(const PacketHeader& header, size_t length);
    Verdict broken(const std::string& why);
};
