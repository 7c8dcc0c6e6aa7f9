// GateProbe.exe: a stand-in's gate for scripts. It discovers the stand-in of
// its prefix (one PC) and prints "attach CODE" for each attach message and
// "line TEXT" for each line it is sent. Control lines on standard input:
// "cmd LINE" sends LINE and prints "result N", "discover", "vanish" (destroys
// its window, as a crashed gate would), "quit". "nested" is printed if a line
// ever arrives inside one of its own sends.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/Owners.h"
#include "tests/standin/GateRole.h"

namespace {

constexpr UINT kLineMessage = WM_APP + 7;

DWORD WINAPI readInput(LPVOID param) {
    DWORD mainThread = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(param));
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') {
            PostThreadMessageA(mainThread, kLineMessage, 0,
                               reinterpret_cast<LPARAM>(new std::string(line)));
            line.clear();
        } else if (c != '\r' && line.size() < 100000) {
            line.push_back(c);
        }
    }
    PostThreadMessageA(mainThread, kLineMessage, 0, 0);
    return 0;
}

void print(const char* kind, const std::string& text) {
    std::printf("%s %s\n", kind, text.c_str());
    std::fflush(stdout);
}

// Returns false when the probe should end.
bool onControl(GateRole& gate, const std::string* line) {
    if (!line || *line == "quit") {
        return false;
    }
    if (line->compare(0, 4, "cmd ") == 0) {
        int nestedBefore = gate.nestedDeliveries();
        print("result", std::to_string(gate.command(line->substr(4))));
        if (gate.nestedDeliveries() != nestedBefore) {
            print("nested", *line);
        }
    } else if (*line == "discover") {
        gate.discover();
    } else if (*line == "vanish") {
        gate.vanish();
        print("vanished", "");
    }
    return true;
}

} // namespace

int main() {
    GateRole gate;
    gate.onLine = [](const std::string& line) { print("line", line); };
    gate.onAttach = [](int code) { print("attach", std::to_string(code)); };
    ScopedHandle reader(CreateThread(
        nullptr, 0, readInput,
        reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(GetCurrentThreadId())), 0, nullptr));
    gate.discover();
    print("probe", "ready");
    MSG msg;
    bool running = true;
    while (running && GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kLineMessage && !msg.hwnd) {
            std::string* line = reinterpret_cast<std::string*>(msg.lParam);
            running = onControl(gate, line);
            delete line;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    gate.vanish();
    // The reader ends with the end of input; a quit line leaves it waiting.
    if (WaitForSingleObject(reader.get(), 1000) == WAIT_TIMEOUT) {
        CancelSynchronousIo(reader.get());
        WaitForSingleObject(reader.get(), 1000);
    }
    return 0;
}
