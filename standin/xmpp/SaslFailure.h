// The reason in a server's SASL <failure> (its condition and optional text),
// read from the stanza as the XMPP library logs it: the library hands the
// failure to no handler of ours. No windows.h here.
#pragma once

#include <string>

// "not-authorized (text)" from a logged "<failure ...>...</failure>"; "failure"
// when it holds no condition. The text is cut at 200 bytes.
std::string saslFailureReason(const std::string& stanza);
