/*
 * Keeps the program's picture of its messenger account (the current user, the contacts with online
 * states and application flags, and the selected peer) and rebuilds it from the lines the command
 * channel routes here. The constructor registers with the channel, so a successful attach makes
 * the model send the friend search. The USERS reply replaces the contact list, then queries each
 * contact's online status and the current user's handle. The USER replies that follow update
 * states or add new buddies. Listeners are told after each change of list, flags or selection.
 */
#include "skype/HB_SKYPEMODEL.h"

#include "common/diag.h"
#include "common/text.h"
#include "settings/CVelmoraPropaty.h"
#include "skype/HB_SKYPECOM.h"
#include "skype/MessengerCommands.h"
#include "skype/nextToken.h"

#include <cstring>

namespace {

// Names live in 50-byte fields. A longer handle is kept as its first 49 bytes
// (cut at a character boundary), and compared the same way, so it still finds
// its own record.
bool sameName(const char* stored, const char* name) {
    // A null on either side never matches, even another null.
    if (!stored || !name)
        return false;
    char a[USERINFO_NAME_SIZE];
    char b[USERINFO_NAME_SIZE];
    copyText(a, stored);
    copyText(b, name);
    return strcmp(a, b) == 0;
}

// Only the first seven bytes are compared, so "OFFLINE" or "UNKNOWN" with any tail counts as
// offline. Every other value, such as "AWAY" or an empty one, counts as online.
int statusFromValue(const char* value) {
    if (strncmp(value, "OFFLINE", 7) == 0 || strncmp(value, "UNKNOWN", 7) == 0)
        return USER_STATUS_OFFLINE;
    return USER_STATUS_ONLINE;
}

} // namespace

HB_SKYPEMODEL* HB_SKYPEMODEL::singleton = nullptr;

// Built on first use. Because the constructor registers with the channel, this first call also
// subscribes the model to incoming lines.
HB_SKYPEMODEL* HB_SKYPEMODEL::instance() {
    if (!singleton)
        singleton = new HB_SKYPEMODEL();
    return singleton;
}

// After this, the next instance() call builds and registers a fresh, empty model.
void HB_SKYPEMODEL::destroyInstance() {
    delete singleton;
    singleton = nullptr;
}

HB_SKYPEMODEL::HB_SKYPEMODEL() : selectedIndex(0) {
    copyText(className, "HB_SKYPEMODEL");
    memset(currentUser, 0, sizeof currentUser);
    HB_SKYPECOM::instance()->addUser(this);
}

HB_SKYPEMODEL::~HB_SKYPEMODEL() = default;

void HB_SKYPEMODEL::addListener(MODELLISTENER* listener) {
    listeners.push_back(listener);
}

// Null entries are skipped; listeners are never removed, so each stays in the list for the model's
// life.
void HB_SKYPEMODEL::notifyListeners() {
    for (size_t i = 0; i < listeners.size(); ++i)
        if (listeners[i])
            listeners[i]->notifyModelChange();
}

// Only a successful attach sends anything: the friend search whose reply comes back through
// notifyUsers.
void HB_SKYPEMODEL::notifyConnectStatsuChange(int status) {
    if (status == ATTACH_SUCCESS)
        HB_SKYPECOM::instance()->sendCommand(MESSENGER_SEARCH_FRIENDS);
}

void HB_SKYPEMODEL::notifyCurrentUser(const char* text) {
    char token[1024];
    // With no delimiter the handle ends at white space or ASCII punctuation. copyText then keeps
    // at most the 50-byte field.
    nextToken(text, token, nullptr);
    copyText(currentUser, token);
    diagPrintf("HB_SKYPEMODEL::notifyCurrentUser(%s)\n", text ? text : "");
}

void HB_SKYPEMODEL::notifyCurrentUserOnlineStatus(const char* text) {
    diagPrintf("HB_SKYPEMODEL::notifyCurrentUserOnlineStatus(%s)\n", text ? text : "");
}

void HB_SKYPEMODEL::appendContact(const char* name) {
    USERINFO user = {};
    copyText(user.name, name);
    user.status = USER_STATUS_OFFLINE;
    contacts.push_back(user);
}

// The reply replaces the list wholesale, so every application flag is lost and restarts at zero
// through appendContact.
void HB_SKYPEMODEL::notifyUsers(const char* text) {
    contacts.clear();
    char token[1024];
    const char* rest = text;
    do {
        // For "a, b," the words are "a", then "b" (leading blank skipped), then an empty one at
        // the end, where nextToken returns null and the loop stops.
        rest = nextToken(rest, token, ",");
        // "a, b," or an empty reply holds empty words; they name nobody.
        if (token[0])
            appendContact(token);
    } while (rest);
    // A new list always starts with its first contact selected, even when it is empty.
    selectedIndex = 0;
    notifyListeners();

    HB_SKYPECOM* channel = HB_SKYPECOM::instance();
    char command[1024];
    // Stored names are at most 49 bytes, so each query fits the 1024-byte buffer. Each reply
    // arrives later as a USER line for notifyUser.
    for (size_t i = 0; i < contacts.size(); ++i) {
        formatGetUserOnlineStatus(command, sizeof command, contacts[i].name);
        channel->sendCommand(command);
    }
    // Sent after the status queries; its reply reaches notifyCurrentUser.
    channel->sendCommand(MESSENGER_GET_CURRENT_USER_HANDLE);
}

