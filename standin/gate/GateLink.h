// What the messenger side needs from the window that faces the gate.
#pragma once

#include <string>

class GateLink {
  public:
    virtual ~GateLink() = default;
    // Queues a line for the attached gate; it is delivered after the handler
    // of the gate's current command has returned. Dropped when none is attached.
    virtual void deliver(const std::string& line) = 0;
    virtual bool attached() const = 0;
};
