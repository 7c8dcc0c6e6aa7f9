// Receives the logo bar's "propaty" button. Both panels implement it.
#pragma once

class CLogoDlgListener {
  public:
    virtual void notifyPropatyClicked() = 0;

  protected:
    ~CLogoDlgListener() = default; // listeners are never owned through this interface
};
