// SkypeStandIn.exe [-config FILE]: the messenger the gate attaches to, linked
// over TCP to the stand-ins of the user's contacts. SkypeStandIn.exe -newsecret
// prints a fresh secret for a contact line and ends.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/Owners.h"
#include "common/diag.h"
#include "standin/link/Sodium.h"
#include "standin/link/NewSecret.h"
#include "standin/StandIn.h"
#include "standin/config/StandInConfig.h"

namespace {

std::string defaultConfigPath() {
    char path[MAX_PATH] = {0};
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // GetModuleFileNameA returns the buffer size when it truncates, so both zero and a full buffer
    // fall back to a bare name that is looked up from the current directory.
    if (length == 0 || length >= sizeof path) {
        return "SkypeStandIn.ini";
    }
    std::string folder(path, length);
    // The folder keeps its trailing separator, so a program at C:\Apps\SkypeStandIn.exe reads
    // C:\Apps\SkypeStandIn.ini.
    size_t slash = folder.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : folder.substr(0, slash + 1)) +
           "SkypeStandIn.ini";
}

int fail(const std::string& message) {
    std::fprintf(stderr, "SkypeStandIn: %s\n", message.c_str());
    diagPrintf("configuration error: %s\n", message.c_str());
    // Every configuration or start failure ends the program with exit code 2.
    return 2;
}

// Both PCs put the same secret on each other's contact line.
int printNewSecret() {
    std::string secret = newSecret();
    if (secret.empty()) {
        return fail("cannot start the crypto library");
    }
    std::printf("%s\n", secret.c_str());
    std::fflush(stdout);
    // The secret is cleared from memory as soon as it has been printed.
    wipe(secret);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string path = defaultConfigPath();
    for (int i = 1; i < argc; ++i) {
        // A -config with no value after it falls through to the unknown-argument error.
        if (std::strcmp(argv[i], "-config") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (std::strcmp(argv[i], "-newsecret") == 0 && argc == 2) {
            return printNewSecret();
        } else {
            return fail(std::string("unknown argument '") + argv[i] +
                        "' (usage: SkypeStandIn.exe [-config FILE] | -newsecret)");
        }
    }
    // libsodium is checked once here, before the configuration is loaded or any link is started.
    if (!sodiumReady()) {
        return fail("cannot start the crypto library");
    }
    StandInConfig config;
    std::string error;
    if (!config.load(path, error)) {
        return fail(error);
    }
    WinsockSession winsock;
    if (!winsock.started()) {
        return fail("cannot start Windows Sockets");
    }
    StandIn standIn(config);
    if (!standIn.start(GetModuleHandleA(nullptr), error)) {
        return fail(error);
    }
    int code = standIn.run();
    // The exit code from run() is kept only when no fatal error was recorded; otherwise the error
    // is printed and the code is 2.
    return standIn.fatalError().empty() ? code : fail(standIn.fatalError());
}
