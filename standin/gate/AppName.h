// Application names travel inside blank-separated lines and link frames.
// No windows.h here.
#pragma once

#include <string>

constexpr size_t kMaxAppNameLength = 99;

// 1 to 99 printable ASCII bytes, no blank and no colon.
bool isValidAppName(const std::string& name);
