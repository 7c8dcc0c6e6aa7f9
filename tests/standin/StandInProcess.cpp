#include "tests/standin/StandInProcess.h"

#include <winsock2.h>

#include <cstdio>

#include "tests/standin/GateRole.h"

namespace {

// Gives the executable's path up to and including its last slash or backslash. For example,
// C:\t\run.exe gives C:\t\. With no separator, npos + 1 wraps to 0 and the result is empty.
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
    kill(); // one child at a time: the reader must not lose its pipe to a second start
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The child's input read end, our write end, our read end, the child's
    // output write end. The child's ends are closed here once it has inherited
    // them, on every path.
    HANDLE ends[4] = {};
    // The second pipe is made only when the first succeeds, so failed ends stay null. All four
    // ends go to owners before the check, so any ends that were made still close on failure.
    bool piped =
        CreatePipe(&ends[0], &ends[1], &inherit, 0) && CreatePipe(&ends[2], &ends[3], &inherit, 0);
    ScopedHandle childIn(ends[0]);
    input.reset(ends[1]);
    outputPipe.reset(ends[2]);
    ScopedHandle childOut(ends[3]);
    if (!piped) {
        return false;
    }
    // Our ends must not be inherited. Otherwise the child would hold a write end of its own input,
    // and closing ours would never give it end of input.
    SetHandleInformation(input.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outputPipe.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = STARTUPINFOA();
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn.get();
    startup.hStdOutput = childOut.get();
    startup.hStdError = childOut.get();
    // The program path is quoted so a folder with spaces stays one argument. The arguments follow
    // exactly as given.
    std::string command = "\"" + programFolder() + "SkypeStandIn.exe\" " + arguments;
    PROCESS_INFORMATION started = PROCESS_INFORMATION();
    // CreateProcessA may write into the command line, so it gets the string's own buffer.
    // Inheritance is on so the child receives childIn and childOut, which close here when start
    // returns.
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
        return false;
    }
    process.reset(started.hProcess);
    processThread.reset(started.hThread);
    // The result of start is whether the reader thread could be created.
    reader.reset(CreateThread(nullptr, 0, readerMain, this, 0, nullptr));
    return static_cast<bool>(reader);
}

unsigned short StandInProcess::startOnOwnPort(const std::string& name, const PortConfig& config,
                                              DWORD timeoutMs) {
    int port = startOnHeldPort([&](int offered) {
        // The old child and its reader end before collected is cleared, so nothing from a previous
        // attempt can be appended after the clear and mistaken for this port's answer.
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
        // ended is sampled before the text is checked, and the reader is joined first. So a child
        // that printed ready and then exited still counts as Bound, and an ended child is judged
        // on all it printed.
        bool ended = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
        if (ended && reader) {
            WaitForSingleObject(reader.get(), 5000); // its last lines reach the collection
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            // This searches all collected output, not only the text after markAt.
            if (collected.find("ready") != std::string::npos) {
                return PortStart::Bound;
            }
            if (ended) {
                return collected.find("cannot listen on") != std::string::npos ? PortStart::InUse
                                                                               : PortStart::Failed;
            }
        }
        // The unsigned subtraction keeps the elapsed time right across GetTickCount's wrap.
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
    // ReadFile blocks until the child writes. It fails once every write end is closed, which
    // happens when the child is gone, because start already closed our copy of the child's end.
    while (ReadFile(self->outputPipe.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
        // The lock is taken per chunk and never across the blocking read, so the waits can inspect
        // the text meanwhile.
        std::lock_guard<std::mutex> guard(self->lock);
        self->collected.append(chunk, got);
    }
    return 0;
}

void StandInProcess::control(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    // After closeInput or a failed start, input is empty and the line is dropped. A short or
    // failed write is not reported.
    if (input) {
        WriteFile(input.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

void StandInProcess::closeInput() {
    input.reset();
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
            // Only matches that start at or after markAt count.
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
    while (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
        if (GetTickCount() - start > timeoutMs) {
            return -1;
        }
        pumpMessages(10);
    }
    // Its last lines may still be in the pipe: the reader ends at the pipe's end.
    if (reader) {
        WaitForSingleObject(reader.get(), 5000);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return static_cast<int>(code);
}

void StandInProcess::kill() {
    if (process) {
        // Only a running child is terminated. It is then waited for up to 5 s, so its end of the
        // output pipe closes before the reader is joined.
        if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process.get(), 99);
            WaitForSingleObject(process.get(), 5000);
        }
        process.reset();
        processThread.reset();
    }
    // Closing our input end also lets a child that is blocked reading its input see the end of its
    // input.
    closeInput();
    if (reader) {
        WaitForSingleObject(reader.get(), 5000); // the pipe ends with the child
        reader.reset();
    }
    outputPipe.reset();
}

std::string StandInProcess::writeConfig(const std::string& name, const std::string& text) {
    char folder[MAX_PATH] = {0};
    // The file is written in binary so the text's bytes go out unchanged. If the file cannot be
    // opened, the path is returned all the same.
    GetTempPathA(sizeof folder, folder);
    std::string path = std::string(folder) + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    return path;
}
