// One place where a bytestream can meet: a proxy of a server, or a stand-in
// that listens for its direct contacts.
#pragma once

#include <strophe.h>

#include <string>

struct Streamhost {
    std::string jid;
    std::string host;
    unsigned short port = 0;

    // From a <streamhost jid host port/> element; false (and nothing usable)
    // when it is not one or lacks a part.
    bool read(xmpp_stanza_t* element);
};
