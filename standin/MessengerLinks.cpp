// The link side of the messenger: presence, the applications each contact's
// gate has created, and the stream frames.
#include "common/diag.h"
#include "standin/AppName.h"
#include "standin/GateLink.h"
#include "standin/LinkHub.h"
#include "standin/Messenger.h"
#include "standin/StandInConfig.h"
#include "standin/Wire.h"

namespace {

// This caps the count in an Apps frame; a larger count drops the link as malformed before any name
// is read.
constexpr size_t kMaxPeerApps = 16;
// Packets that may wait for the gate's READs before we stop reading the link;
// the peer's writes then back up into its own congestion hold.
constexpr size_t kInboxPauseAt = 32;

} // namespace

// A new link is reported to the gate as online, then our application list goes out so the peer
// knows what it may open here.
void Messenger::linkUp(const std::string& peer) {
    send("USER " + peer + " ONLINESTATUS ONLINE");
    announceApps(peer);
}

void Messenger::linkDown(const std::string& peer) {
    // The pause mark is erased before any stream ends, so resumeIfDrained inside endStream never
    // calls pauseReading on a link that is already gone.
    peerApps.erase(peer);
    pausedPeers.erase(peer);
    std::set<std::string> touched;
    for (StreamRecord* stream : streams.ofPeer(peer)) {
        touched.insert(stream->app);
        // No Close frame is sent because the link is down; each touched application then gets a
        // fresh streams line and a chance at SENDING.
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
    // An unknown frame type drops the whole link instead of skipping the frame.
    default:
        hub.drop(peer, "unknown frame type " + std::to_string(frame.type));
        break;
    }
}

void Messenger::linkDrained(const std::string& peer) {
    std::set<std::string> touched;
    for (StreamRecord* stream : streams.ofPeer(peer)) {
        // Only streams held by this link's congestion become Waiting; releaseSending then decides
        // per application whether SENDING can go out.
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
    // Example: a count of 3 reads three length-limited names, and a repeated name collapses in the
    // set. Any bad name ends the loop, and trailing bytes also count as malformed. A valid list
    // replaces the peer's previous one wholesale.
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
    // An open is accepted only if it is well-formed, its id has the parity the peer must use, and
    // that id is not already in use; anything else drops the link.
    if (!reader.text(app, kMaxAppNameLength) || !reader.u32(id) || !reader.atEnd() ||
        !isValidAppName(app) || !isPeerStreamId(peer, id) || streams.find(peer, id)) {
        hub.drop(peer, "malformed stream open");
        return;
    }
    // A well-formed open that cannot be served (no gate, unknown application, or the per-peer
    // limit reached) is refused with a Close frame carrying the same id, and the link stays up.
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
    WireReader reader(payload);
    uint32_t id = 0;
    if (!reader.u32(id)) {
        hub.drop(peer, "malformed stream data");
        return;
    }
    StreamRecord* stream = streams.find(peer, id);
    if (!stream) {
        return; // written before our close reached the peer
    }
    // Whatever follows the id is the data, possibly empty. The gate is only notified when the
    // inbox goes from empty to one packet; later packets queue until it reads.
    stream->inbox.push_back(reader.rest());
    if (stream->inbox.size() == 1) {
        send(streams.receivedLine(stream->app));
    }
    // insert().second makes pauseReading(true) happen once per peer, when any one of its streams
    // reaches 32 queued packets; resumeIfDrained undoes it.
    if (stream->inbox.size() >= kInboxPauseAt && pausedPeers.insert(peer).second) {
        hub.pauseReading(peer, true);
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
    // A close for an id we no longer know is ignored, for example when both sides closed at once.
    if (stream) {
        std::string app = stream->app;
        endStream(stream, false, "closed by the other side");
        send(streams.streamsLine(app));
        releaseSending(app);
    }
}

void Messenger::announceApps(const std::string& peer) {
    std::string payload;
    // The payload is a u16 count followed by each name as text, the layout onAppsFrame parses.
    putU16(payload, static_cast<uint16_t>(apps.size()));
    for (const std::string& app : apps) {
        putText(payload, app);
    }
    hub.sendFrame(peer, FrameType::Apps, payload);
}

void Messenger::announceAppsToAll() {
    for (const ContactEntry& contact : config.contacts) {
        // Only contacts with an up link get the list now; the others receive it from linkUp later.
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
        // Example: with our handle smaller the ids run 1, 3, 5 and so on, otherwise 2, 4, 6. Past
        // 0x7FFFFF00 they restart at 1 or 2, and the loop skips ids still in use, so they stay
        // within what isPeerStreamId accepts.
        last = (last == 0 || last > 0x7FFFFF00) ? (config.handle < peer ? 1 : 2) : last + 2;
    } while (streams.find(peer, last));
    return last;
}

bool Messenger::isPeerStreamId(const std::string& peer, uint32_t id) const {
    bool peerUsesOdd = peer < config.handle;
    // This mirrors newStreamId: the peer uses odd ids exactly when its handle sorts before ours.
    // Zero and anything above 0x7FFFFFFF are rejected.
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
    // The peer is copied first so nothing reads the record after streams.remove. Removing a stream
    // can clear the backlog that paused reading.
    std::string peer = stream->peer;
    streams.remove(peer, stream->id);
    resumeIfDrained(peer);
}

// The gate's streams all wait for one empty SENDING per application, so it
// goes out only when no stream of the application is held by a congested link.
void Messenger::releaseSending(const std::string& app) {
    // Example: if an application has one stream Held and one Waiting, nothing is sent. Once
    // linkDrained turns Held into Waiting, all its streams go Idle and one SENDING is sent.
    if (streams.anyInState(app, StreamRecord::Send::Held) ||
        !streams.anyInState(app, StreamRecord::Send::Waiting)) {
        return;
    }
    for (StreamRecord* stream : streams.ofApp(app)) {
        stream->send = StreamRecord::Send::Idle;
    }
    send("APPLICATION " + app + " SENDING");
}

void Messenger::resumeIfDrained(const std::string& peer) {
    // Reading resumes only once streams.backlogged no longer reports the peer at the pause
    // threshold.
    if (pausedPeers.count(peer) && !streams.backlogged(peer, kInboxPauseAt)) {
        pausedPeers.erase(peer);
        hub.pauseReading(peer, false);
    }
}

void Messenger::gateGone() {
    for (const ContactEntry& contact : config.contacts) {
        for (StreamRecord* stream : streams.ofPeer(contact.handle)) {
            // Every contact's streams end with a Close sent to the peer; then the application list
            // is emptied and that empty list is announced to every linked contact.
            endStream(stream, true, "gate gone");
        }
    }
    apps.clear();
    announceAppsToAll();
}
