// The link side of the messenger: presence, the applications each contact's
// gate has created, and the stream frames.
#include "common/diag.h"
#include "standin/gate/AppName.h"
#include "standin/gate/GateLink.h"
#include "standin/link/LinkPeers.h"
#include "standin/gate/Messenger.h"
#include "standin/gate/PacketText.h"
#include "standin/config/StandInConfig.h"
#include "standin/link/Wire.h"

namespace {

constexpr size_t kMaxPeerApps = 16;

} // namespace

void Messenger::linkUp(const std::string& peer) {
    send("USER " + peer + " ONLINESTATUS ONLINE");
    announceApps(peer);
}

void Messenger::linkDown(const std::string& peer) {
    peerApps.erase(peer);
    std::set<std::string> touched;
    for (StreamRecord* stream : streams.ofPeer(peer)) {
        touched.insert(stream->app);
        endStream(stream, false, "link down");
    }
    for (const std::string& app : touched) {
        send(streams.streamsLine(app));
        releaseSending(app);
    }
    send("USER " + peer + " ONLINESTATUS OFFLINE");
}

void Messenger::frameArrived(const std::string& peer, const Frame& frame) {
    switch (static_cast<FrameType>(frame.type)) {
    case FrameType::Ping:
        break;
    case FrameType::Apps:
        onAppsFrame(peer, frame.payload);
        break;
    case FrameType::Open:
        onOpenFrame(peer, frame.payload);
        break;
    case FrameType::Data:
        onDataFrame(peer, frame.payload);
        break;
    case FrameType::Close:
        onCloseFrame(peer, frame.payload);
        break;
    case FrameType::Credit:
        onCreditFrame(peer, frame.payload);
        break;
    default:
        hub.drop(peer, "unknown frame type " + std::to_string(frame.type));
        break;
    }
}

void Messenger::linkDrained(const std::string& peer) {
    std::set<std::string> touched;
    for (StreamRecord* stream : streams.ofPeer(peer)) {
        if (stream->send == StreamRecord::Send::Held) {
            stream->send = StreamRecord::Send::Waiting;
            touched.insert(stream->app);
        }
    }
    for (const std::string& app : touched) {
        releaseSending(app);
    }
}

void Messenger::onAppsFrame(const std::string& peer, const std::string& payload) {
    WireReader reader(payload);
    uint16_t count = 0;
    std::set<std::string> names;
    bool ok = reader.u16(count) && count <= kMaxPeerApps;
    for (uint16_t i = 0; ok && i < count; ++i) {
        std::string name;
        ok = reader.text(name, kMaxAppNameLength) && isValidAppName(name);
        names.insert(name);
    }
    if (!ok || !reader.atEnd()) {
        hub.drop(peer, "malformed application list");
        return;
    }
    peerApps[peer] = names;
}

void Messenger::onOpenFrame(const std::string& peer, const std::string& payload) {
    WireReader reader(payload);
    std::string app;
    uint32_t id = 0;
    if (!reader.text(app, kMaxAppNameLength) || !reader.u32(id) || !reader.atEnd() ||
        !isValidAppName(app) || !isPeerStreamId(peer, id) || streams.find(peer, id)) {
        hub.drop(peer, "malformed stream open");
        return;
    }
    if (!gate.attached() || !hasApp(app) || streams.ofPeer(peer).size() >= kMaxStreamsPerPeer) {
        diagPrintf("stream refused: %s %s:%u (no such application here)\n", app.c_str(),
                   peer.c_str(), id);
        std::string reply;
        putU32(reply, id);
        hub.sendFrame(peer, FrameType::Close, reply);
        return;
    }
    streams.add(app, peer, id);
    diagPrintf("stream opened: %s %s:%u (from %s)\n", app.c_str(), peer.c_str(), id, peer.c_str());
    send("APPLICATION " + app + " CONNECTING " + peer);
    send(streams.streamsLine(app));
}

void Messenger::onDataFrame(const std::string& peer, const std::string& payload) {
    uint32_t id = 0;
    PacketText packet;
    if (!readDataPayload(payload, id, packet)) {
        hub.drop(peer, "malformed stream data");
        return;
    }
    StreamRecord* stream = streams.find(peer, id);
    if (!stream) {
        return; // written before our close reached the peer
    }
    // The inbox never holds more than the window: a peer that writes beyond
    // its credit would make us buffer without bound.
    if (!stream->flow.received(dataCharge(packet))) {
        hub.drop(peer, peer + " wrote beyond the window of stream " + std::to_string(id));
        return;
    }
    stream->inbox.push_back(std::move(packet));
    if (stream->inbox.size() == 1) {
        send(streams.receivedLine(stream->app));
    }
}

