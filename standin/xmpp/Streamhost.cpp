/*
 * Fills a Streamhost from a streamhost element and reports whether it is usable.
 */
#include "standin/xmpp/Streamhost.h"

#include <cstdlib>
#include <cstring>

#include "standin/xmpp/IqExchange.h"

// The fields are set even when false comes back; a missing or non-numeric port reads as 0, and
// 70000 also becomes 0, which fails the check.
bool Streamhost::read(xmpp_stanza_t* element) {
    const char* name = element ? xmpp_stanza_get_name(element) : nullptr;
    long number = std::atol(IqExchange::attribute(element, "port").c_str());
    jid = IqExchange::attribute(element, "jid");
    host = IqExchange::attribute(element, "host");
    port = static_cast<unsigned short>(number > 0 && number < 65536 ? number : 0);
    return name && std::strcmp(name, "streamhost") == 0 && !jid.empty() && !host.empty() &&
           host.size() <= 255 && port != 0;
}
