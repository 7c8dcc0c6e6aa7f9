#include "tests/standin/StandInProcess.h"

#include <winsock2.h>

#include <cstdio>

#include "tests/standin/GateRole.h"

namespace {

std::string programFolder() {
    char path[MAX_PATH] = {0};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path);
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

} // namespace

StandInProcess::~StandInProcess() {
    kill();
}

bool StandInProcess::start(const std::string& arguments) {
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr;
    HANDLE childOut = nullptr;
    if (!CreatePipe(&childIn, &input, &inherit, 0) || !CreatePipe(&outputPipe, &childOut, &inherit, 0)) {
        return false;
    }
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outputPipe, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = STARTUPINFOA();
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childOut;
    std::string command = "\"" + programFolder() + "SkypeStandIn.exe\" " + arguments;
    BOOL made = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!made) {
        return false;
    }
    reader = CreateThread(nullptr, 0, readerMain, this, 0, nullptr);
    return reader != nullptr;
}

unsigned short StandInProcess::startOnOwnPort(const std::string& name, const PortConfig& config,
                                              DWORD timeoutMs) {
    int port = startOnHeldPort([&](int offered) {
        kill();
        {
            std::lock_guard<std::mutex> guard(lock);
            collected.clear();
            markAt = 0;
        }
        std::string path = writeConfig(name, config(static_cast<unsigned short>(offered)));
        if (!start("-config \"" + path + "\"")) {
            return PortStart::Failed;
        }
        return awaitReady(timeoutMs);
    });
    return static_cast<unsigned short>(port);
}

// Ready, or ended because it could not listen on its port (its message asks
// whether the port is in use), or anything else.
PortStart StandInProcess::awaitReady(DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        bool ended = WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
        if (ended && reader) {
            WaitForSingleObject(reader, 5000); // its last lines reach the collection
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            if (collected.find("ready") != std::string::npos) {
                return PortStart::Bound;
            }
            if (ended) {
                return collected.find("cannot listen on") != std::string::npos ? PortStart::InUse
                                                                               : PortStart::Failed;
            }
        }
        if (GetTickCount() - start > timeoutMs) {
            return PortStart::Failed;
        }
        pumpMessages(10);
    }
}

DWORD WINAPI StandInProcess::readerMain(LPVOID param) {
    auto* self = static_cast<StandInProcess*>(param);
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(self->outputPipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> guard(self->lock);
        self->collected.append(chunk, got);
    }
    return 0;
}

void StandInProcess::control(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    if (input) {
        WriteFile(input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

void StandInProcess::closeInput() {
    if (input) {
        CloseHandle(input);
        input = nullptr;
    }
}

void StandInProcess::mark() {
    std::lock_guard<std::mutex> guard(lock);
    markAt = collected.size();
}

std::string StandInProcess::output() {
    std::lock_guard<std::mutex> guard(lock);
    return collected;
}

bool StandInProcess::waitOutput(const std::string& text, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (collected.find(text, markAt) != std::string::npos) {
                return true;
            }
        }
        if (GetTickCount() - start > timeoutMs) {
            return false;
        }
        pumpMessages(10);
    }
}

int StandInProcess::waitExit(DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
        if (GetTickCount() - start > timeoutMs) {
            return -1;
        }
        pumpMessages(10);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}

void StandInProcess::kill() {
    if (process.hProcess) {
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 5000);
        }
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        process = PROCESS_INFORMATION();
    }
    closeInput();
    if (reader) {
        WaitForSingleObject(reader, 5000); // the pipe ends with the child
        CloseHandle(reader);
        reader = nullptr;
    }
    if (outputPipe) {
        CloseHandle(outputPipe);
        outputPipe = nullptr;
    }
}

std::string StandInProcess::writeConfig(const std::string& name, const std::string& text) {
    char folder[MAX_PATH] = {0};
    GetTempPathA(sizeof folder, folder);
    std::string path = std::string(folder) + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    return path;
}

