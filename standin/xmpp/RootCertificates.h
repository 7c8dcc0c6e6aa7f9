// The certificates that Windows trusts as roots, written as one PEM file for
// the TLS library, which does not know Windows' stores: a server whose
// certificate one of them vouches for then verifies as in any Windows program.
#pragma once

#include <string>

// Writes the system's ROOT store to a file in the temporary folder; returns
// its path, or "" when there is no store or no file could be written.
// count is the number of certificates written.
std::string exportRootCertificates(unsigned& count);
