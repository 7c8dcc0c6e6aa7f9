#include "standin/StandIn.h"

#include <cstdlib>
#include <memory>

#include "common/diag.h"
#include "standin/gate/LineWords.h"

// The hub and window get the messenger as their listener, and the messenger gets the hub and
// window, so each holds a reference to the others.
StandIn::StandIn(const StandInConfig& config)
    : config(config), hub(config, messenger), window(config.attach, messenger),
      messenger(config, hub, window) {}

// The console reader stops before the hub does.
StandIn::~StandIn() {
    console.stop();
    hub.stop();
}

bool StandIn::start(HINSTANCE instance, std::string& error) {
    if (!window.create(instance, error)) {
        return false;
    }
    // Messages the window does not handle itself are passed to onMessage.
    window.setOtherMessages([this](UINT message, WPARAM wParam, LPARAM lParam) {
        return onMessage(message, wParam, lParam);
    });
    if (!hub.start(window.hwnd(), ApiWindow::kSocketMessage, error)) {
        return false;
    }
    // The 1000 ms timer drives hub.tick and window.checkGate, and the 20 ms timer drives
    // flushPending; onMessage tells them apart by their ids.
    SetTimer(window.hwnd(), ApiWindow::kHousekeepingTimer, 1000, nullptr);
    SetTimer(window.hwnd(), ApiWindow::kFlushTimer, 20, nullptr);
    hub.tick(); // dial the contacts now rather than a second from now
    // The console starts last, so control lines can only arrive once the hub is running.
    if (!console.start(window.hwnd(), ApiWindow::kConsoleMessage)) {
        error = "cannot start reading standard input";
        return false;
    }
    diagPrintf("stand-in %s ready (%u contacts)\n", config.handle.c_str(),
               static_cast<unsigned>(config.contacts.size()));
    return true;
}

int StandIn::run() {
    MSG msg = MSG();
    bool quit = false;
    while (!quit) {
        // Each round blocks in waitForWork, drains every queued message, and then polls XMPP, even
        // when the wait only timed out.
        waitForWork();
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (XmppClient* xmpp = hub.xmppClient()) {
            xmpp->poll();
        }
    }
    // Control lines still queued own their strings.
    while (PeekMessageA(&msg, window.hwnd(), ApiWindow::kConsoleMessage, ApiWindow::kConsoleMessage,
                        PM_REMOVE)) {
        // Each leftover console message's lParam is taken back into a unique_ptr and freed at the
        // end of the loop body.
        std::unique_ptr<std::string> unread(reinterpret_cast<std::string*>(msg.lParam));
    }
    diagPrintf("stand-in %s stopping\n", config.handle.c_str());
    return static_cast<int>(msg.wParam);
}

// Window messages wake the loop; with an XMPP account, so does the server's
// socket having data, and stanzas waiting to be written (every 2 ms) or the
// library's own timers (every 50 ms) bring it round again.
void StandIn::waitForWork() {
    XmppClient* xmpp = hub.xmppClient();
    HANDLE socketEvent = xmpp ? xmpp->socketEvent() : nullptr;
    DWORD timeout = !xmpp ? INFINITE : xmpp->busy() ? 2 : 50;
    // QS_ALLINPUT lets any newly queued message end the wait, not only the socket event or the
    // timeout.
    MsgWaitForMultipleObjects(socketEvent ? 1 : 0, socketEvent ? &socketEvent : nullptr, FALSE,
                              timeout, QS_ALLINPUT);
}

bool StandIn::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case ApiWindow::kSocketMessage:
        hub.onSocketMessage(wParam, lParam);
        return true;
    case ApiWindow::kConsoleMessage: {
        // The string is freed when this case ends; a null lParam marks the end of standard input
        // and quits just as the quit command does.
        std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
        if (!line) {
            diagPrintf("control: end of input\n");
            PostQuitMessage(0);
            return true;
        }
        onControl(*line);
        return true;
    }
    case WM_TIMER:
        if (wParam == ApiWindow::kFlushTimer) {
            hub.flushPending();
            return true;
        }
        // Timers other than the two started in start are left unhandled by returning false.
        if (wParam != ApiWindow::kHousekeepingTimer) {
            return false;
        }
        hub.tick();
        window.checkGate();
        return true;
    default:
        return false;
    }
}

void StandIn::onControl(const std::string& line) {
    // Only the first word is the verb. quit, offline and online take no argument, drop and send
    // need one, and attach passes anything to its parser. A blank line is ignored, and any other
    // line prints the usage.
    LineWords words(line);
    std::string verb = words.word();
    std::string argument = words.rest();
    diagPrintf("control: %.200s\n", line.c_str());
    if (verb == "quit" && argument.empty()) {
        PostQuitMessage(0);
    } else if (verb == "offline" && argument.empty()) {
        messenger.setOnline(false);
    } else if (verb == "online" && argument.empty()) {
        messenger.setOnline(true);
    } else if (verb == "drop" && !argument.empty()) {
        hub.drop(argument, "dropped by command");
    } else if (verb == "attach") {
        onAttachCommand(argument);
    } else if (verb == "send" && !argument.empty()) {
        // The warning does not stop delivery; window.deliver still gets the line.
        if (!window.attached()) {
            diagPrintf("control: no gate is attached\n");
        }
        window.deliver(argument);
    } else if (!verb.empty()) {
        diagPrintf("control: unknown command (offline, online, drop HANDLE, attach CODE, send "
                   "LINE, quit)\n");
    }
}

void StandIn::onAttachCommand(const std::string& argument) {
    char* end = nullptr;
    // Base 0 accepts decimal, 0x-prefixed hex or 0-prefixed octal: "0x8001" gives 32769 and "010"
    // gives 8. Empty text, trailing characters or a value above 0xFFFF print the usage instead.
    unsigned long code = std::strtoul(argument.c_str(), &end, 0);
    if (argument.empty() || *end != '\0' || code > 0xFFFF) {
        diagPrintf("control: attach needs a code such as 0, 1, 2, 3 or 0x8001\n");
        return;
    }
    window.sendAttachCode(static_cast<int>(code));
}
