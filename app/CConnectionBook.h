// The user-interface thread's end of the record of connections: a message-only
// window to which the TCP workers post each ended connection (see
// ConnectionReport), the record itself and the optional record file. Created
// and started by the gateway controller; destroyed after the lower layers, so
// that the connections their last stop ended still reach the record file.
#pragma once

#include "app/CConnectionRecord.h"
#include "app/CRecordFile.h"
#include "common/Owners.h"

#include <windows.h>

#include <string>

class CConnectionBook {
  public:
    CConnectionBook();
    ~CConnectionBook(); // takes what is still posted, then stops the reports
    CConnectionBook(const CConnectionBook&) = delete;
    CConnectionBook& operator=(const CConnectionBook&) = delete;

    // Makes the window and makes the workers report to it. 1 on success.
    int start();
    void setRecordFile(const std::string& path) { file.setPath(path); }
    // Takes every report already posted (the message loop does it otherwise).
    void drain();
    const CConnectionRecord& getRecord() const { return record; }
    // Keeps one connection's facts, as a report does.
    void take(const ConnectionFacts& facts);

  private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool handle(UINT message, WPARAM wParam, LPARAM lParam);

    OwnedWindow window;
    WPARAM token;
    CConnectionRecord record;
    CRecordFile file;
};
