/*
 * Handles each command line from the gate. gateCommand splits off the verb and dispatches to one
 * handler per command. The handlers check words with LineWords, consult the configured contacts,
 * the hub's link state and peerApps, and update apps and the StreamTable. Every reply is queued
 * through send, and errors are one of the fixed ERROR lines below. Stream commands address a
 * stream as app plus user:id. WRITE, READ and DISCONNECT also drive the per-stream flow window and
 * the shared SENDING release.
 */
#include "standin/gate/Messenger.h"

#include <algorithm>

#include "common/diag.h"
#include "standin/gate/AppName.h"
#include "standin/gate/GateLink.h"
#include "standin/link/Handle.h"
#include "standin/gate/LineWords.h"
#include "standin/link/LinkPeers.h"
#include "standin/gate/PacketText.h"
#include "standin/config/StandInConfig.h"
#include "standin/link/Wire.h"

namespace {

// The gate may CREATE at most this many distinct applications; past that, CREATE answers kTooMany.
constexpr size_t kMaxApps = 16;
// The longest command a classic gate writes.
constexpr size_t kClassicLineMax = 65534;

const char* kUnknownCommand = "ERROR 2 Unknown command";
const char* kBadApplication = "ERROR 541 Unknown or invalid application";
const char* kBadUser = "ERROR 542 Invalid user";
const char* kBadStream = "ERROR 543 Unknown or invalid stream";
const char* kNotConnectable = "ERROR 544 User is offline or does not run the application";
const char* kTooMany = "ERROR 545 Too many applications or streams";

} // namespace

Messenger::Messenger(const StandInConfig& config, LinkPeers& hub, GateLink& gate)
    : config(config), hub(hub), gate(gate) {}

void Messenger::send(const std::string& line) {
    gate.deliver(line);
}

void Messenger::fail(const char* error) {
    send(error);
}

// A linear scan is enough: onCreate refuses to push past kMaxApps.
bool Messenger::hasApp(const std::string& app) const {
    for (const std::string& name : apps) {
        if (name == app) {
            return true;
        }
    }
    return false;
}

void Messenger::gateCommand(const std::string& line) {
    diagPrintf("gate -> %.200s\n", line.c_str());
    LineWords words(line);
    std::string verb = words.word();
    // FRIENDS must be the last word. The reply joins every configured handle with ", ", as in
    // "USERS alice, bob", and is just "USERS " when there are no contacts.
    if (verb == "SEARCH" && words.word() == "FRIENDS" && words.atEnd()) {
        std::string reply = "USERS ";
        for (size_t i = 0; i < config.contacts.size(); ++i) {
            reply += (i ? ", " : "") + config.contacts[i].handle;
        }
        send(reply);
    } else if (verb == "GET") {
        onGet(words);
    } else if (verb == "CREATE") {
        onCreate(words, line);
    } else if (verb == "DELETE") {
        onDelete(words, line);
    } else if (verb == "ALTER") {
        onAlter(words, line);
    } else {
        fail(kUnknownCommand);
    }
}

// Each GET form below rejects trailing words through atEnd and answers kUnknownCommand.
void Messenger::onGet(LineWords& words) {
    std::string what = words.word();
    if (what == "CURRENTUSERHANDLE" && words.atEnd()) {
        send("CURRENTUSERHANDLE " + config.handle);
    } else if (what == "USERSTATUS" && words.atEnd()) {
        send(std::string("USERSTATUS ") + (isOnline ? "ONLINE" : "OFFLINE"));
    } else if (what == "USER") {
        onGetUser(words);
    } else if (what == "APPLICATION") {
        onGetApplication(words);
    } else {
        fail(kUnknownCommand);
    }
}

void Messenger::onGetUser(LineWords& words) {
    std::string user = words.word();
    if (!isValidHandle(user)) {
        fail(kBadUser);
        return;
    }
    if (words.word() != "ONLINESTATUS" || !words.atEnd()) {
        fail(kUnknownCommand);
        return;
    }
    // UNKNOWN is left for a handle that is neither the own user nor a contact. A contact counts as
    // online while the hub's link to it is up.
    const char* status = "UNKNOWN";
    if (user == config.handle) {
        status = isOnline ? "ONLINE" : "OFFLINE";
    } else if (config.findContact(user)) {
        status = hub.isUp(user) ? "ONLINE" : "OFFLINE";
    }
    send("USER " + user + " ONLINESTATUS " + status);
}

