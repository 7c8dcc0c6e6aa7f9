/*
 * Reads why a server refused a SASL login from the logged failure stanza's text, without parsing
 * XML: the name of its first child and the optional <text> content.
 */
#include "standin/xmpp/SaslFailure.h"

#include <algorithm>

// For "<failure xmlns='x'><not-authorized/><text>bad</text></failure>" the condition is the name
// after the first '<' past the opening tag, stopping at a space, '/' or '>', which gives
// "not-authorized (bad)".
std::string saslFailureReason(const std::string& stanza) {
    size_t open = stanza.find("<failure");
    size_t start = open == std::string::npos ? open : stanza.find('>', open);
    // A self-closed "<failure/>" has no child to read.
    if (start == std::string::npos || stanza[start - 1] == '/') {
        return "failure";
    }
    size_t condition = stanza.find('<', start);
    std::string name;
    for (size_t i = condition + 1; condition != std::string::npos && i < stanza.size(); ++i) {
        char c = stanza[i];
        if (c == '/' || c == '>' || c == ' ') {
            break;
        }
        name.push_back(c);
    }
    std::string reason = name.empty() ? "failure" : name;
    size_t text = stanza.find("<text");
    size_t textStart = text == std::string::npos ? text : stanza.find('>', text);
    size_t textEnd = stanza.find("</text>");
    if (textStart != std::string::npos && textEnd != std::string::npos && textEnd > textStart) {
        reason += " (" +
                  stanza.substr(textStart + 1, std::min<size_t>(200, textEnd - textStart - 1)) +
                  ")";
    }
    return reason;
}
