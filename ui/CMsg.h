// The status-line model of a panel: decides, at each update (twice a second),
// what the status line shows - a short-lived message, the state of the Skype
// link, or the gate state with the transfer rates. The panel writes the state
// fields directly.
#pragma once

#include <string>

class CMsg {
  public:
    virtual ~CMsg();

    void setMessage(const char* text); // shown for the next six updates
    void update();
    std::string getText() const { return text; }

    std::string text;
    std::string message;
    int messageTicks = 0;
    int attachStatus = 0; // ATTACH_* of the command channel
    int gateOpen = 0;
    double sendRate = 0;    // bytes per second
    double receiveRate = 0; // bytes per second
    int connectionsUp = 0;  // forwarded connections up now, over all streams

  private:
    void showGateState();
};
