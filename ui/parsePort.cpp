/*
 * Only digits may sit between the outer spaces, so " 8080 " gives 8080 while a tab fails.
 */
#include "ui/parsePort.h"

bool parsePort(const std::string& text, int& port) {
    size_t begin = text.find_first_not_of(' ');
    size_t end = text.find_last_not_of(' ');
    if (begin == std::string::npos)
        return false;
    long value = 0;
    for (size_t i = begin; i <= end; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        // The check follows each digit, so "70000" fails at its fifth digit and the value never
        // grows past six digits, while "00080" gives 80.
        if (value > 65535)
            return false;
    }
    port = static_cast<int>(value);
    return true;
}
