// What one link asks of the object that owns all links.
#pragma once

#include <string>

#include "standin/Frame.h"

class Link;

class LinkOwner {
  public:
    virtual ~LinkOwner() = default;
    // An incoming link has named itself peer: may it go on? False refuses it.
    virtual bool admitPeer(Link& link, const std::string& peer) = 0;
    virtual void linkUp(Link& link) = 0;
    virtual void linkFrame(Link& link, const Frame& frame) = 0;
    virtual void linkDrained(Link& link) = 0;
};
