/*
 * Tracks the connections a many-connection tunnel stream carries, each a Connection in a map keyed
 * by its name (the header's port field) that holds its TCP worker, credit counters, held packets
 * and carry. Packets from the peer enter through deliver, which checks credit and queues them to
 * the worker or holds them; packets for the peer leave through takeNext, which gives a finished
 * connect's answer first, then a credit grant, then data, taking connections in turn.
 * acceptWaiting and connectService add connections, reap drops finished ones and closeAll stops
 * them all. nextId and lastTurn carry naming and turn order from call to call.
 */
#include "tunnel/ConnectionSet.h"

#include "common/diag.h"
#include "common/text.h"
#include "packet/Announcement.h"
#include "tcp/ConnectionReport.h"
#include "tcp/HB_SOCKETTCP.h"
#include "tunnel/WidePacker.h"

#include <cstring>

namespace {

// Names must fit the 16-bit port field, which takeGrant writes as a uint16_t.
const int kLastId = 65535;

// Little-endian, the order takeGrant writes: bytes 0x10 0x27 0x00 0x00 give 10000.
uint32_t readU32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

} // namespace

// A zero or negative limit becomes 1. nextId starts at 1, so 0 is never a name, and freeId uses 0
// to mean that none is free.
ConnectionSet::ConnectionSet(int limit, const char* name)
    : limit(limit > 0 ? limit : 1), nextId(1), lastTurn(0) {
    copyText(contact, name);
}

ConnectionSet::~ConnectionSet() {
    // Each worker is told ENDING_USER before it stops.
    closeAll(ENDING_USER);
}

// The four credit bytes follow the header, as takeGrant lays them out.
uint32_t ConnectionSet::creditOf(const unsigned char* packet) {
    return readU32(packet + PACKET_HEADER_SIZE);
}

ConnectionSet::Connection* ConnectionSet::find(int id) const {
    auto found = connections.find(id);
    return found == connections.end() ? nullptr : found->second.get();
}

std::unique_ptr<ConnectionSet::Connection> ConnectionSet::makeConnection(int id) {
    auto connection = std::make_unique<Connection>();
    connection->socket = std::make_unique<HB_SOCKETTCP>(CONNECTION_IN_SLOTS, CONNECTION_OUT_SLOTS);
    connection->socket->setContact(contact);
    connection->socket->setPromptRelay(1);
    // The new connection is not in the map yet, hence the +1.
    diagPrintf("ConnectionSet: connection %d made, %u up\n", id,
               static_cast<unsigned>(connections.size() + 1));
    return connection;
}

// ---- opening ---------------------------------------------------------------

int ConnectionSet::listen(int port) {
    return listener.listen(port);
}

// Names run up to the top and wrap; a name still in use is skipped, so a
// late packet of an ended connection never reaches a new one of its name
// while the old one is known on either side.
int ConnectionSet::freeId() {
    // At most kLastId tries visit each name 1..65535 once. From nextId 65535 it tries 65535, and
    // nextId wraps to 1.
    for (int tries = 0; tries < kLastId; ++tries) {
        int id = nextId;
        nextId = nextId >= kLastId ? 1 : nextId + 1;
        if (!find(id))
            return id;
    }
    return 0;
}

int ConnectionSet::acceptWaiting() {
    int taken = 0;
    // Once the limit is reached, the remaining clients stay in the listener's backlog until reap
    // frees room.
    while (static_cast<int>(connections.size()) < limit) {
        sockaddr_in from;
        memset(&from, 0, sizeof from);
        SOCKET accepted = listener.acceptOne(&from);
        if (accepted == INVALID_SOCKET)
            break;
        int id = freeId();
        std::unique_ptr<Connection> connection = makeConnection(id);
        // The accepted socket is handed over before the worker starts, and the connection joins
        // the map only after that.
        connection->socket->adoptAccepted(accepted, from, id);
        connection->socket->startThread();
        connections[id] = std::move(connection);
        ++taken;
    }
    return taken;
}

bool ConnectionSet::connectService(int id, const char* host, int servicePort, int* error) {
    *error = 0;
    // Both checks come before any worker exists, so the refused row is recorded here:
    // WSAEADDRINUSE for a name in use, WSAECONNREFUSED for the limit.
    if (find(id) || static_cast<int>(connections.size()) >= limit) {
        diagPrintf("ConnectionSet: connect request %d refused (%s)\n", id,
                   find(id) ? "name in use" : "limit reached");
        *error = find(id) ? WSAEADDRINUSE : WSAECONNREFUSED;
        recordRefusal(contact, host, servicePort);
        return false;
    }
    std::unique_ptr<Connection> connection = makeConnection(id);
    // replyDue keeps this connection's data and grants back and keeps reap from removing it until
    // takeConnectReply has answered.
    connection->replyDue = true;
    connection->socket->startConnecting(servicePort, host, id);
    connections[id] = std::move(connection);
    return true;
}

