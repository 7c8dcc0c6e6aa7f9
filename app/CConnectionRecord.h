// The gate's memory of the connections it forwarded: the last 100, oldest
// first, and how many there were in all; and their text form, one tab-
// separated line per connection under a header line, which DranvelCtl log
// prints and the record file holds. User-interface thread only; no Win32.
#pragma once

#include "tcp/ConnectionFacts.h"

#include <cstddef>
#include <deque>
#include <string>

class CConnectionRecord {
  public:
    static const size_t kCapacity = 100;

    // Keeps the facts; the oldest go once kCapacity are kept.
    void add(const ConnectionFacts& facts);
    size_t size() const { return entries.size(); }
    const ConnectionFacts& at(size_t index) const { return entries[index]; } // 0 is the oldest
    // Every connection added since the start, also those no longer kept.
    unsigned long long total() const { return added; }

    // The header line and one connection's line, each ending in '\n'.
    static std::string header();
    static std::string line(const ConnectionFacts& facts);
    static const char* endingName(int ending);
    // Local time, as "YYYY-MM-DD HH:MM:SS".
    static std::string timeText(long long secondsSince1970);
    // The header and every kept connection.
    std::string text() const;

  private:
    std::deque<ConnectionFacts> entries;
    unsigned long long added = 0;
};
