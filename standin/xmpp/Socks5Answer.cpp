/*
 * Parses the streamhost side as a byte-driven state machine. received() buffers input and steps
 * from Greeting to Request to Named. The owner then checks name() and calls accept() or refuse().
 * Bytes left in pending after Named belong to the other party and are offered as surplus.
 */
#include "standin/xmpp/Socks5Answer.h"

#include "standin/xmpp/Socks5Wire.h"

using namespace socks5;

std::string Socks5Answer::received(const char* data, size_t length) {
    // From Named on, nothing more is parsed: at Named or Done the bytes are kept as surplus, and
    // after Failed they are dropped.
    if (current != Step::Greeting && current != Step::Request) {
        if (current == Step::Named || current == Step::Done) {
            pending.append(data, length);
        }
        return "";
    }
    pending.append(data, length);
    std::string out;
    if (current == Step::Greeting) {
        out = onGreeting();
    }
    // Not an else: a greeting and a request that arrive in one chunk are both handled in the same
    // call.
    if (current == Step::Request) {
        onRequest();
    }
    // A failed request gets a command-not-supported reply; a non-SOCKS5 client gets none, and a
    // refused greeting already carries its own answer in out.
    if (current == Step::Failed && !notSocks5 && out.empty()) {
        out = reply(kCommandNotSupported);
    }
    return out;
}

std::string Socks5Answer::onGreeting() {
    if (!pending.empty() && static_cast<unsigned char>(pending[0]) != kVersion) {
        notSocks5 = true;
        fail("not a SOCKS5 client");
        return "";
    }
    // The greeting is version, method count n, then n method bytes: with n = 2 nothing is decided
    // before 4 bytes are in.
    if (pending.size() < 2 || pending.size() < 2u + static_cast<unsigned char>(pending[1])) {
        return "";
    }
    size_t methods = static_cast<unsigned char>(pending[1]);
    bool plain = pending.find(static_cast<char>(kNoAuthentication), 2) < 2 + methods;
    pending.erase(0, 2 + methods);
    if (!plain) {
        fail("the client wants an authentication we do not offer");
        return std::string{static_cast<char>(kVersion), static_cast<char>(kNoAcceptableMethod)};
    }
    current = Step::Request;
    return std::string{static_cast<char>(kVersion), static_cast<char>(kNoAuthentication)};
}

void Socks5Answer::onRequest() {
    if (pending.size() < 5) {
        return;
    }
    auto byte = [this](size_t at) { return static_cast<unsigned char>(pending[at]); };
    if (byte(0) != kVersion || byte(1) != kConnect || byte(3) != kDomainName) {
        fail("the client asks for something other than a CONNECT to a name");
        return;
    }
    // Version, command, reserved, type, length, the name, then two port bytes: a 40-byte name
    // needs 47 bytes.
    size_t total = 5 + byte(4) + 2;
    if (pending.size() < total) {
        return;
    }
    requested = pending.substr(5, byte(4));
    pending.erase(0, total);
    current = Step::Named;
}

std::string Socks5Answer::accept() {
    if (current != Step::Named) {
        return "";
    }
    current = Step::Done;
    return reply(kSucceeded);
}

std::string Socks5Answer::refuse() {
    if (current != Step::Named) {
        return "";
    }
    fail("nobody waits for " + requested);
    return reply(kHostUnreachable);
}

// The reply names what was asked for (as proxies answer) and port 0.
std::string Socks5Answer::reply(unsigned char code) const {
    std::string out{static_cast<char>(kVersion), static_cast<char>(code), 0,
                    static_cast<char>(kDomainName), static_cast<char>(requested.size())};
    out += requested;
    out.append(2, '\0');
    return out;
}

void Socks5Answer::fail(const std::string& reason) {
    current = Step::Failed;
    why = reason;
}
