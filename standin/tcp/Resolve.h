// A host name or dotted address and a port as an IPv4 socket address: the
// links and the bytestreams reach their peers over IPv4.
#pragma once

#include <winsock2.h>

#include <string>

bool resolveIpv4(const std::string& host, unsigned short port, sockaddr_in& address);

// This machine's first IPv4 address that is not a loopback one, as text; ""
// when it has none.
std::string firstLanAddress();
