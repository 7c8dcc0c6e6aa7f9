/*
 * Keeps every open stream in one sequence and finds records by linear scan, keyed by peer plus id.
 * ofApp and ofPeer return pointers so callers can change records in place. The two line builders
 * produce the gate's STREAMS and RECEIVED notifications for one application, in table order.
 */
#include "standin/gate/StreamTable.h"

// The same id may occur under different peers; only the pair identifies a stream.
StreamRecord* StreamTable::find(const std::string& peer, uint32_t id) {
    for (StreamRecord& stream : streams) {
        if (stream.peer == peer && stream.id == id) {
            return &stream;
        }
    }
    return nullptr;
}

StreamRecord& StreamTable::add(const std::string& app, const std::string& peer, uint32_t id) {
    streams.push_back(StreamRecord());
    StreamRecord& stream = streams.back();
    stream.app = app;
    stream.peer = peer;
    stream.id = id;
    return stream;
}

void StreamTable::remove(const std::string& peer, uint32_t id) {
    // Removes every record that has this peer and id.
    streams.remove_if([&](const StreamRecord& s) { return s.peer == peer && s.id == id; });
}

std::vector<StreamRecord*> StreamTable::ofApp(const std::string& app) {
    std::vector<StreamRecord*> result;
    for (StreamRecord& stream : streams) {
        if (stream.app == app) {
            result.push_back(&stream);
        }
    }
    return result;
}

std::vector<StreamRecord*> StreamTable::ofPeer(const std::string& peer) {
    std::vector<StreamRecord*> result;
    for (StreamRecord& stream : streams) {
        if (stream.peer == peer) {
            result.push_back(&stream);
        }
    }
    return result;
}

// The app's list is rebuilt on each call, so the cost grows with the whole table.
bool StreamTable::anyInState(const std::string& app, StreamRecord::Send state) {
    for (StreamRecord* stream : ofApp(app)) {
        if (stream->send == state) {
            return true;
        }
    }
    return false;
}

std::string StreamTable::streamsLine(const std::string& app) {
    std::string line = "APPLICATION " + app + " STREAMS";
    for (StreamRecord* stream : ofApp(app)) {
        line += " " + stream->peer + ":" + std::to_string(stream->id);
    }
    return line;
}

std::string StreamTable::receivedLine(const std::string& app) {
    std::string line = "APPLICATION " + app + " RECEIVED";
    for (StreamRecord* stream : ofApp(app)) {
        // Only streams with a waiting packet appear, each with the text length of its oldest
        // packet, as in "bob:3=2000". With none waiting, the line is just "APPLICATION chat
        // RECEIVED".
        if (!stream->inbox.empty()) {
            line += " " + stream->peer + ":" + std::to_string(stream->id) + "=" +
                    std::to_string(stream->inbox.front().textLength());
        }
    }
    return line;
}
