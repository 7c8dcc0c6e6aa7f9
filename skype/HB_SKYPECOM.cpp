#include "skype/HB_SKYPECOM.h"

#include "common/diag.h"
#include "common/text.h"
#include "skype/HB_WINDOW.h"

#include <cstring>

namespace {

const UINT_PTR kDiscoverTimer = 1;
const UINT kDiscoverPeriodMs = 5000;
// A hung client must not freeze the window: the send gives up and takes the
// failure path instead.
const UINT kSendTimeoutMs = 10000;
// Tells the receivers about a failed send once the failing caller is done.
const UINT kDetachNotice = WM_APP + 0x21;
// Dispatches lines that arrived while a send was in progress.
const UINT kDrainLines = WM_APP + 0x22;
// Far above any line the program asks for (a READ reply carries at most about
// 21 KB); anything longer is not a line of this protocol.
const size_t kMaxLineBytes = 1 << 20;

enum class Route { A2A, Ignore, CurrentUser, CurrentUserStatus, Users, User };

struct Keyword {
    const char* text;
    size_t length;
    Route route;
};

// First match wins, so the longer words sharing a beginning come first.
const Keyword kKeywords[] = {
    {"CREATE", 6, Route::A2A},
    {"DELETE", 6, Route::A2A},
    {"ALTER", 5, Route::A2A},
    {"APPLICATION", 11, Route::A2A},
    {"CONNSTATUS", 10, Route::Ignore},
    {"CURRENTUSERHANDLE", 17, Route::CurrentUser},
    {"USERSTATUS", 10, Route::CurrentUserStatus},
    {"USERS", 5, Route::Users},
    {"USER", 4, Route::User},
    {"CALL", 4, Route::Ignore},
};

int precisionOf(size_t count) {
    return count > 512 ? 512 : static_cast<int>(count);
}

} // namespace

HB_SKYPECOM* HB_SKYPECOM::singleton = nullptr;

HB_SKYPECOM* HB_SKYPECOM::instance() {
    if (!singleton)
        singleton = new HB_SKYPECOM();
    return singleton;
}

void HB_SKYPECOM::destroyInstance() {
    HB_SKYPECOM* old = singleton;
    if (!old)
        return;
    delete old;
    singleton = nullptr;
}

HB_SKYPECOM::HB_SKYPECOM()
    : parent(nullptr), attachMessage(0), discoverMessage(0), skypeWindow(nullptr),
      attachStatus(ATTACH_NONE), sendDepth(0), drainPosted(false), detachNoticePosted(false),
      detachNoticeOwed(false) {
    copyText(className, "HB_SKYPECOM");
    logCopy[0] = '\0';
    attachMessage = RegisterWindowMessageA("SkypeControlAPIAttach");
    diagPrintf("RegisterWindowMessage(Get SkypeControlAPIAttach Message):message=%x\n",
               attachMessage);
    discoverMessage = RegisterWindowMessageA("SkypeControlAPIDiscover");
    diagPrintf("RegisterWindowMessage(Get SkypeControlAPIDiscover):message=%x\n", discoverMessage);
}

HB_SKYPECOM::~HB_SKYPECOM() {
    // Normally the window already went with its owner; if not, it must not
    // outlive the object its procedure reports to.
    ownWindow.reset();
}

void HB_SKYPECOM::addUser(HB_SKYPECOMUSER* user) {
    users.push_back(user);
}

void HB_SKYPECOM::start(HWND parentWindow) {
    if (ownWindow)
        return; // one hidden window per channel
    parent = parentWindow;
    window =
        std::make_unique<HB_WINDOW>(parent, "SKYPEWINDOW", nullptr, &HB_SKYPECOM::skypeWndProc);
    HINSTANCE module =
        parent ? reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)) : nullptr;
    window->setInstance(module ? module : GetModuleHandleA(nullptr));
    window->registerClass();
    ownWindow.reset(window->create());
    // The timer belongs to this window, so a channel made again later gets its own.
    if (ownWindow)
        SetTimer(ownWindow.get(), kDiscoverTimer, kDiscoverPeriodMs, nullptr);
    diagPrintf("Message to skype(0):skypeControlAPIDiscover\n");
    broadcastMessage();
}

void HB_SKYPECOM::broadcastMessage() {
    if (skypeWindow || !ownWindow)
        return;
    BOOL ret =
        PostMessageA(HWND_BROADCAST, discoverMessage, reinterpret_cast<WPARAM>(ownWindow.get()), 0);
    diagPrintf("●<-broadcastMessage() to skype ret=%d\n", ret);
}

