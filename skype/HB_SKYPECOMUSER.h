// The receiver side of the command channel: every object that wants the
// messenger's lines implements this and registers with HB_SKYPECOM::addUser.
// Arguments are the received bytes themselves, valid only during the call.
// No windows.h here: the models build against this alone.
#pragma once

// Attach status as this program keeps it (the messenger's code 0..3 plus one,
// and its "API available" code unchanged).
constexpr int ATTACH_NONE = 0;
constexpr int ATTACH_SUCCESS = 1;
constexpr int ATTACH_PENDING_AUTHORIZATION = 2;
constexpr int ATTACH_REFUSED = 3;
constexpr int ATTACH_NOT_AVAILABLE = 4;
constexpr int ATTACH_API_AVAILABLE = 0x8001;

class HB_SKYPECOMUSER {
  public:
    // Every attach message, and (later, from the message loop) every failed send.
    virtual void notifyConnectStatsuChange(int status) {}
    // Text after "CURRENTUSERHANDLE" and one separator.
    virtual void notifyCurrentUser(const char* text) {}
    // Text after "USERSTATUS" and one separator.
    virtual void notifyCurrentUserOnlineStatus(const char* text) {}
    // Text after "USERS" and one separator.
    virtual void notifyUsers(const char* text) {}
    // Text after "USER" and one separator.
    virtual void notifyUser(const char* text) {}
    // The whole line, for CREATE, DELETE, ALTER and APPLICATION lines.
    virtual void notifyA2Adata(const char* line) {}

    // After the operations, so they keep their slots. Nobody deletes through
    // this interface (it is never owned), but implementers may be deleted
    // through their own polymorphic types.
    virtual ~HB_SKYPECOMUSER() = default;
};
