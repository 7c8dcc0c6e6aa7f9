/*
 * Resolves names to IPv4 addresses with getaddrinfo, restricted to AF_INET, and releases every
 * result list it gets.
 */
#include "standin/tcp/Resolve.h"

#include <ws2tcpip.h>

bool resolveIpv4(const std::string& host, unsigned short port, sockaddr_in& address) {
    // The address is zeroed and given its family and port (in network order) before the lookup,
    // and only sin_addr is copied from the result.
    address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    addrinfo hints = addrinfo();
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        return false;
    }
    // Only the first result is used, even when the name has several addresses.
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

std::string firstLanAddress() {
    char name[256] = {0};
    addrinfo hints = addrinfo();
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // Passing one byte less than the buffer keeps a terminating zero in name even if the name is
    // truncated.
    if (gethostname(name, sizeof name - 1) != 0 ||
        getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return "";
    }
    std::string address;
    for (addrinfo* at = found; at && address.empty(); at = at->ai_next) {
        char text[INET_ADDRSTRLEN] = {0};
        const in_addr& ip = reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr;
        // Addresses starting with 127. are skipped, and the loop stops at the first other address.
        if (inet_ntop(AF_INET, &ip, text, sizeof text) && std::string(text).rfind("127.", 0) != 0) {
            address = text;
        }
    }
    freeaddrinfo(found);
    return address;
}
