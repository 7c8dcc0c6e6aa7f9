// Helpers shared by the tunnel and controller tests: packets written field by
// field (so expectations do not lean on the codec under test), WRITE commands
// taken apart, plain TCP endpoints on 127.0.0.1, and a command channel attached
// to a fake messenger client.
#pragma once

#include "common/Owners.h"
#include "settings/CPropaty.h"
#include "skype/HB_SKYPECOM.h"
#include "skype/HB_SKYPEMODEL.h"
#include "tests/support/fake_skype.h"
#include "tests/support/loopback_port.h"
#include "packet/packet.h"
#include "tunnel/HB_SKYPEAPPLICATION.h"
#include "tunnel/HB_SKYPESTREAM.h"

#include <winsock2.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tunneltest {

// Little-endian fields as lower-case hex digits, the way they travel.
inline std::string le16(unsigned value) {
    char text[8];
    snprintf(text, sizeof(text), "%02x%02x", value & 0xff, (value >> 8) & 0xff);
    return text;
}

inline std::string le32(uint32_t value) {
    return le16(value & 0xffff) + le16(value >> 16);
}

struct Packet {
    unsigned kind = 0, code = 0, port = 0, repCode = 0, errorCode = 0;
    unsigned connState1 = 0, queueFree1 = 0;
    uint32_t seq = 0;
    std::string payload;
    unsigned headerSize = 40;
    int dataSizeOverride = -1; // a lying dataSize
};

inline std::string hexOf(const std::string& bytes) {
    std::string text;
    char pair[4];
    for (unsigned char byte : bytes) {
        snprintf(pair, sizeof(pair), "%02x", byte);
        text += pair;
    }
    return text;
}

// The packet's text as the peer would write it.
inline std::string packetHex(const Packet& p) {
    unsigned dataSize = p.dataSizeOverride >= 0 ? static_cast<unsigned>(p.dataSizeOverride)
                                                : static_cast<unsigned>(p.payload.size());
    return le16(p.headerSize) + le16(dataSize) + le16(2) + le16(1) + le16(p.port) + le16(p.kind) +
           le16(p.code) + le16(0) + le16(p.repCode) + le16(p.errorCode) + le16(p.connState1) +
           le16(p.queueFree1) + le16(0) + le16(0) + le32(p.seq) + std::string(16, '0') +
           hexOf(p.payload);
}

inline std::vector<unsigned char> decode(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The packet text of a WRITE command for user:id of app, or "" when the
// command is not one.
inline std::string writeText(const std::string& command, const std::string& app,
                             const std::string& stream) {
    std::string prefix = "ALTER APPLICATION " + app + " WRITE " + stream + " ";
    return command.compare(0, prefix.size(), prefix) == 0 ? command.substr(prefix.size())
                                                          : std::string();
}

inline unsigned field16(const std::vector<unsigned char>& packet, size_t offset) {
    return offset + 1 < packet.size() ? packet[offset] | (packet[offset + 1] << 8) : 0xffffffffu;
}

inline std::string payloadOf(const std::vector<unsigned char>& packet) {
    return packet.size() > 40 ? std::string(packet.begin() + 40, packet.end()) : std::string();
}

inline int countPrefixed(const std::vector<std::string>& commands, const std::string& prefix) {
    int count = 0;
    for (const std::string& command : commands)
        if (command.compare(0, prefix.size(), prefix) == 0)
            ++count;
    return count;
}

// ---- TCP on 127.0.0.1 -----------------------------------------------------------

inline sockaddr_in loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline ScopedSocket listenOn(int port) {
    ScopedSocket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(port);
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(s.get(), 4) != 0)
        s.reset();
    return s;
}

inline int boundPort(const ScopedSocket& s) {
    sockaddr_in address = {};
    int length = sizeof(address);
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

inline ScopedSocket connectTo(int port) {
    ScopedSocket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(port);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        s.reset();
    return s;
}

inline bool selectOne(const ScopedSocket& s, int timeoutMs, bool forWriting) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s.get(), &set);
    timeval wait = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr, &wait) == 1;
}

inline bool readable(const ScopedSocket& s, int timeoutMs) {
    return selectOne(s, timeoutMs, false);
}

// A non-blocking connect has completed.
inline bool writable(const ScopedSocket& s, int timeoutMs) {
    return selectOne(s, timeoutMs, true);
}

inline ScopedSocket acceptFrom(const ScopedSocket& listener, int timeoutMs) {
    if (!readable(listener, timeoutMs))
        return ScopedSocket();
    return ScopedSocket(accept(listener.get(), nullptr, nullptr));
}

inline bool sendAll(const ScopedSocket& s, const std::string& bytes) {
    return send(s.get(), bytes.data(), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
}

// Reads until `count` bytes arrived, the peer closed, or the time is up;
// `pump` runs between waits (the message loop of the side under test).
template <typename Pump>
std::string receive(const ScopedSocket& s, size_t count, int timeoutMs, Pump pump,
                    bool* closed = nullptr) {
    std::string bytes;
    DWORD start = GetTickCount();
    while (bytes.size() < count && GetTickCount() - start < static_cast<DWORD>(timeoutMs)) {
        pump();
        if (!readable(s, 10))
            continue;
        char buffer[4096];
        int n = recv(s.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// ---- a command channel attached to a fake client ---------------------------------

// The channel and the user model, attached to a fake client in this process.
// Settings exist (a store must, for the TCP managers) with both ports 0.
class SkypeLink {
  public:
    FakeSkype fake;
    CPropaty settings;
    bool attached = false;

    SkypeLink() {
        HB_SKYPEMODEL::instance(); // registers with the channel
        HB_SKYPECOM::instance()->start(nullptr);
        attached = pumpUntil(
            [] { return HB_SKYPECOM::instance()->getAttachStatus() == ATTACH_SUCCESS; }, 15000);
    }
    ~SkypeLink() {
        HB_SKYPEMODEL::destroyInstance();
        HB_SKYPECOM::destroyInstance();
    }
    // Rebuilds the contact list; the first contact is selected.
    void contacts(const std::string& list) {
        fake.sendLine("USERS " + list);
        pumpFor(20);
    }
};

// A Client-mode application "App" whose stream bob:3 listens on port for a
// local program; null when it did not come up.
inline HB_SKYPESTREAM* startClientStream(SkypeLink& link, HB_SKYPEAPPLICATION& app, int port) {
    link.settings.setEnableUser(1);
    link.settings.setAppMode(1);
    link.settings.setClientPort(0, port);
    link.contacts("bob");
    app.setName("App");
    app.application("STREAMS bob:3");
    HB_SKYPESTREAM* stream = app.getStream(0);
    if (!stream || !pumpUntil([&] { return app.isAccepting() == 1; }, 5000))
        return nullptr;
    return stream;
}

} // namespace tunneltest