void Messenger::onCloseFrame(const std::string& peer, const std::string& payload) {
    WireReader reader(payload);
    uint32_t id = 0;
    if (!reader.u32(id) || !reader.atEnd()) {
        hub.drop(peer, "malformed stream close");
        return;
    }
    StreamRecord* stream = streams.find(peer, id);
    if (stream) {
        std::string app = stream->app;
        endStream(stream, false, "closed by the other side");
        send(streams.streamsLine(app));
        releaseSending(app);
    }
}

void Messenger::onCreditFrame(const std::string& peer, const std::string& payload) {
    WireReader reader(payload);
    uint32_t id = 0;
    uint32_t bytes = 0;
    if (!reader.u32(id) || !reader.u32(bytes) || !reader.atEnd()) {
        hub.drop(peer, "malformed stream credit");
        return;
    }
    StreamRecord* stream = streams.find(peer, id);
    if (!stream) {
        return; // given before our close reached the peer
    }
    if (!stream->flow.granted(bytes)) {
        hub.drop(peer, peer + " gave credit beyond the window of stream " + std::to_string(id));
        return;
    }
    if (stream->send != StreamRecord::Send::AwaitingCredit ||
        !stream->flow.maySend(stream->heldWrite.size())) {
        return;
    }
    if (!handOver(*stream)) {
        stream->send = StreamRecord::Send::Idle; // the link failed; its streams end when reaped
        return;
    }
    releaseSending(stream->app);
}

// Hands the gate's held WRITE to the link, which takes its cost of the credit;
// the empty SENDING then waits only for a congested link to drain.
bool Messenger::handOver(StreamRecord& stream) {
    std::string payload = std::move(stream.heldWrite);
    stream.heldWrite.clear();
    if (!hub.sendFrame(stream.peer, FrameType::Data, payload)) {
        return false;
    }
    stream.flow.sent(payload.size());
    stream.send =
        hub.congested(stream.peer) ? StreamRecord::Send::Held : StreamRecord::Send::Waiting;
    return true;
}

void Messenger::announceApps(const std::string& peer) {
    std::string payload;
    putU16(payload, static_cast<uint16_t>(apps.size()));
    for (const std::string& app : apps) {
        putText(payload, app);
    }
    hub.sendFrame(peer, FrameType::Apps, payload);
}

void Messenger::announceAppsToAll() {
    for (const ContactEntry& contact : config.contacts) {
        if (hub.isUp(contact.handle)) {
            announceApps(contact.handle);
        }
    }
}

// Both sides number a stream alike; the side with the smaller handle uses odd
// numbers and the other even ones, so two streams opened at once never clash.
uint32_t Messenger::newStreamId(const std::string& peer) {
    uint32_t& last = lastStreamId[peer];
    do {
        last = (last == 0 || last > 0x7FFFFF00) ? (config.handle < peer ? 1 : 2) : last + 2;
    } while (streams.find(peer, last));
    return last;
}

bool Messenger::isPeerStreamId(const std::string& peer, uint32_t id) const {
    bool peerUsesOdd = peer < config.handle;
    return id != 0 && id <= 0x7FFFFFFF && (id % 2 == 1) == peerUsesOdd;
}

void Messenger::endStream(StreamRecord* stream, bool tellPeer, const char* why) {
    if (tellPeer) {
        std::string payload;
        putU32(payload, stream->id);
        hub.sendFrame(stream->peer, FrameType::Close, payload);
    }
    diagPrintf("stream closed: %s %s:%u (%s)\n", stream->app.c_str(), stream->peer.c_str(),
               stream->id, why);
    streams.remove(stream->peer, stream->id);
}

// The gate's streams all wait for one empty SENDING per application, so it
// goes out only when no stream of the application is held, for credit or by a
// congested link: the streams of one application stall together, those of
// other applications on the same link go on.
void Messenger::releaseSending(const std::string& app) {
    if (streams.anyInState(app, StreamRecord::Send::AwaitingCredit) ||
        streams.anyInState(app, StreamRecord::Send::Held) ||
        !streams.anyInState(app, StreamRecord::Send::Waiting)) {
        return;
    }
    for (StreamRecord* stream : streams.ofApp(app)) {
        stream->send = StreamRecord::Send::Idle;
    }
    send("APPLICATION " + app + " SENDING");
}

void Messenger::gateGone() {
    for (const ContactEntry& contact : config.contacts) {
        for (StreamRecord* stream : streams.ofPeer(contact.handle)) {
            endStream(stream, true, "gate gone");
        }
    }
    apps.clear();
    announceAppsToAll();
}
