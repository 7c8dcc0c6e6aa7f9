#include "ui/CMsg.h"

#include "common/text.h"
#include "skype/HB_SKYPECOMUSER.h"

namespace {
const int kMessageUpdates = 6;
}

CMsg::~CMsg() = default;

void CMsg::setMessage(const char* newText) {
    messageTicks = kMessageUpdates;
    message = newText ? newText : "";
    text = message;
}

void CMsg::update() {
    if (messageTicks > 0) {
        text = message;
        --messageTicks;
        return;
    }
    switch (attachStatus) {
    case ATTACH_NONE:
        text = "通信ドライバと未接続";
        break;
    case ATTACH_PENDING_AUTHORIZATION:
        text = "通信ドライバと認証中";
        break;
    case ATTACH_REFUSED:
        text = "通信ドライバと切断中";
        break;
    case ATTACH_SUCCESS:
        showGateState();
        break;
    default:
        break; // not-available states keep whatever the line shows
    }
}

// Rates are shown in units of 1000 bytes per second with one decimal, over
// all connections; the count shows once more than one is up, so the line of a
// single connection reads as it always did.
void CMsg::showGateState() {
    if (!gateOpen) {
        text = "Gateは閉じています";
        return;
    }
    char open[64];
    if (connectionsUp > 1)
        formatText(open, sizeof open, "Gateは開いています 接続:%d", connectionsUp);
    else
        formatText(open, sizeof open, "%s", "Gateは開いています");
    double s = sendRate / 1000.0;
    double r = receiveRate / 1000.0;
    if (s > 0 || r > 0) {
        char buffer[256];
        formatText(buffer, sizeof buffer, "%s S:%.1f,R:%.1f [KB/S]", open, s, r);
        text = buffer;
    } else {
        text = open;
    }
}
