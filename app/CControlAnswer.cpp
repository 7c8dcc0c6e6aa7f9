/*
 * Answers the control program's WM_COPYDATA asks. answer checks the ask and takes its text either
 * from stateText or from the controller's record. It caps that text at GATE_ANSWER_MAX bytes,
 * counting the terminating NUL, and sends it back to the asker's window as a WM_COPYDATA of its
 * own. The send waits at most kAnswerTimeoutMs. stateText reads the gate, link, connection and
 * rate figures from the controller on each call.
 */
#include "app/CControlAnswer.h"

#include "app/CVelmoraForTcpCom.h"
#include "common/GateControl.h"
#include "skype/HB_SKYPECOMUSER.h"
#include "skype/HB_SKYPEMODEL.h"

#include <cstdio>
#include <ctime>

namespace {

// The asker waits for our answer inside its own SendMessage; one that hangs
// must not hang the gate.
const UINT kAnswerTimeoutMs = 5000;

std::string keyLine(const char* key, const std::string& value) {
    return std::string(key) + ": " + value + "\n";
}

} // namespace

std::string CControlAnswer::stateText(CVelmoraForTcpCom& controller, long long now) {
    int open = controller.isGateOpen() ? 1 : 0;
    // Linked only when the attach succeeded and the selected user is online.
    int linked = controller.getAttachStatus() == ATTACH_SUCCESS &&
                 controller.getSelectedUserStatus() == USER_STATUS_ONLINE;
    std::vector<ConnectionFacts> up = controller.getCurrentConnections();
    char text[256];
    std::string out =
        keyLine(GATE_KEY_OPEN, open ? "1" : "0") + keyLine(GATE_KEY_LINKED, linked ? "1" : "0");
    // The connection count adds the ended connections ever recorded to those still up: 7 recorded
    // and 1 up gives 8.
    snprintf(text, sizeof text, "%llu",
             controller.getRecord().total() + static_cast<unsigned long long>(up.size()));
    out += keyLine(GATE_KEY_CONNECTIONS, text);
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(up.size()));
    out += keyLine(GATE_KEY_UP, text);
    for (const ConnectionFacts& current : up) {
        // A start at or after now gives 0 seconds rather than a negative count.
        long long seconds = now > current.started ? now - current.started : 0;
        // %.99s bounds the contact so that the counts after it still fit the 256-byte buffer.
        snprintf(text, sizeof text, "contact=%.99s seconds=%lld sent=%llu received=%llu",
                 current.contact, seconds, current.sent, current.received);
        out += keyLine(GATE_KEY_CURRENT, text);
    }
    // Rates are reported only while at least one connection is up.
    if (!up.empty()) {
        snprintf(text, sizeof text, "sent=%.0f received=%.0f", controller.getSentRate(),
                 controller.getReceivedRate());
        out += keyLine(GATE_KEY_RATES, text);
    }
    return out;
}

LRESULT CControlAnswer::answer(HWND gate, WPARAM wParam, LPARAM lParam,
                               CVelmoraForTcpCom& controller) {
    const COPYDATASTRUCT* ask = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    HWND asker = reinterpret_cast<HWND>(wParam);
    // An ask carries no data. The asker's window comes in wParam, and a missing, dead or own
    // window is refused, so a reply goes only to a live window other than this one.
    if (!ask || ask->cbData != 0 || !asker || asker == gate || !IsWindow(asker))
        return FALSE;
    std::string text;
    ULONG_PTR kind;
    if (ask->dwData == GATE_ASK_STATE) {
        text = stateText(controller, static_cast<long long>(time(nullptr)));
        kind = GATE_ANSWER_STATE;
    } else if (ask->dwData == GATE_ASK_LOG) {
        text = controller.getRecord().text();
        kind = GATE_ANSWER_LOG;
    } else {
        return FALSE;
    }
    // The size counts the NUL sent with the text: a text of GATE_ANSWER_MAX characters is cut to
    // GATE_ANSWER_MAX - 1, plus the NUL.
    if (text.size() + 1 > GATE_ANSWER_MAX)
        text.resize(GATE_ANSWER_MAX - 1); // cannot happen with 100 lines; bounded all the same
    COPYDATASTRUCT reply = {};
    reply.dwData = kind;
    reply.cbData = static_cast<DWORD>(text.size() + 1);
    reply.lpData = const_cast<char*>(text.c_str());
    DWORD_PTR ignored = 0;
    // The reply points into text, which lives until this call returns. The send's result is not
    // checked, so a timed-out reply still returns TRUE.
    SendMessageTimeoutA(asker, WM_COPYDATA, reinterpret_cast<WPARAM>(gate),
                        reinterpret_cast<LPARAM>(&reply), SMTO_ABORTIFHUNG | SMTO_NORMAL,
                        kAnswerTimeoutMs, &ignored);
    return TRUE;
}
