// DranvelCtl: operates a running gate from the command line.
//   DranvelCtl close|open|disconnect|select   sends 1225, 1226, 1227 or 1228
//   DranvelCtl status                         prints the panel's state, one
//       "key: value" line each: mode, contact, gate (the open/close button's
//       text), link and peer (the indicator texts), status (the status line);
//       then connections (since the gate started), up (how many now), one
//       current line per connection up (contact, seconds, bytes each way)
//       and, while any is up, rates (bytes/s over all of them)
//   DranvelCtl log                            prints the record of connections,
//       tab-separated under a header line, oldest first
//   DranvelCtl wait open|closed|linked|gone [SECONDS]   returns once the gate
//       is in that state (default: wait 60 s at most)
// Exit codes: 0 the window was found (and answered), or the state was reached;
// 1 no gate runs, 2 bad argument, 3 the gate did not answer in time, 4 the
// wait ran out.
#include "common/GateControl.h"
#include "ctl/CGateAsker.h"
#include "ctl/CGateWindow.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>
#include <string>

namespace {

const DWORD kSendTimeoutMs = 10000;
const DWORD kWaitAskTimeoutMs = 2000; // one look during a wait
const DWORD kWaitPollMs = 250;
const long kWaitDefaultSeconds = 60;
const long kWaitMaxSeconds = 7 * 24 * 3600;

struct Command {
    const char* name;
    UINT message; // 0 for status
};

const Command kCommands[] = {
    {"close", GATE_MSG_CLOSE},   {"open", GATE_MSG_OPEN}, {"disconnect", GATE_MSG_DISCONNECT},
    {"select", GATE_MSG_SELECT}, {"status", 0},           {"log", 0},
}; // "wait" takes arguments and is read before this table

const Command* lookup(const char* name) {
    for (const Command& command : kCommands)
        if (strcmp(command.name, name) == 0)
            return &command;
    return nullptr;
}

int usage(const char* problem) {
    fprintf(stderr, "DranvelCtl: %s\n", problem);
    fprintf(stderr, "usage: DranvelCtl close|open|disconnect|select|status|log\n"
                    "       DranvelCtl wait open|closed|linked|gone [SECONDS]\n");
    return 2;
}

// The "key: value" lines of the gate's state answer, in its order.
std::vector<std::pair<std::string, std::string>> stateLines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            lines.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        start = end + 1;
    }
    return lines;
}

std::map<std::string, std::string> parseState(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const auto& line : stateLines(text))
        fields[line.first] = line.second;
    return fields;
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
    CGateAsker asker;
    std::string answer;
    CGateAsker::Result result = asker.ask(gate.handle(), GATE_ASK_STATE, kSendTimeoutMs, &answer);
    if (result == CGateAsker::TIMED_OUT) {
        fprintf(stderr, "DranvelCtl: the gate did not answer \"status\" in time\n");
        return 3;
    }
    // In the gate's order: a current line per connection up.
    for (const auto& line : stateLines(answer)) {
        const std::string& key = line.first;
        if (key == GATE_KEY_CONNECTIONS || key == GATE_KEY_UP || key == GATE_KEY_CURRENT ||
            key == GATE_KEY_RATES)
            printf("%s: %s\n", key.c_str(), line.second.c_str());
    }
    return 0;
}

int printLog(CGateWindow& gate) {
    CGateAsker asker;
    std::string answer;
    if (asker.ask(gate.handle(), GATE_ASK_LOG, kSendTimeoutMs, &answer) != CGateAsker::ANSWERED) {
        fprintf(stderr, "DranvelCtl: the gate did not answer \"log\" in time\n");
        return 3;
    }
    fputs(answer.c_str(), stdout);
    return 0;
}

// Whether the gate is in the state now; a gate that does not answer is in none.
bool inState(const std::string& state) {
    HWND window = CGateWindow::find();
    if (state == "gone")
        return window == nullptr;
    if (window == nullptr)
        return false;
    CGateAsker asker;
    std::string answer;
    if (asker.ask(window, GATE_ASK_STATE, kWaitAskTimeoutMs, &answer) != CGateAsker::ANSWERED)
        return false;
    std::map<std::string, std::string> fields = parseState(answer);
    if (state == "open")
        return fields[GATE_KEY_OPEN] == "1";
    if (state == "closed")
        return fields[GATE_KEY_OPEN] == "0";
    return fields[GATE_KEY_LINKED] == "1";
}

int waitFor(int argc, char** argv) {
    if (argc < 3 || argc > 4)
        return usage(argc < 3 ? "wait needs a state" : "too many arguments");
    std::string state = argv[2];
    if (state != "open" && state != "closed" && state != "linked" && state != "gone")
        return usage("unknown state (open, closed, linked or gone)");
    long seconds = kWaitDefaultSeconds;
    if (argc == 4) {
        char* end = nullptr;
        errno = 0;
        seconds = strtol(argv[3], &end, 10);
        if (errno != 0 || end == argv[3] || *end != '\0' || seconds < 0 ||
            seconds > kWaitMaxSeconds)
            return usage("SECONDS must be a whole number from 0 to 604800");
    }
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    for (;;) {
        if (inState(state)) {
            printf("%s\n", state.c_str());
            return 0;
        }
        if (GetTickCount64() >= deadline) {
            fprintf(stderr, "DranvelCtl: the gate was not %s within %ld s\n", state.c_str(),
                    seconds);
            return 4;
        }
        Sleep(kWaitPollMs);
    }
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
    if (argc >= 2 && strcmp(argv[1], "wait") == 0) {
        int rc = waitFor(argc, argv);
        fflush(stdout);
        return rc;
    }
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
    int rc;
    if (strcmp(command->name, "status") == 0)
        rc = printStatus(gate);
    else if (strcmp(command->name, "log") == 0)
        rc = printLog(gate);
    else
        rc = sendCommand(gate, *command);
    fflush(stdout);
    return rc;
}
