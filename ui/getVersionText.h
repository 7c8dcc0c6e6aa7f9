// The product version of the program file, as the about box shows it.
#pragma once

#include <string>

// "Ver.:" followed by the ProductVersion of the running program's version
// resource, or "" when it has no usable one. A text once read is kept for the
// life of the process; a failed read is tried again at the next call.
std::string getVersionText();

// The same for any file, read afresh each time.
std::string readVersionText(const char* path);
