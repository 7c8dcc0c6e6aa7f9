// Events from the window that faces the gate.
#pragma once

#include <string>

class GateListener {
  public:
    virtual ~GateListener() = default;
    // One command line of the attached gate (without its NUL). Must not
    // deliver anything synchronously: replies go through GateLink::deliver.
    virtual void gateCommand(const std::string& line) = 0;
    // The attached gate is gone (window destroyed, a send failed, or it
    // discovered again): everything it created ends.
    virtual void gateGone() = 0;
};
