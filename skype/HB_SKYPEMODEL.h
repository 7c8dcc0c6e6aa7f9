// What the program knows about its own user's messenger side: the current
// user, the contacts with their online states, which contacts run which of the
// five applications, and the contact selected as the peer. Fills itself from
// the lines the command channel routes to it. A process-wide singleton on the
// user-interface thread. No windows.h here.
#pragma once

#include "skype/HB_SKYPECOMUSER.h"
#include "skype/MODELLISTENER.h"

#include <vector>

constexpr int USER_STATUS_OFFLINE = 1;
constexpr int USER_STATUS_ONLINE = 2;

constexpr int USERINFO_NAME_SIZE = 50;
constexpr int USERINFO_APPLICATIONS = 5;

struct USERINFO {
    char name[USERINFO_NAME_SIZE];          // always NUL-terminated
    int status;                             // USER_STATUS_OFFLINE or USER_STATUS_ONLINE
    int application[USERINFO_APPLICATIONS]; // 1 while the contact runs application i
};

class HB_SKYPEMODEL final : public HB_SKYPECOMUSER {
  public:
    static HB_SKYPEMODEL* instance();
    static void destroyInstance();

    void addListener(MODELLISTENER* listener);

    void notifyConnectStatsuChange(int status) override;
    void notifyCurrentUser(const char* text) override;
    void notifyCurrentUserOnlineStatus(const char* text) override;
    void notifyUsers(const char* text) override;
    void notifyUser(const char* text) override;

    const char* getSelectedUser() const; // null when there are no contacts
    int getSelectedUserStatus() const;   // -1 when there are no contacts
    int isSelectedUserConnectable() const;
    void selectNext();
    void selectUser(const char* name);
    int isFriend(const char* name) const;
    int isSelectedUser(const char* name) const;
    int isUserAllowed(const char* name) const;
    void setApplicationUsers(int applicationIndex, const char* users);
    void reset();

    const char* getCurrentUser() const { return currentUser; }
    const std::vector<USERINFO>& getUsers() const { return contacts; }

  private:
    HB_SKYPEMODEL();
    ~HB_SKYPEMODEL();
    HB_SKYPEMODEL(const HB_SKYPEMODEL&) = delete;
    HB_SKYPEMODEL& operator=(const HB_SKYPEMODEL&) = delete;

    void appendContact(const char* name);
    void setContactStatus(const char* handle, const char* value);
    void notifyListeners();
    const USERINFO* selected() const;

    char className[16];
    char currentUser[USERINFO_NAME_SIZE];
    int selectedIndex;
    std::vector<USERINFO> contacts;
    std::vector<MODELLISTENER*> listeners;

    static HB_SKYPEMODEL* singleton;
};
