// How one Skype application reports to its owner (the A2A model).
#pragma once

class HB_SKYPEAPPLICATIONLISTENER {
  public:
    // A stream was created or removed, all streams were dropped, or the application was reset.
    virtual void notifyStreamChange() = 0;
    // Payload bytes sent and received by the application in the last second.
    virtual void notifyTransferRate(int applicationIndex, double bytesSent,
                                    double bytesReceived) = 0;

  protected:
    // Listeners are never owned or deleted through this interface.
    ~HB_SKYPEAPPLICATIONLISTENER() = default;
};