void Messenger::onGetApplication(LineWords& words) {
    std::string app = words.word();
    if (!hasApp(app)) {
        fail(kBadApplication);
        return;
    }
    if (words.word() != "CONNECTABLE" || !words.atEnd()) {
        fail(kUnknownCommand);
        return;
    }
    // Lists, in config order, the contacts whose last Apps frame named this app and whose link is
    // up, as in "APPLICATION chat CONNECTABLE bob".
    std::string reply = "APPLICATION " + app + " CONNECTABLE";
    for (const ContactEntry& contact : config.contacts) {
        auto found = peerApps.find(contact.handle);
        if (found != peerApps.end() && found->second.count(app) && hub.isUp(contact.handle)) {
            reply += " " + contact.handle;
        }
    }
    send(reply);
}

void Messenger::onCreate(LineWords& words, const std::string& line) {
    std::string app;
    // The assignment inside the condition runs only after "APPLICATION" matched, and the name is
    // checked before any trailing word.
    if (words.word() != "APPLICATION" || !isValidAppName(app = words.word()) || !words.atEnd()) {
        fail(kBadApplication);
        return;
    }
    // Creating an existing app again is echoed as success, without counting toward kMaxApps and
    // without a new announcement.
    if (!hasApp(app)) {
        if (apps.size() >= kMaxApps) {
            fail(kTooMany);
            return;
        }
        apps.push_back(app);
        // Every contact with an up link gets the new list, so its CONNECTABLE answers can include
        // this app.
        announceAppsToAll();
    }
    send(line);
}

void Messenger::onDelete(LineWords& words, const std::string& line) {
    std::string app;
    if (words.word() != "APPLICATION" || !hasApp(app = words.word()) || !words.atEnd()) {
        fail(kBadApplication);
        return;
    }
    // Each open stream of the app is closed, with a Close frame to its peer, before the name goes.
    for (StreamRecord* stream : streams.ofApp(app)) {
        endStream(stream, true, "application deleted");
    }
    // hasApp succeeded above, so find cannot return end() here.
    apps.erase(std::find(apps.begin(), apps.end(), app));
    announceAppsToAll();
    send(line);
}

void Messenger::onAlter(LineWords& words, const std::string& line) {
    std::string app;
    // No atEnd check here; each action takes its own words.
    if (words.word() != "APPLICATION" || !hasApp(app = words.word())) {
        fail(kBadApplication);
        return;
    }
    std::string action = words.word();
    if (action == "CONNECT") {
        onConnect(app, words, line);
    } else if (action == "WRITE") {
        onWrite(app, words, line);
    } else if (action == "READ") {
        onRead(app, words);
    } else if (action == "DISCONNECT") {
        onDisconnect(app, words, line);
    } else {
        fail(kUnknownCommand);
    }
}

void Messenger::onConnect(const std::string& app, LineWords& words, const std::string& line) {
    std::string user = words.word();
    // Trailing words after the user and a user who is not a contact both answer kBadUser.
    if (!words.atEnd() || !config.findContact(user)) {
        fail(kBadUser);
        return;
    }
    auto found = peerApps.find(user);
    // The peer's link must be up and its last Apps frame must have named this app.
    if (!hub.isUp(user) || found == peerApps.end() || !found->second.count(app)) {
        fail(kNotConnectable);
        return;
    }
    if (streams.ofPeer(user).size() >= kMaxStreamsPerPeer) {
        fail(kTooMany);
        return;
    }
    // newStreamId takes an id of this side's parity that is not already in the table, so the Open
    // cannot clash with a stream the peer opened.
    uint32_t id = newStreamId(user);
    std::string payload;
    putText(payload, app);
    putU32(payload, id);
    // The stream is recorded only after the hub accepted the Open frame, so a refusal leaves no
    // record behind.
    if (!hub.sendFrame(user, FrameType::Open, payload)) {
        fail(kNotConnectable);
        return;
    }
    streams.add(app, user, id);
    diagPrintf("stream opened: %s %s:%u (to %s)\n", app.c_str(), user.c_str(), id, user.c_str());
    // The gate gets its echo first, then CONNECTING, then the app's full STREAMS list including
    // the new stream.
    send(line);
    send("APPLICATION " + app + " CONNECTING " + user);
    send(streams.streamsLine(app));
}

