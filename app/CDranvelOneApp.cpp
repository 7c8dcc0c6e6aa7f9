#include "app/CDranvelOneApp.h"

#include "app/CDranvelOneDlg.h"
#include "common/GateControl.h"
#include "common/diag.h"
#include "common/flags.h"

#include <commctrl.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const UINT kIdsSocketsFailed = 103;

std::string& folderStore() {
    static std::string folder;
    return folder;
}

// A handle that the process was started with (a pipe, file or terminal) is
// where whoever started us reads the diagnostics; a program started from the
// desktop has none.
bool hasInheritedOutput() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE &&
           GetFileType(output) != FILE_TYPE_UNKNOWN;
}

void showSocketsFailure() {
    char text[256] = {};
    if (LoadStringA(GetModuleHandleA(nullptr), kIdsSocketsFailed, text, sizeof text) <= 0)
        return;
    MessageBoxA(nullptr, text, "DranvelOne", MB_OK | MB_ICONSTOP);
}

} // namespace

CDranvelOneApp::CDranvelOneApp() : consoleOpened(false), timerResolutionRaised(false) {}

CDranvelOneApp::~CDranvelOneApp() {
    shutDown();
}

const std::string& CDranvelOneApp::programFolder() {
    return folderStore();
}

std::string CDranvelOneApp::mutexName() {
    char name[64];
    snprintf(name, sizeof name, "%s%s", VELMORA_MUTEX_PREFIX, GATE_WINDOW_TITLE);
    return name;
}

void CDranvelOneApp::applySwitches(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr)
            continue;
        if (strcmp(argv[i], "-S652") == 0)
            debugMode = 1;
        if (strcmp(argv[i], "-NOLOCALONLY") == 0)
            localOnly = 0;
    }
}

void CDranvelOneApp::writeArgumentLines(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr)
            continue;
        char label[32];
        snprintf(label, sizeof label, "%d番目の引数", i);
        diagPrintf("%s=%s\n", label, argv[i]);
        if (strcmp(argv[i], "-S652") == 0)
            diagPrintf("DEBUGMODE ON\n");
    }
}

std::string CDranvelOneApp::folderOf(const char* path) {
    if (path == nullptr)
        return std::string();
    const char* slash = strrchr(path, '\\');
    return slash ? std::string(path, slash) : std::string();
}

std::string CDranvelOneApp::moduleFolder() {
    char path[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A cut path would name some other folder; better none.
    if (length == 0 || length >= sizeof path - 1)
        return std::string();
    return folderOf(path);
}

int CDranvelOneApp::run(int argc, char** argv) {
    if (InitInstance(argc, argv))
        showMainDialog();
    shutDown();
    return 0;
}

bool CDranvelOneApp::InitInstance(int argc, char** argv) {
    if (!startSockets())
        return false;
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    // The logo bar and the about box hold link controls, a class of their own.
    INITCOMMONCONTROLSEX links = {sizeof links, ICC_LINK_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&links);
    if (!takeInstanceMutex())
        return false;
    // The switches are read before standard output is bound, but the lines that
    // report them are written after it, so that nothing at all is written
    // without debug mode.
    applySwitches(argc, argv);
    bindStandardStreams();
    writeArgumentLines(argc, argv);
    diagPrintf("********** Start DranvelOne DEBUG MODE  *******\n");
    enterProgramFolder();
    raiseTimerResolution();
    return true;
}

// The tunnel moves one packet per stream per 20 ms timer tick. At Windows'
// default resolution of about 15.6 ms a 20 ms timer fires every 31 ms or so,
// which costs a third of the throughput; 1 ms lets it fire on time.
void CDranvelOneApp::raiseTimerResolution() {
    timerResolutionRaised = timeBeginPeriod(1) == TIMERR_NOERROR;
}

bool CDranvelOneApp::startSockets() {
    winsock.emplace();
    if (!winsock->started()) {
        showSocketsFailure();
        return false;
    }
    return true;
}

bool CDranvelOneApp::takeInstanceMutex() {
    HeldMutex::Take taken = instanceMutex.take(mutexName().c_str());
    if (taken == HeldMutex::Take::AlreadyExists)
        MessageBoxA(nullptr, "     既に起動されています.     ", "２重起動", MB_OK);
    return taken == HeldMutex::Take::Taken;
}

void CDranvelOneApp::bindStandardStreams() {
    if (debugMode != 1) {
        // Nobody can read the lines, so none is made.
        setDiagToStdout(false);
        freopen("NUL", "w", stdout);
        freopen("NUL", "r", stdin);
        return;
    }
    if (hasInheritedOutput())
        return;
    consoleOpened = AllocConsole() != FALSE;
    freopen("CONOUT$", "w", stdout);
    freopen("CONIN$", "r", stdin);
}

void CDranvelOneApp::enterProgramFolder() {
    folderStore() = moduleFolder();
    // Without a folder the program goes on where it was started; the INI file
    // is then looked for there.
    if (!folderStore().empty())
        SetCurrentDirectoryA(folderStore().c_str());
    // No line end: the console has always shown the next diagnostic on this line.
    diagPrintf("CurrentDir=%s", folderStore().c_str());
}

void CDranvelOneApp::showMainDialog() {
    std::unique_ptr<CDranvelOneDlg> dialog(new CDranvelOneDlg(nullptr));
    dialog->DoModal();
    if (debugMode == 1) {
        if (consoleOpened)
            FreeConsole();
        consoleOpened = false;
        Sleep(1000);
    }
    // Destroying the dialog object ends the controller and the lower layers.
    dialog.reset();
}

void CDranvelOneApp::shutDown() {
    if (timerResolutionRaised) {
        timeEndPeriod(1);
        timerResolutionRaised = false;
    }
    instanceMutex.release();
    winsock.reset();
}
