// What one link asks of the object that owns all links.
#pragma once

#include <string>

#include "standin/link/Frame.h"

class LinkSession;

class LinkOwner {
  public:
    virtual ~LinkOwner() = default;
    // A Hello names peer: why this link may not go on with the handshake, or
    // "" when it may. Only a link already up with peer, or that peer at this
    // address backing off after wrong proofs, refuses it: nothing unproved can
    // stop a genuine peer.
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
