/*
 * Scripts the fake messenger client for the gate's window tests. answer turns each command the
 * gate sends into reply lines, and answerAlter handles the application's stream commands.
 * peerSends encodes a control packet header as hex, queues it in peerOutbox and posts a RECEIVED
 * notice; the gate's next READ takes the oldest entry. The gate's WRITEs are kept in written and
 * decoded again by writtenPackets. openStream and closeStreams post stream lists that no command
 * asked for.
 */
#include "tests/program/gate_world.h"

#include "common/Owners.h"
#include "packet/packet.h"

#include <winsock2.h>

#include <cstring>

namespace {

const std::string kApp = WORLD_APP;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string join(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : separator) + word;
    return text;
}

} // namespace

GateWorld::GateWorld(std::vector<int> attachCodes) : fake(std::move(attachCodes)) {
    // answer reads the world's fields when each command arrives, so a test may change contacts,
    // offline or connectable between commands.
    fake.setScript([this](const std::string& command) { return answer(command); });
}

bool GateWorld::isOnline(const std::string& user) const {
    for (const std::string& name : offline)
        if (name == user)
            return false;
    return true;
}

std::vector<std::string> GateWorld::answer(const std::string& command) {
    if (command == "SEARCH FRIENDS")
        return {"USERS " + join(contacts, ", ")};
    if (command == "GET CURRENTUSERHANDLE")
        return {"CURRENTUSERHANDLE alice"};
    if (startsWith(command, "GET USER ")) {
        // Takes the handle after "GET USER " (9 characters) up to the next blank. "GET USER bob
        // ONLINESTATUS" gives bob; with no blank, substr takes the rest of the command.
        std::string user = command.substr(9, command.find(' ', 9) - 9);
        return {"USER " + user + " ONLINESTATUS " + (isOnline(user) ? "ONLINE" : "OFFLINE")};
    }
    if (command == "CREATE APPLICATION " + kApp)
        return {command};
    if (command == "GET APPLICATION " + kApp + " CONNECTABLE")
        return {"APPLICATION " + kApp + " CONNECTABLE " + connectable};
    if (startsWith(command, "ALTER APPLICATION " + kApp + " "))
        return answerAlter(command);
    // An unknown command gets no reply lines.
    return {};
}

std::vector<std::string> GateWorld::answerAlter(const std::string& command) {
    std::string rest = command.substr(("ALTER APPLICATION " + kApp + " ").size());
    if (startsWith(rest, "CONNECT ")) {
        if (!streamOnConnect)
            return {command};
        std::string user = rest.substr(8);
        // The echo is followed at once by a connecting notice and a stream list that names user:1.
        return {command, "APPLICATION " + kApp + " CONNECTING " + user,
                "APPLICATION " + kApp + " STREAMS " + user + ":1"};
    }
    if (startsWith(rest, "DISCONNECT "))
        return {command, "APPLICATION " + kApp + " STREAMS"};
    if (startsWith(rest, "WRITE ")) {
        size_t blank = rest.find(' ', 6);
        if (blank != std::string::npos)
            written.push_back(rest.substr(blank + 1));
        // Sent at once: the empty SENDING list lets the stream write the next packet.
        return {command, "APPLICATION " + kApp + " SENDING"};
    }
    // A READ with nothing queued gets no reply; otherwise the oldest hex text is appended to the
    // echoed command.
    if (startsWith(rest, "READ ") && !peerOutbox.empty()) {
        std::string hex = peerOutbox.front();
        peerOutbox.pop_front();
        return {command + " " + hex};
    }
    return {};
}

int GateWorld::count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& command : fake.commands())
        n += startsWith(command, prefix) ? 1 : 0;
    return n;
}

void GateWorld::openStream(const std::string& user, int id) {
    fake.postLine("APPLICATION " + kApp + " STREAMS " + user + ":" + std::to_string(id));
}

void GateWorld::closeStreams() {
    fake.postLine("APPLICATION " + kApp + " STREAMS");
}

void GateWorld::peerSends(int code, int repCode, int connState, int port) {
    unsigned char packet[PACKET_HEADER_SIZE] = {};
    PacketHeader header;
    header.port = static_cast<uint16_t>(port);
    header.kind = KIND_CONNECTION;
    header.code = static_cast<uint16_t>(code);
    header.repCode = static_cast<uint16_t>(repCode);
    header.connState1 = static_cast<uint16_t>(connState);
    header.queueFree1 = 30;
    // Sequence numbers rise by one for each packet the peer sends in this world.
    header.seq = peerSeq++;
    header.write(packet);
    char hex[2 * PACKET_HEADER_SIZE + 1];
    encodeHex(sizeof packet, packet, hex);
    peerOutbox.push_back(hex);
    // The notice names the stream bob:1 and the header's size in bytes, whatever port the header
    // carries.
    fake.postLine("APPLICATION " + kApp + " RECEIVED bob:1=" + std::to_string(sizeof packet));
}

std::vector<std::string> GateWorld::writtenPackets() const {
    std::vector<std::string> packets;
    for (const std::string& hex : written) {
        // The buffer has one spare byte over half the hex length. The decoded count trims it, and
        // a count of zero or less gives an empty packet.
        std::string bytes(hex.size() / 2 + 1, '\0');
        int n = decodeHex(hex.c_str(), reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
        packets.push_back(bytes.substr(0, n > 0 ? static_cast<size_t>(n) : 0));
    }
    return packets;
}

int freeTcpPort() {
    ScopedSocket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 lets the system pick an unused loopback port, which getsockname reads back.
    bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}
