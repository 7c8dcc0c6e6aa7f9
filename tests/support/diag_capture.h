// Captures everything written through diagPrintf while an instance lives, so a
// test can check the exact diagnostic texts. Safe to use while worker threads log.
#pragma once

#include <string>

class DiagCapture {
  public:
    DiagCapture();
    ~DiagCapture();
    DiagCapture(const DiagCapture&) = delete;
    DiagCapture& operator=(const DiagCapture&) = delete;

    std::string text() const; // everything captured so far
    bool contains(const std::string& part) const;
    void clear();
};