// A request refused before any worker was started for it (a name in use, the
// limit, or the classic manager's failed connect): its record row comes from here.
void ConnectionSet::recordRefusal(const char* who, const char* host, int servicePort) {
    ConnectionReport::publishUnconnected(who, host, servicePort, ENDING_REFUSED);
}

// ---- from the peer -----------------------------------------------------------

ConnectionSet::Delivery ConnectionSet::deliver(const PacketHeader& header,
                                               const unsigned char* packet, size_t length) {
    Connection* connection = find(header.port);
    if (!connection)
        return UNKNOWN;
    if (header.kind == KIND_DATA) {
        // received counts the payload even when the packet is then refused. With window W and G
        // granted, the peer may send W+G bytes in all, and one byte more gives OVER_CREDIT without
        // queuing the packet.
        connection->received += header.dataSize;
        // The peer may have out what we granted and the first window, no more.
        if (connection->received > CONNECTION_WINDOW + connection->granted)
            return OVER_CREDIT;
    }
    holdOrQueue(*connection, packet, length);
    return DELIVERED;
}

void ConnectionSet::holdOrQueue(Connection& connection, const unsigned char* packet,
                                size_t length) {
    // Older held packets go first, so a new packet never overtakes them.
    flush(connection);
    HB_QUE& queue = connection.socket->inQueue;
    // A packet enters the queue directly only when nothing is held. Otherwise it joins the end of
    // held, which keeps order.
    if (connection.held.empty() && queue.isNotFull() &&
        queue.enque(packet, static_cast<int>(length))) {
        connection.socket->wakeWorker();
        return;
    }
    // Bounded by the connection's window: the peer sends no more than granted.
    connection.held.emplace_back(packet, packet + length);
}

void ConnectionSet::flush(Connection& connection) {
    HB_QUE& queue = connection.socket->inQueue;
    bool moved = false;
    while (!connection.held.empty() && queue.isNotFull() &&
           queue.enque(connection.held.front().data(),
                       static_cast<int>(connection.held.front().size()))) {
        connection.held.pop_front();
        moved = true;
    }
    if (moved)
        connection.socket->wakeWorker();
}

void ConnectionSet::flushHeld() {
    for (auto& entry : connections)
        flush(*entry.second);
}

void ConnectionSet::connectReply(int id, int repCode) {
    Connection* connection = find(id);
    if (!connection)
        return;
    if (repCode == REPCODE_OK)
        connection->socket->setConnectReply(CONNECT_OK);
    else if (repCode == REPCODE_NG)
        connection->socket->setConnectReply(CONNECT_NG);
}

void ConnectionSet::addCredit(int id, uint32_t bytes) {
    Connection* connection = find(id);
    if (!connection)
        return;
    // Never more than a window: a peer's mistake cannot make us flood it.
    uint64_t credit = static_cast<uint64_t>(connection->sendCredit) + bytes;
    connection->sendCredit =
        static_cast<uint32_t>(credit > CONNECTION_WINDOW ? CONNECTION_WINDOW : credit);
}

// ---- to the peer ---------------------------------------------------------------

size_t ConnectionSet::takeNext(WidePacker& packer, size_t largest) {
    // A reply or a grant goes ahead of any data.
    size_t length = takeConnectReply(packer);
    if (!length)
        length = takeGrant(packer);
    if (length)
        return length;
    if (connections.empty())
        return 0;
    // Round robin from the one after the connection that sent last.
    auto start = connections.upper_bound(lastTurn);
    for (size_t turn = 0; turn < connections.size(); ++turn, ++start) {
        if (start == connections.end())
            start = connections.begin();
        if (!maySend(*start->second))
            continue;
        length = takeData(*start->second, packer, largest);
        if (length) {
            lastTurn = start->first;
            return length;
        }
    }
    return 0;
}

// Room for the widest packet: whatever the packer joins fits the credit. No
// data goes ahead of the answer to the peer's connect request.
bool ConnectionSet::maySend(const Connection& connection) const {
    return !connection.replyDue && connection.sendCredit >= PACKET_WIDE_DATA_MAX;
}

