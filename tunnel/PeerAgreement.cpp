#include "tunnel/PeerAgreement.h"

#include "common/diag.h"

#include <algorithm>

Announcement PeerAgreement::own() {
    Announcement announcement;
    announcement.features =
        FEATURE_PROMPT_SENDING | FEATURE_WIDE_PACKETS | FEATURE_MANY_CONNECTIONS;
    announcement.largestPacket = PACKET_WIDE_MAX;
    return announcement;
}

void PeerAgreement::enable() {
    enabled = true;
}

size_t PeerAgreement::writeAnnouncement(unsigned char* packet) {
    announced = true;
    return own().write(packet);
}

bool PeerAgreement::agrees(uint32_t feature) const {
    return isAgreed() && own().has(feature) && peer.has(feature);
}

size_t PeerAgreement::largestPacket() const {
    if (!widePackets())
        return QUE_ENTRY_SIZE;
    return std::min<size_t>(own().largestPacket, peer.largestPacket);
}

bool PeerAgreement::takeNewAgreement() {
    if (!isAgreed() || agreementNoticed)
        return false;
    agreementNoticed = true;
    return true;
}

PeerAgreement::Verdict PeerAgreement::examine(const PacketHeader& header,
                                              const unsigned char* packet, size_t length) {
    if (!enabled)
        return CLASSIC;
    if (!lastProblem.empty())
        return BROKEN; // nothing more of a broken agreement reaches the connection
    if (header.kind == KIND_ANNOUNCE)
        return examineAnnouncement(header, packet, length);
    if (header.kind >= KIND_EXTENSION_FIRST && header.kind <= KIND_EXTENSION_LAST)
        return examineExtension(header, length);
    return CLASSIC;
}

// An announcement that cannot be read is ignored: the peer stays classic, as
// one that never announced, and nothing of the extension is used with it.
// The first readable one holds; a repeat does not change what was agreed.
PeerAgreement::Verdict PeerAgreement::examineAnnouncement(const PacketHeader& header,
                                                          const unsigned char* packet,
                                                          size_t length) {
    Announcement heard;
    switch (Announcement::read(header, packet, length, &heard)) {
    case Announcement::READ_NOT_OURS:
        return CLASSIC; // some other program's kind 16: an unknown kind, as for a classic gate
    case Announcement::READ_SHORT:
        diagPrintf("PeerAgreement: announcement too short, ignored (the stream stays classic)\n");
        return TAKEN;
    case Announcement::READ_IMPOSSIBLE_SIZE:
        diagPrintf("PeerAgreement: announcement of an impossible largest packet, ignored (the "
                   "stream stays classic)\n");
        return TAKEN;
    case Announcement::READ_OK:
        break;
    }
    if (peerKnown) {
        diagPrintf("PeerAgreement: announcement repeated, the first one holds\n");
        return TAKEN;
    }
    peer = heard;
    peerKnown = true;
    diagPrintf("PeerAgreement: peer announced version %u, features 0x%x, largest packet %u\n",
               static_cast<unsigned>(heard.version), static_cast<unsigned>(heard.features),
               static_cast<unsigned>(heard.largestPacket));
    return TAKEN;
}

// A peer that never announced is a classic gate, and a classic gate ignores
// kinds it does not know; one that announced must keep to what both said.
PeerAgreement::Verdict PeerAgreement::examineExtension(const PacketHeader& header, size_t length) {
    if (!peerKnown)
        return CLASSIC;
    if (header.kind == KIND_CREDIT)
        return examineCredit(header, length);
    if (header.kind != KIND_WIDE_DATA)
        return broken("a packet of a kind the extension does not know");
    if (!widePackets())
        return broken("a wide packet before both sides announced wide packets");
    if (header.headerSize != PACKET_HEADER_SIZE || header.dataSize != 0 ||
        PACKET_HEADER_SIZE + static_cast<size_t>(header.wideSize) > largestPacket())
        return broken("a wide packet larger than agreed");
    if (PACKET_HEADER_SIZE + static_cast<size_t>(header.wideSize) > length)
        return broken("a wide packet shorter than its header says");
    return WIDE;
}

PeerAgreement::Verdict PeerAgreement::examineCredit(const PacketHeader& header, size_t length) {
    if (!manyConnections())
        return broken("a credit before both sides announced many connections");
    if (header.headerSize != PACKET_HEADER_SIZE || header.dataSize != CREDIT_PAYLOAD_SIZE ||
        PACKET_HEADER_SIZE + CREDIT_PAYLOAD_SIZE > length)
        return broken("a credit packet of the wrong size");
    return CREDIT;
}

PeerAgreement::Verdict PeerAgreement::broken(const std::string& why) {
    lastProblem = why;
    return BROKEN;
}
