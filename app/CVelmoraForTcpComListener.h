// How the gateway controller reports to the window side (the main dialog).
// Every call is made synchronously on the user-interface thread, in the order
// the listeners registered; the listener filters what it cares about.
#pragma once

class CVelmoraForTcpComListener {
  public:
    // After every attach message and every failed send; read the new status
    // back with CVelmoraForTcpCom::getAttachStatus().
    virtual void notifyAttachStatusChange() = 0;
    // The contact list was rebuilt, flags changed, the selection moved or the model was reset.
    virtual void notifySkypeModelChange() = 0;
    // An application's stream table changed (the gate opened or closed).
    virtual void notifyStreamChange() = 0;
    // Payload bytes of the last second, once a second per named application.
    virtual void notifyTransferRate(int applicationIndex, double bytesSent,
                                    double bytesReceived) = 0;

  protected:
    // Listeners are never owned or deleted through this interface.
    ~CVelmoraForTcpComListener() = default;
};
