// A fresh secret for a contact, from libsodium's random source, in a form that
// is easy to read out and type: groups of capital letters and digits with no
// two that look alike (no 0/O, 1/I/L). No windows.h here.
#pragma once

#include <string>

// 28 symbols of 31 in 7 groups of 4 ("7KQ2-..."): 138 bits. "" when the
// random source cannot start.
std::string newSecret();