int HB_SKYPECOM::sendCommand(const char* command) {
    if (!command)
        command = "";
    size_t length = strlen(command);
    COPYDATASTRUCT record = {};
    record.dwData = 0;
    record.cbData = static_cast<DWORD>(length + 1);
    record.lpData = const_cast<char*>(command);
    copyText(logCopy, command);
    diagPrintf("<-(%u): %.*s\n", 0u, precisionOf(record.cbData), logCopy);

    DWORD_PTR result = 0;
    LRESULT delivered = 0;
    ++sendDepth;
    if (skypeWindow)
        delivered =
            SendMessageTimeoutA(skypeWindow, WM_COPYDATA, reinterpret_cast<WPARAM>(ownWindow.get()),
                                reinterpret_cast<LPARAM>(&record), SMTO_NORMAL | SMTO_ABORTIFHUNG,
                                kSendTimeoutMs, &result);
    --sendDepth;
    if (!delivered)
        result = 0;
    if (result == 0) {
        failSend(0);
        return 0;
    }
    if (sendDepth == 0 && !pending.empty() && !drainPosted && ownWindow)
        drainPosted = PostMessageA(ownWindow.get(), kDrainLines, 0, 0) != 0;
    int ret = static_cast<int>(result);
    return ret ? ret : 1;
}

// The callers of sendCommand (a stream writing, the model walking its contacts)
// may be freed by what the receivers do on ATTACH_NONE, so they are told from
// the message loop, not from here.
void HB_SKYPECOM::failSend(LRESULT result) {
    diagPrintf("Message to skype failure!!! ret=%d\n", static_cast<int>(result));
    diagPrintf("★LUMCORSTATUS CHANGE SKYPECONTROLAPI_NO_ATTACH\n");
    skypeWindow = nullptr;
    attachStatus = ATTACH_NONE;
    detachNoticeOwed = true;
    if (!detachNoticePosted && ownWindow)
        detachNoticePosted = PostMessageA(ownWindow.get(), kDetachNotice, 0, 0) != 0;
}

void HB_SKYPECOM::onDetachNotice() {
    detachNoticePosted = false;
    if (detachNoticeOwed)
        tellDetached();
}

// Lines still waiting were sent by the client before the failure, so they go
// first, in order, as every line does. Sends they cause fail at once and are
// covered by this same notice.
void HB_SKYPECOM::tellDetached() {
    drainPending();
    detachNoticeOwed = false;
    for (size_t i = 0; i < users.size(); ++i)
        if (users[i])
            users[i]->notifyConnectStatsuChange(ATTACH_NONE);
}

void HB_SKYPECOM::notifyStatus() {
    for (size_t i = 0; i < users.size(); ++i)
        if (users[i])
            users[i]->notifyConnectStatsuChange(attachStatus);
}

LRESULT CALLBACK HB_SKYPECOM::skypeWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!singleton)
        return DefWindowProcA(hwnd, message, wParam, lParam);
    return singleton->handleMessage(hwnd, message, wParam, lParam);
}

LRESULT HB_SKYPECOM::handleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        diagPrintf("HB_SKYPECOM::skypeWndProc() WM_DESTROY MESSAGE\n");
        if (hwnd == ownWindow.get())
            ownWindow.release(); // going already
        PostQuitMessage(0);
        return 0;
    case WM_COPYDATA:
        return receive(reinterpret_cast<HWND>(wParam),
                       reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    case WM_TIMER:
        broadcastMessage();
        return 0;
    case kDetachNotice:
        onDetachNotice();
        return 0;
    case kDrainLines:
        drainPending();
        return 0;
    default:
        if (attachStep(message, wParam, lParam))
            return 1;
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

int HB_SKYPECOM::attachStep(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != attachMessage || attachMessage == 0)
        return 0;
    // An answer after a failed send comes after its ATTACH_NONE, or the
    // receivers would never reset and the old streams would outlive the link.
    if (detachNoticeOwed) {
        // Inside a send the receivers must not be reset under the sending
        // caller: the answer waits in the queue behind the notice.
        if (sendDepth > 0) {
            PostMessageA(ownWindow.get(), message, wParam, lParam);
            return 1;
        }
        tellDetached();
    }
    applyAttachCode(reinterpret_cast<HWND>(wParam), lParam);
    notifyStatus();
    diagPrintf("**MSG OWARI\n");
    return 1;
}

