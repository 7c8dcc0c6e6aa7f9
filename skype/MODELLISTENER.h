// Told when the user model's contact list, application flags or selection
// changed. No windows.h here.
#pragma once

class MODELLISTENER {
  public:
    virtual void notifyModelChange() {}

    // After the operations, so they keep their slots. Nobody deletes through
    // this interface (it is never owned), but implementers may be deleted
    // through their own polymorphic types.
    virtual ~MODELLISTENER() = default;
};
