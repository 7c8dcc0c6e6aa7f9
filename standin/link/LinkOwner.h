// What one link asks of the object that owns all links.
#pragma once

#include <string>

#include "standin/link/Frame.h"

class LinkSession;

class LinkOwner {
  public:
    virtual ~LinkOwner() = default;
    // A Hello names peer: why this link may not go on with the handshake, or
    // "" when it may (and the handshake is then reserved for it). A link
    // already up with peer, another handshake for peer from the same address,
    // or the guesses at peer's secret that this address may spend now (see
    // Admission) refuse it; nothing unproved stops the genuine peer at its
    // usual address.
    virtual std::string refuseHandshake(LinkSession& link, const std::string& peer) = 0;
    // Both sides have proved the secret; false when a link of the other
    // direction with the same peer is kept instead (two dials that crossed).
    virtual bool keepProvedLink(LinkSession& link) = 0;
    // The peer proved the secret, or spent a guess at it and failed.
    virtual void proofSucceeded(LinkSession& link) = 0;
    virtual void proofFailed(LinkSession& link) = 0;
    virtual void linkUp(LinkSession& link) = 0;
    virtual void linkFrame(LinkSession& link, const Frame& frame) = 0;
    virtual void linkDrained(LinkSession& link) = 0;
};
