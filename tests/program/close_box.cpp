// close_box KIND [TIMEOUT_MS]: waits for a message box of the gate, prints its
// text and presses its first button (IDOK). Lets the program tests see and
// dismiss the boxes of a program without a screen. KIND names the caption:
// "double-start" for the double-start box, "program" for the program's own
// boxes (the Japanese caption is kept here, since a non-ASCII argument does not
// survive the trip from a Linux shell into Wine on every machine).
// Exit code 0 when a box was found and answered, 1 when none came, 2 on misuse.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Search {
    const char* caption;
    HWND found;
};

BOOL CALLBACK match(HWND window, LPARAM param) {
    Search* search = reinterpret_cast<Search*>(param);
    char className[16] = {};
    char title[256] = {};
    GetClassNameA(window, className, sizeof className);
    GetWindowTextA(window, title, sizeof title);
    if (strcmp(className, "#32770") != 0 || strcmp(title, search->caption) != 0)
        return TRUE;
    search->found = window;
    return FALSE;
}

} // namespace

int main(int argc, char** argv) {
    const char* caption = nullptr;
    if (argc >= 2 && strcmp(argv[1], "double-start") == 0)
        caption = "２重起動";
    else if (argc >= 2 && strcmp(argv[1], "program") == 0)
        caption = "DranvelOne";
    if (caption == nullptr) {
        fprintf(stderr, "usage: close_box double-start|program [TIMEOUT_MS]\n");
        return 2;
    }
    DWORD timeout = argc > 2 ? static_cast<DWORD>(strtoul(argv[2], nullptr, 10)) : 10000;
    Search search = {caption, nullptr};
    DWORD started = GetTickCount();
    while (!search.found && GetTickCount() - started < timeout) {
        EnumWindows(match, reinterpret_cast<LPARAM>(&search));
        if (!search.found)
            Sleep(100);
    }
    if (!search.found) {
        fprintf(stderr, "close_box: no box titled as asked\n");
        return 1;
    }
    char text[512] = {};
    // The text of a message box is its static control 0xFFFF.
    SendMessageTimeoutA(GetDlgItem(search.found, 0xFFFF), WM_GETTEXT, sizeof text - 1,
                        reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, nullptr);
    printf("%s\n", text);
    fflush(stdout);
    PostMessageA(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
}
