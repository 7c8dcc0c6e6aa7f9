// How the A2A model reports upward: stream tables that changed and the payload
// rates of the last second. The gateway controller is the one implementer.
#pragma once

class HB_A2AMODELLISTENER {
  public:
    // Some application's stream table changed (a stream came or went, or a reset).
    virtual void notifyStreamChange() = 0;
    // Payload bytes of the last second of one named application.
    virtual void notifyTransferRate(int applicationIndex, double bytesSent,
                                    double bytesReceived) = 0;

  protected:
    // Listeners are never owned or deleted through this interface.
    ~HB_A2AMODELLISTENER() = default;
};