void HB_SKYPECOM::applyAttachCode(HWND client, LPARAM code) {
    switch (code) {
    case 0:
        diagPrintf("CTLAPI->:SKYPECONTROLAPI_ATTACH_SUCCESS, SkypeHandle=%x\n",
                   static_cast<unsigned>(reinterpret_cast<UINT_PTR>(client)));
        attachStatus = ATTACH_SUCCESS;
        skypeWindow = client;
        break;
    case 1:
        // A late pending answer never undoes an attach.
        if (attachStatus != ATTACH_SUCCESS)
            attachStatus = ATTACH_PENDING_AUTHORIZATION;
        diagPrintf("CTLAPI->:SKYPECONTROLAPI_ATTACH_PENDING_AUTHORIZATION\n");
        break;
    case 2:
        diagPrintf("CTLAPI->:SKYPECONTROLAPI_ATTACH_REFUSE\n");
        attachStatus = ATTACH_REFUSED;
        break;
    case 3:
        diagPrintf("CTLAPI->:SKYPECONTROLAPI_ATTCH_NOT_AVAILABLE\n");
        attachStatus = ATTACH_NOT_AVAILABLE;
        break;
    case 0x8001:
        attachStatus = ATTACH_API_AVAILABLE;
        diagPrintf("CTLAPI->:SKYPECONTROLAPI_ATTCH_API_AVAILABLE\n");
        break;
    default:
        break;
    }
}

LRESULT HB_SKYPECOM::receive(HWND sender, const COPYDATASTRUCT* record) {
    // Only the attached client may talk to us; while detached nobody is (a
    // sender handle of 0 is not an attached client).
    if (!record || !skypeWindow || sender != skypeWindow)
        return 0;
    size_t count = record->lpData ? record->cbData : 0;
    const char* data = static_cast<const char*>(record->lpData);
    // An owned, terminated copy: the receivers get a NUL-terminated text even
    // when the sender's bytes carry no NUL, and never see past them.
    std::string line;
    if (count)
        line.assign(data, strnlen(data, count < kMaxLineBytes ? count : kMaxLineBytes));
    copyTextN(logCopy, sizeof logCopy, line.data(), line.size());
    diagPrintf("->(%u): %.*s\n", static_cast<unsigned>(record->dwData), precisionOf(count),
               logCopy);
    if (count == 0 || count > kMaxLineBytes)
        return 1;
    // Lines that arrive inside a send (or behind lines still waiting) keep
    // their order and wait until the sending caller is done.
    if (sendDepth > 0 || !pending.empty()) {
        pending.push_back(std::move(line));
        if (sendDepth == 0 && !drainPosted && ownWindow)
            drainPosted = PostMessageA(ownWindow.get(), kDrainLines, 0, 0) != 0;
        return 1;
    }
    dispatch(line);
    return 1;
}

void HB_SKYPECOM::drainPending() {
    drainPosted = false;
    if (sendDepth > 0)
        return; // the send in progress posts again when it ends
    while (!pending.empty()) {
        std::string line = std::move(pending.front());
        pending.pop_front();
        dispatch(line);
    }
}

void HB_SKYPECOM::dispatch(const std::string& line) {
    const Keyword* match = nullptr;
    for (const Keyword& k : kKeywords) {
        if (line.compare(0, k.length, k.text) == 0) {
            match = &k;
            break;
        }
    }
    if (!match) {
        diagPrintf("未サポートの書式\n");
        return;
    }
    // Skip the keyword and one separator, but never past the text.
    size_t offset = match->length + 1 < line.size() ? match->length + 1 : line.size();
    const char* whole = line.c_str();
    const char* rest = whole + offset;
    for (size_t i = 0; i < users.size(); ++i) {
        HB_SKYPECOMUSER* user = users[i];
        if (!user)
            continue;
        switch (match->route) {
        case Route::A2A:
            user->notifyA2Adata(whole);
            break;
        case Route::CurrentUser:
            user->notifyCurrentUser(rest);
            break;
        case Route::CurrentUserStatus:
            user->notifyCurrentUserOnlineStatus(rest);
            break;
        case Route::Users:
            user->notifyUsers(rest);
            break;
        case Route::User:
            user->notifyUser(rest);
            break;
        case Route::Ignore:
            return;
        }
    }
}