void HB_SKYPEMODEL::notifyUser(const char* text) {
    char handle[1024];
    char property[1024];
    char value[1024];
    // The handle ends only at white space or a space, while property and value stop at punctuation
    // too. For "alice ONLINESTATUS ONLINE" the result is handle "alice", property "ONLINESTATUS"
    // and value "ONLINE". A line that ends after the handle or the property is dropped.
    const char* rest = nextToken(text, handle, " ");
    if (!rest)
        return;
    rest = nextToken(rest, property, nullptr);
    if (!rest)
        return;
    nextToken(rest, value, nullptr);
    if (strncmp(property, "ONLINESTATUS", 12) == 0) {
        setContactStatus(handle, value);
    } else if (strncmp(property, "BUDDYSTATUS", 11) == 0) {
        // A buddy status starting with '3' adds an unknown handle. The new contact stays offline
        // until a status line for it arrives.
        if (value[0] == '3' && handle[0] && !isFriend(handle))
            appendContact(handle);
    }
}

// Status lines about the current user and about unknown handles change nothing; only the first
// matching contact is updated.
void HB_SKYPEMODEL::setContactStatus(const char* handle, const char* value) {
    int status = statusFromValue(value);
    if (sameName(handle, currentUser))
        return;
    for (USERINFO& user : contacts) {
        if (sameName(user.name, handle)) {
            user.status = status;
            return;
        }
    }
}

const USERINFO* HB_SKYPEMODEL::selected() const {
    if (contacts.empty() || selectedIndex < 0 ||
        static_cast<size_t>(selectedIndex) >= contacts.size())
        return nullptr;
    return &contacts[selectedIndex];
}

const char* HB_SKYPEMODEL::getSelectedUser() const {
    const USERINFO* user = selected();
    return user ? user->name : nullptr;
}

int HB_SKYPEMODEL::getSelectedUserStatus() const {
    const USERINFO* user = selected();
    return user ? user->status : -1;
}

// Connectable when any of the five application flags is set.
int HB_SKYPEMODEL::isSelectedUserConnectable() const {
    const USERINFO* user = selected();
    if (!user)
        return 0;
    for (int flag : user->application)
        if (flag)
            return 1;
    return 0;
}

// Stepping past the last contact wraps to the first. An empty list keeps its index, but listeners
// are still told.
void HB_SKYPEMODEL::selectNext() {
    if (!contacts.empty()) {
        ++selectedIndex;
        if (selectedIndex < 0 || static_cast<size_t>(selectedIndex) >= contacts.size())
            selectedIndex = 0;
    }
    notifyListeners();
}

// Uses whole-string strcmp rather than sameName, so the name must equal the stored, possibly cut,
// name. The last match wins, and an unknown name leaves the selection as it was.
void HB_SKYPEMODEL::selectUser(const char* name) {
    for (size_t i = 0; name && i < contacts.size(); ++i)
        if (strcmp(contacts[i].name, name) == 0)
            selectedIndex = static_cast<int>(i);
    notifyListeners();
}

int HB_SKYPEMODEL::isFriend(const char* name) const {
    for (const USERINFO& user : contacts)
        if (sameName(user.name, name))
            return 1;
    return 0;
}

int HB_SKYPEMODEL::isSelectedUser(const char* name) const {
    const USERINFO* user = selected();
    return user && sameName(user->name, name) ? 1 : 0;
}

int HB_SKYPEMODEL::isUserAllowed(const char* name) const {
    // Without a settings store, only the selected contact may come in.
    CVelmoraPropaty* settings = CVelmoraPropaty::getInstance();
    // A nonzero setting admits any contact; zero admits only the selected one.
    int anyContact = settings ? settings->getEnableUser() : 0;
    return anyContact ? isFriend(name) : isSelectedUser(name);
}

// An index outside 0..4 returns without telling listeners. Otherwise this application's flags are
// cleared first, so only the names in this reply end up flagged: for "bob carol", just bob and
// carol get 1.
void HB_SKYPEMODEL::setApplicationUsers(int applicationIndex, const char* users) {
    if (applicationIndex < 0 || applicationIndex >= USERINFO_APPLICATIONS)
        return;
    for (USERINFO& user : contacts)
        user.application[applicationIndex] = 0;
    char token[1024];
    const char* rest = users;
    do {
        rest = nextToken(rest, token, " ");
        // In a do-while, continue jumps to the condition, so an empty word still ends the loop
        // once rest is null.
        if (!token[0])
            continue;
        for (USERINFO& user : contacts)
            if (sameName(user.name, token))
                user.application[applicationIndex] = 1;
    } while (rest);
    notifyListeners();
}

// Clears the account data but keeps the listeners and the channel registration.
void HB_SKYPEMODEL::reset() {
    memset(currentUser, 0, sizeof currentUser);
    selectedIndex = 0;
    contacts.clear();
    notifyListeners();
}