size_t ConnectionSet::takeConnectReply(WidePacker& packer) {
    for (auto& entry : connections) {
        Connection& connection = *entry.second;
        // The connect state is read for every connection, but only a connection with replyDue and
        // a finished connect is answered.
        int state = connection.socket->serviceConnect();
        if (!connection.replyDue || state == SERVICE_CONNECTING)
            continue;
        connection.replyDue = false;
        if (state == SERVICE_CONNECTED) {
            writeConnectReply(packer.packet(), KIND_CONNECTION, entry.first, REPCODE_OK, 0);
        } else {
            int error = connection.socket->getLastError();
            diagPrintf("ConnectionSet: connection %d refused by the service (%d)\n", entry.first,
                       error);
            writeConnectReply(packer.packet(), KIND_CONNECTION, entry.first, REPCODE_NG, error);
        }
        // The answer is a bare header.
        return PACKET_HEADER_SIZE;
    }
    return 0;
}

size_t ConnectionSet::takeData(Connection& connection, WidePacker& packer, size_t largest) {
    // The carry moves into the packer and back out, so a packet that one wide packet had no room
    // for goes first in this connection's next one and never into another connection's.
    packer.restoreCarry(connection.carry);
    size_t length = packer.take(connection.socket->outQueue, largest);
    packer.moveCarryTo(connection.carry);
    if (length == 0)
        return 0;
    // Taking from outQueue made room there, so the worker may read more from its socket.
    connection.socket->wakeWorker();
    const PacketHeader header = PacketHeader::read(packer.packet());
    // Only data kinds use credit; other packets, such as a disconnect, cost none.
    if (header.kind == KIND_DATA || header.kind == KIND_WIDE_DATA)
        connection.sendCredit -= static_cast<uint32_t>(header.payloadSize());
    return length;
}

// What the local end took since the last grant goes back to the peer as
// credit, in steps, so that grants stay few beside the data.
size_t ConnectionSet::takeGrant(WidePacker& packer) {
    for (auto& entry : connections) {
        Connection& connection = *entry.second;
        unsigned long long delivered = connection.socket->deliveredBytes();
        // With step S = W/4, a connection that has delivered S bytes since its last grant gets a
        // grant of exactly what it delivered beyond granted.
        if (connection.replyDue || delivered < connection.granted + CONNECTION_GRANT_STEP)
            continue;
        uint32_t bytes = static_cast<uint32_t>(delivered - connection.granted);
        connection.granted = delivered;
        unsigned char* packet = packer.packet();
        // Zeroing first leaves the header fields not set here at zero.
        memset(packet, 0, PACKET_HEADER_SIZE + CREDIT_PAYLOAD_SIZE);
        PacketHeader header;
        header.kind = KIND_CREDIT;
        header.port = static_cast<uint16_t>(entry.first);
        header.dataSize = CREDIT_PAYLOAD_SIZE;
        header.write(packet);
        // Low byte first, the order creditOf reads.
        for (int i = 0; i < 4; ++i)
            packet[PACKET_HEADER_SIZE + i] = static_cast<unsigned char>((bytes >> (8 * i)) & 0xff);
        return PACKET_HEADER_SIZE + CREDIT_PAYLOAD_SIZE;
    }
    return 0;
}

// ---- endings ---------------------------------------------------------------

void ConnectionSet::reap() {
    for (auto it = connections.begin(); it != connections.end();) {
        Connection& connection = *it->second;
        // Drained means nothing is left for the peer, the carry included.
        bool drained = connection.socket->outQueue.isEmpty() && connection.carry.empty();
        // A connection refused by its service stays until its REPCODE_NG has been taken.
        if (connection.socket->isThreadRunning() || !drained || connection.replyDue) {
            ++it;
            continue;
        }
        diagPrintf("ConnectionSet: connection %d ended, %u up\n", it->first,
                   static_cast<unsigned>(connections.size() - 1));
        // erase returns the next entry, so the walk continues without skipping one.
        it = connections.erase(it);
    }
}

void ConnectionSet::closeAll(int ending) {
    // Closing the listener first lets no new client in while the rest stop.
    listener.close();
    for (auto& entry : connections) {
        // The ending is set before the stop so that the worker records it.
        entry.second->socket->setStopEnding(ending);
        entry.second->socket->stopThread();
    }
    // The sockets are destroyed only after their workers have been stopped.
    connections.clear();
}

void ConnectionSet::wakeAll() {
    for (auto& entry : connections)
        entry.second->socket->wakeWorker();
}

int ConnectionSet::connectedCount() const {
    int count = 0;
    for (const auto& entry : connections)
        if (entry.second->socket->getConnState() == CONN_CONNECTED)
            ++count;
    return count;
}

void ConnectionSet::forEachCurrent(const std::function<void(const ConnectionFacts&)>& visit) const {
    for (const auto& entry : connections) {
        ConnectionFacts facts;
        // Connections whose socket gives no facts are skipped, and the map's order makes the
        // visits go in order of name.
        if (entry.second->socket->getCurrent(&facts))
            visit(facts);
    }
}
