// Walks the words of one command line from the gate. Words are separated by
// blanks; the rest of a line (a WRITE's text) is taken unchanged. No windows.h here.
#pragma once

#include <cstdint>
#include <string>

class LineWords {
  public:
    explicit LineWords(const std::string& line) : line(line) {}

    // The next blank-separated word, or "" at the end of the line.
    std::string word();
    // Everything after the blank that follows the last word taken.
    std::string rest();
    bool atEnd();

  private:
    const std::string& line;
    size_t pos = 0;
};

// Splits "user:id" (id 1 to 2^31-1, decimal). False when malformed.
bool parseStreamKey(const std::string& text, std::string& user, uint32_t& id);
