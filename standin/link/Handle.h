// Rules for user handles. The gate splits the messenger's lines into words at
// any punctuation, so a handle that carried one would reach it in pieces; we
// therefore accept letters and digits only. No windows.h here.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kMaxHandleLength = 49;

// True for 1 to kMaxHandleLength ASCII letters and digits.
bool isValidHandle(const std::string& handle);
