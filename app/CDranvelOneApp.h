// The program's start: prepares Winsock and the common controls, makes sure one
// instance runs per log-on, reads the two switches of the command line, binds
// standard output (the diagnostics) to a console in debug mode and to the null
// device otherwise, makes the program's folder the current directory (the INI
// file lives there) and shows the main dialog modally. When the dialog closes,
// the program ends.
#pragma once

#include "common/Owners.h"

#include <windows.h>

#include <optional>
#include <string>

// With the main window's title (GATE_WINDOW_TITLE) it names the single-instance mutex.
#define VELMORA_MUTEX_PREFIX "__HOLLOWBROOK__"

class CDranvelOneApp {
  public:
    CDranvelOneApp();
    ~CDranvelOneApp();
    CDranvelOneApp(const CDranvelOneApp&) = delete;
    CDranvelOneApp& operator=(const CDranvelOneApp&) = delete;

    // Runs the whole program; returns the process exit code.
    int run(int argc, char** argv);

    // The folder of the program file, set during start-up.
    static const std::string& programFolder();

    // "__HOLLOWBROOK__" followed by the window title.
    static std::string mutexName();
    // Sets debugMode and localOnly from the arguments after the program name.
    // Only exact, case-sensitive "-S652" and "-NOLOCALONLY" count.
    static void applySwitches(int argc, char** argv);
    // Writes one diagnostic line per argument, as the debug console shows them.
    static void writeArgumentLines(int argc, char** argv);
    // The part of a path before its last backslash; empty without one.
    static std::string folderOf(const char* path);
    // The folder of this program file, from the module itself (not from the
    // command line, whose first element may be quoted or relative).
    static std::string moduleFolder();

  private:
    bool InitInstance(int argc, char** argv);
    bool startSockets();
    bool takeInstanceMutex();
    void bindStandardStreams();
    void enterProgramFolder();
    void raiseTimerResolution();
    void showMainDialog();
    void shutDown();

    HeldMutex instanceMutex;
    std::optional<WinsockSession> winsock;
    bool consoleOpened;
    bool timerResolutionRaised;
};
