// DranvelCtl: operates a running gate from the command line.
//   DranvelCtl close|open|disconnect|select   sends 1225, 1226, 1227 or 1228
//   DranvelCtl status                         prints the panel's state, one
//       "key: value" line each: mode, contact, gate (the open/close button's
//       text), link and peer (the indicator texts), status (the status line)
// Exit codes: 0 the window was found (and answered), 1 no gate runs,
// 2 bad argument, 3 the gate did not answer in time.
#include "ctl/CGateWindow.h"

#include <cstdio>
#include <cstring>

namespace {

const DWORD kSendTimeoutMs = 10000;

struct Command {
    const char* name;
    UINT message; // 0 for status
};

const Command kCommands[] = {
    {"close", GATE_MSG_CLOSE},   {"open", GATE_MSG_OPEN},  {"disconnect", GATE_MSG_DISCONNECT},
    {"select", GATE_MSG_SELECT}, {"status", 0},
};

const Command* lookup(const char* name) {
    for (const Command& command : kCommands)
        if (strcmp(command.name, name) == 0)
            return &command;
    return nullptr;
}

int usage(const char* problem) {
    fprintf(stderr, "DranvelCtl: %s\n", problem);
    fprintf(stderr, "usage: DranvelCtl close|open|disconnect|select|status\n");
    return 2;
}

int printStatus(CGateWindow& gate) {
    GateStatus status;
    if (!gate.readStatus(&status)) {
        fprintf(stderr, "DranvelCtl: the gate window shows no panel\n");
        return 3;
    }
    printf("mode: %s\n", status.mode.c_str());
    printf("contact: %s\n", status.contact.c_str());
    printf("gate: %s\n", status.gate.c_str());
    printf("link: %s\n", status.link.c_str());
    printf("peer: %s\n", status.peer.c_str());
    printf("status: %s\n", status.statusLine.c_str());
    return 0;
}

int sendCommand(CGateWindow& gate, const Command& command) {
    LRESULT result = 0;
    if (!gate.send(command.message, kSendTimeoutMs, &result)) {
        fprintf(stderr, "DranvelCtl: the gate did not answer \"%s\" in time\n", command.name);
        return 3;
    }
    printf("sent %s (message %u), answer %ld\n", command.name, command.message,
           static_cast<long>(result));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return usage(argc < 2 ? "missing command" : "too many arguments");
    const Command* command = lookup(argv[1]);
    if (command == nullptr)
        return usage("unknown command");
    HWND window = CGateWindow::find();
    if (window == nullptr) {
        fprintf(stderr, "DranvelCtl: no DranvelOne window is running\n");
        return 1;
    }
    CGateWindow gate(window);
    int rc = command->message == 0 ? printStatus(gate) : sendCommand(gate, *command);
    fflush(stdout);
    return rc;
}
