/*
 * Implements the client side as a state machine. The constructor checks the name, and greeting()
 * gives the first bytes. received() buffers the proxy's bytes, answers the method choice with the
 * CONNECT request, then waits for the connect reply, stepping from Greeting to Connecting to Done.
 * fail() sets Failed and drops the buffer, and whatever remains after Done is surplus.
 */
#include "standin/xmpp/Socks5Request.h"

#include "standin/xmpp/Socks5Wire.h"

using namespace socks5;

namespace {

// Turns a nonzero code in the proxy's connect reply into text for the error message; any code
// above 8 reads as unknown.
const char* replyText(unsigned char code) {
    switch (code) {
    case 1:
        return "general failure";
    case 2:
        return "not allowed";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable (no other party waiting)";
    case 5:
        return "connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    default:
        return "unknown reply";
    }
}

} // namespace

// The name's length travels in one byte, so an empty name or one over 255 bytes cannot be sent:
// the object starts Failed, and received() then does nothing.
Socks5Request::Socks5Request(const std::string& destination) : destination(destination) {
    if (destination.empty() || destination.size() > 255) {
        fail("the destination name must be 1 to 255 bytes");
    }
}

std::string Socks5Request::greeting() const {
    return std::string{static_cast<char>(kVersion), 1, static_cast<char>(kNoAuthentication)};
}

std::string Socks5Request::received(const char* data, size_t length) {
    if (current == Step::Failed) {
        return "";
    }
    pending.append(data, length);
    if (current == Step::Greeting) {
        std::string next = onGreetingReply();
        // An incomplete or failed method reply returns here without reading further.
        if (current != Step::Connecting) {
            return next;
        }
        onConnectReply(); // a proxy may send both replies at once
        return next;
    }
    if (current == Step::Connecting) {
        onConnectReply();
    }
    return "";
}

std::string Socks5Request::onGreetingReply() {
    if (pending.size() < 2) {
        return "";
    }
    if (static_cast<unsigned char>(pending[0]) != kVersion) {
        fail("the proxy does not speak SOCKS5");
        return "";
    }
    if (static_cast<unsigned char>(pending[1]) != kNoAuthentication) {
        fail("the proxy wants an authentication we do not offer");
        return "";
    }
    pending.erase(0, 2);
    current = Step::Connecting;
    std::string request{static_cast<char>(kVersion), static_cast<char>(kConnect), 0,
                        static_cast<char>(kDomainName), static_cast<char>(destination.size())};
    request += destination;
    request.append(2, '\0'); // port 0: the name alone pairs the parties
    return request;
}

void Socks5Request::onConnectReply() {
    // Five bytes are enough to know the address type and, for a name, its length byte.
    if (pending.size() < 5) {
        return;
    }
    auto byte = [this](size_t at) { return static_cast<unsigned char>(pending[at]); };
    if (byte(0) != kVersion) {
        fail("the proxy does not speak SOCKS5");
        return;
    }
    if (byte(1) != 0) {
        fail(std::string("the proxy refused: ") + replyText(byte(1)));
        return;
    }
    // The reply's address length by type: an IPv4 reply totals 4 + 4 + 2 = 10 bytes, and a 40-byte
    // name gives 4 + 41 + 2 = 47.
    size_t address = byte(3) == kIpv4         ? 4
                     : byte(3) == kIpv6       ? 16
                     : byte(3) == kDomainName ? 1u + byte(4)
                                              : 0;
    if (address == 0) {
        fail("the proxy's reply has an unknown address type");
        return;
    }
    size_t total = 4 + address + 2;
    if (pending.size() < total) {
        return;
    }
    pending.erase(0, total);
    current = Step::Done;
}

void Socks5Request::fail(const std::string& reason) {
    current = Step::Failed;
    why = reason;
    pending.clear();
}