StreamRecord* Messenger::streamOf(const std::string& app, LineWords& words) {
    std::string user;
    uint32_t id = 0;
    // Returns null for a malformed key, an unknown stream, or a stream of another application, so
    // one app cannot reach another's streams.
    if (!parseStreamKey(words.word(), user, id)) {
        return nullptr;
    }
    StreamRecord* stream = streams.find(user, id);
    return stream && stream->app == app ? stream : nullptr;
}

void Messenger::onWrite(const std::string& app, LineWords& words, const std::string& line) {
    StreamRecord* stream = streamOf(app, words);
    std::string text = words.rest();
    // A stream whose previous write still waits, for credit or for a congested link, refuses
    // another WRITE.
    if (!stream || stream->send == StreamRecord::Send::AwaitingCredit ||
        stream->send == StreamRecord::Send::Held) {
        fail(kBadStream);
        return;
    }
    std::string payload = dataPayload(stream->id, packText(text));
    // An oversized write is refused before the stream's state changes.
    if (payload.size() > kMaxFramePayload) {
        fail(kBadStream);
        return;
    }
    stream->heldWrite = std::move(payload);
    // If flow allows this size, the write goes to the link now. Otherwise it stays in heldWrite as
    // AwaitingCredit until onCreditFrame hands it over.
    if (stream->flow.maySend(stream->heldWrite.size())) {
        if (!handOver(*stream)) {
            fail(kNotConnectable); // the link just failed; its streams end when it is reaped
            return;
        }
    } else {
        stream->send = StreamRecord::Send::AwaitingCredit;
    }
    // Only gates of this version write lines longer than the classic command
    // limit, and they ignore the echo: copying a wide packet's text back to the
    // gate would cost as much as the WRITE itself.
    if (line.size() > kClassicLineMax) {
        send("ALTER APPLICATION " + app + " WRITE " + stream->peer + ":" +
             std::to_string(stream->id));
    } else {
        send(line);
    }
    // The count is the length of the text the gate wrote, not of the payload: a 2000-character
    // lower-case hex text reports =2000 though it travels as 1000 bytes.
    send("APPLICATION " + app + " SENDING " + stream->peer + ":" + std::to_string(stream->id) +
         "=" + std::to_string(text.size()));
    // The empty SENDING that lets the gate write again goes out only when no stream of this app is
    // held.
    releaseSending(app);
}

void Messenger::onRead(const std::string& app, LineWords& words) {
    StreamRecord* stream = streamOf(app, words);
    if (!stream || !words.atEnd()) {
        fail(kBadStream);
        return;
    }
    std::string reply = "ALTER APPLICATION " + app + " READ " + stream->peer + ":" +
                        std::to_string(stream->id) + " ";
    // With an empty inbox the reply still goes out, ending in a blank and carrying no text.
    if (!stream->inbox.empty()) {
        reply += stream->inbox.front().text();
        // The window gets back what the packet cost on arrival, header included. Credit is sent to
        // the peer only when flow reports a grant above zero.
        uint32_t grant = stream->flow.consumed(dataCharge(stream->inbox.front()));
        stream->inbox.pop_front();
        if (grant > 0) {
            std::string payload;
            putU32(payload, stream->id);
            putU32(payload, grant);
            hub.sendFrame(stream->peer, FrameType::Credit, payload);
        }
    }
    send(reply);
    // RECEIVED is built after the pop, so this stream shows its next packet's length or drops out
    // of the list.
    send(streams.receivedLine(app));
}

void Messenger::onDisconnect(const std::string& app, LineWords& words, const std::string& line) {
    StreamRecord* stream = streamOf(app, words);
    if (!stream || !words.atEnd()) {
        fail(kBadStream);
        return;
    }
    // The echo goes before the close, so the gate sees its own command ahead of the updated
    // STREAMS list.
    send(line);
    endStream(stream, true, "disconnected by the gate");
    send(streams.streamsLine(app));
    // Ending a held stream can remove the last obstacle, so the pending SENDING is tried again.
    releaseSending(app);
}

void Messenger::setOnline(bool online) {
    // Setting the current state again does nothing, so the gate never gets a repeated USERSTATUS.
    if (online == isOnline) {
        return;
    }
    isOnline = online;
    hub.setOnline(online);
    diagPrintf("status: %s\n", online ? "online" : "offline");
    send(std::string("USERSTATUS ") + (online ? "ONLINE" : "OFFLINE"));
}
