// What the messenger side asks of the links, whatever carries them: whether a
// contact is linked, a sealed frame to one, whether its link is congested, and
// ending a link whose peer broke the protocol.
#pragma once

#include <string>

#include "standin/link/Frame.h"

class LinkPeers {
  public:
    virtual ~LinkPeers() = default;
    virtual bool isUp(const std::string& peer) = 0;
    virtual bool sendFrame(const std::string& peer, FrameType type, const std::string& payload) = 0;
    virtual bool congested(const std::string& peer) = 0;
    virtual void drop(const std::string& peer, const std::string& why) = 0;
    virtual void setOnline(bool online) = 0;
};
