// Events from the links to other stand-ins.
#pragma once

#include <string>

#include "standin/link/Frame.h"

class HubListener {
  public:
    virtual ~HubListener() = default;
    virtual void linkUp(const std::string& peer) = 0;
    virtual void linkDown(const std::string& peer) = 0;
    virtual void frameArrived(const std::string& peer, const Frame& frame) = 0;
    // The link to peer was congested and has drained.
    virtual void linkDrained(const std::string& peer) = 0;
};
