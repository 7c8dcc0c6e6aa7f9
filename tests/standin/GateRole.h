// Plays the gate's side of the desktop API against a stand-in: one hidden
// top-level window that broadcasts the discover message, records the attach
// codes and every line it is sent, and sends command lines by WM_COPYDATA.
// It notes any line that arrives while its own send is still in progress,
// which the stand-in must never do.
#pragma once

#include <windows.h>

#include "common/Owners.h"

#include <functional>
#include <string>
#include <vector>

class GateRole {
  public:
    GateRole();
    ~GateRole();
    GateRole(const GateRole&) = delete;
    GateRole& operator=(const GateRole&) = delete;

    HWND hwnd() const { return window.get(); }
    HWND messenger() const { return apiWindow; }
    void discover();
    // Sends one command line (NUL included) to the stand-in; returns its result.
    LRESULT command(const std::string& line);
    // Sends a line from another window of this process (must be refused).
    LRESULT commandFromStranger(const std::string& line);
    void vanish();

    const std::vector<std::string>& lines() const { return received; }
    const std::vector<int>& attachCodes() const { return codes; }
    int nestedDeliveries() const { return nested; }
    void clear() { received.clear(); }

    // Pumps messages until pred() holds or timeoutMs passes; returns pred().
    bool waitFor(const std::function<bool()>& pred, DWORD timeoutMs = 10000);
    // Waits for a received line equal to text and takes it out; true when it came.
    bool waitLine(const std::string& text, DWORD timeoutMs = 10000);
    // Waits for a line that starts with prefix, takes it out and returns it ("" on timeout).
    std::string waitLineStarting(const std::string& prefix, DWORD timeoutMs = 10000);
    // Waits until count lines have arrived and takes the first count, in order
    // (fewer on timeout).
    std::vector<std::string> takeLines(size_t count, DWORD timeoutMs = 10000);

    // Called for every received line (the probe prints them).
    std::function<void(const std::string&)> onLine;
    std::function<void(int)> onAttach;

  private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    OwnedWindow window; // reports to this object: ended by vanish() before the members go
    OwnedWindow stranger;
    HWND apiWindow = nullptr;
    UINT discoverMessage = 0;
    UINT attachMessage = 0;
    bool sending = false;
    int nested = 0;
    bool take(const std::function<bool(const std::string&)>& match, DWORD timeoutMs,
              std::string& found);

    std::vector<std::string> received;
    std::vector<int> codes;
};

// Dispatches this thread's messages for up to ms milliseconds.
void pumpMessages(DWORD ms);
