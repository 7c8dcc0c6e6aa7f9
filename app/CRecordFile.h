// The optional record file ([RECORD] FILE= of DranvelOne.ini): every ended
// connection is appended as one line of the DranvelCtl log format, under the
// header line when the file starts empty. The file is opened for each line and
// closed again, so other programs may read, move or delete it at any time. A
// write that fails shows once on the debug console (again only after a write
// has worked in between) and never stops the gate. No Win32.
#pragma once

#include "tcp/ConnectionFacts.h"

#include <string>

class CRecordFile {
  public:
    // The file of FILE= for a program in folder: as given when it is absolute
    // ("\\..." or "X:..."), beside the program otherwise; empty when FILE= is.
    static std::string pathIn(const std::string& folder, const std::string& file);

    void setPath(const std::string& path) { this->path = path; }
    const std::string& getPath() const { return path; }
    // 1 written, 0 failed, -1 no file configured.
    int append(const ConnectionFacts& facts);

  private:
    std::string path;
    bool failureShown = false;
};
