// Reads a port number typed by the user. No windows.h here.
#pragma once

#include <string>

// True when text (blanks around it allowed) is a whole decimal number from 0 to
// 65535; port then holds it. Otherwise port is left alone.
bool parsePort(const std::string& text, int& port);
