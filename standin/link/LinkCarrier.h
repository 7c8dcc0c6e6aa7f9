// One link as the hub of all links sees it, whatever carries it: its session,
// whether its connection is backed up, which contacts it may stand for, and a
// chance to move what waits to be sent.
#pragma once

#include <cstddef>

#include "standin/link/LinkSession.h"

struct ContactEntry;

class LinkCarrier {
  public:
    virtual ~LinkCarrier() = default;
    virtual LinkSession& session() = 0;
    virtual bool congested() const = 0;
    // Bytes the carrier holds that its connection has not taken yet.
    virtual size_t unsentBytes() const = 0;
    // Whether a proved peer calling itself contact may come through this
    // connection: a direct contact only over TCP, an XMPP contact only from
    // its own account.
    virtual bool mayCarry(const ContactEntry& contact) const = 0;
    // Sends what waits in the carrier's own buffer, if it has one.
    virtual void pump() {}
};
