// A fake messenger client for tests: one hidden top-level window in the test
// process that speaks the client side of the desktop API. It answers the
// discover broadcast with chosen attach codes, records every command it gets by
// WM_COPYDATA (byte for byte, in order), sends lines back from its own window,
// can answer commands from a script after its handler has returned, and can be
// destroyed so that the next send to it fails.
//
// Everything runs on the thread that created the object; drive it with
// pumpUntil / pumpFor. Programs that use it answer discovery, so they need their
// own Wine prefix or the shared "skype_broadcast" lock.
#pragma once

#include "common/Owners.h"

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class FakeSkype {
  public:
    // Replies to one command; they are delivered after the command's handler
    // has returned (posted to the fake itself), in order.
    using Script = std::function<std::vector<std::string>(const std::string& command)>;
    // Called inside the WM_COPYDATA handler, while the sender is still in its send.
    using InlineHook = std::function<void(const std::string& command)>;

    struct Command {
        HWND sender;       // wParam of the WM_COPYDATA
        ULONG_PTR data;    // dwData of the record
        std::string bytes; // exactly cbData bytes (the terminating NUL included)
    };

    // attachCodes: codes sent, in order, in answer to each discover broadcast
    // (0 success, 1 pending, 2 refused, 3 not available, 0x8001 available);
    // empty = do not answer.
    explicit FakeSkype(std::vector<int> attachCodes = {0});
    // For FakeSkype fake(FakeSkype::noAnswer()): a client that stays silent
    // on discovery ("{}" alone would be ambiguous with the copy constructor).
    static std::vector<int> noAnswer() { return {}; }
    ~FakeSkype();
    FakeSkype(const FakeSkype&) = delete;
    FakeSkype& operator=(const FakeSkype&) = delete;

    HWND hwnd() const { return window.get(); }
    HWND client() const { return clientWindow; } // last discoverer / command sender

    void setAttachCodes(std::vector<int> codes) { attachCodes = std::move(codes); }
    int discoverCount() const { return discovers; }
    // Sends the attach message to client now (first parameter: this window).
    LRESULT sendAttach(HWND client, int code);

    const std::vector<Command>& rawCommands() const { return received; }
    std::vector<std::string> commands() const; // texts, one trailing NUL stripped
    void clearCommands() { received.clear(); }

    // What WM_COPYDATA answers (default 1, "taken").
    void setCopyDataResult(LRESULT result) { copyDataResult = result; }
    void setScript(Script script) { this->script = std::move(script); }
    // Exact command text -> reply lines; consulted before the script.
    void addReply(const std::string& command, std::vector<std::string> lines);
    void setInlineHook(InlineHook hook) { inlineHook = std::move(hook); }

    // WM_COPYDATA from this window to target (default: client()) with the
    // line and its NUL; returns the receiver's result (0 when not taken).
    LRESULT sendLine(const std::string& line, HWND target = nullptr);
    // Same with an exact byte count (no NUL added): for short or odd records.
    LRESULT sendBytes(const void* data, DWORD count, HWND target = nullptr, ULONG_PTR dataWord = 0);
    // Queues a line for delivery from the message loop, after the current handler.
    void postLine(const std::string& line, HWND target = nullptr);
    size_t pendingLines() const { return outbox.size(); }

    // Destroys the window: every later send to it fails.
    void destroy();

  private:
    static LRESULT CALLBACK wndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT onCopyData(HWND sender, const COPYDATASTRUCT* record);
    void onDiscover(HWND client);
    void flushOutbox();

    struct Outgoing {
        HWND target;
        std::string line;
    };

    OwnedWindow window;
    HWND clientWindow = nullptr;
    UINT attachMessage = 0;
    UINT discoverMessage = 0;
    std::vector<int> attachCodes;
    int discovers = 0;
    LRESULT copyDataResult = 1;
    std::vector<Command> received;
    std::map<std::string, std::vector<std::string>> replies;
    Script script;
    InlineHook inlineHook;
    std::vector<Outgoing> outbox;
    bool flushPosted = false;
};

// Dispatches this thread's messages until pred() holds or timeoutMs passes;
// returns pred(). A WM_QUIT on the way is dropped.
bool pumpUntil(const std::function<bool()>& pred, DWORD timeoutMs = 5000);
// Dispatches this thread's messages for about ms milliseconds.
void pumpFor(DWORD ms);
