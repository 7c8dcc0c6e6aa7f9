// The connections a stream carries at once once both gates agreed on many
// connections: which exist (each named by the packet header's port field),
// their flows and their endings. The Client side takes clients from its
// listener while it holds fewer than its limit (the rest wait in the system's
// backlog); the Server side makes one connection to its service for each
// connect request, in that connection's worker, and answers the request once
// the connect has finished, so that a service that does not answer holds
// back only its own connection. Each connection has a TCP worker of its own
// and sends only within the credit its receiver granted, so a connection
// whose local end stops reading holds back only itself, and the bytes
// waiting for one are bounded by its window. A connection ends alone, with its own record row,
// except when the whole set is closed. A stream with a classic peer never
// makes one: it keeps its single connection in the classic manager.
// User-interface thread only; the workers are reached through their queues.
#pragma once

#include "packet/Announcement.h"
#include "packet/packet.h"
#include "tcp/ClientPortListener.h"
#include "tcp/ConnectionFacts.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class HB_SOCKETTCP;
class WidePacker;

#define CONNECTIONS_DEFAULT_LIMIT 64
// A grant is sent once this much of a connection's window has been taken by
// its local end, so that credit packets stay few beside the data.
#define CONNECTION_GRANT_STEP (CONNECTION_WINDOW / 4)
// A connection's queues, smaller than the classic connection's 30 slots each
// (almost 1 MB apiece), since many may be up at once. The peer sends no more
// than the window, so the inQueue holds all of it when its packets fill their
// slots (what does not fit is held, within the window). The outQueue need only
// keep three wide packets ahead of the stream; the local end waits in its
// socket meanwhile.
#define CONNECTION_IN_SLOTS ((CONNECTION_WINDOW + PACKET_DATA_MAX - 1) / PACKET_DATA_MAX)
#define CONNECTION_OUT_SLOTS ((3 * PACKET_WIDE_DATA_MAX + PACKET_DATA_MAX - 1) / PACKET_DATA_MAX)

class ConnectionSet {
  public:
    enum Delivery { DELIVERED, UNKNOWN, OVER_CREDIT };

    ConnectionSet(int limit, const char* contact);
    ~ConnectionSet(); // stops every worker
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    // Client side: listens on the port; clients are taken by acceptWaiting.
    int listen(int port);
    // The same on a socket that already listens (its waiting clients come along).
    void adoptListener(SOCKET listening) { listener.adopt(listening); }
    bool isListening() const { return listener.isListening(); }
    // Takes waiting clients while fewer than the limit are up; each asks the
    // peer for its connection. Returns how many were taken.
    int acceptWaiting();
    // Server side: the peer asks for connection id. false, with *error the
    // socket error number and a refused row, when the id is in use or the
    // limit is reached: the caller answers REPCODE_NG at once. Otherwise the
    // connection's worker connects, and takeNext gives the answer when it is
    // known: REPCODE_OK, or REPCODE_NG with the socket error (the worker
    // leaves a refused row), after which the connection goes.
    bool connectService(int id, const char* host, int servicePort, int* error);

    // What the peer sent for a connection: data and disconnects go to its
    // worker in order (held while its queue is full). UNKNOWN for a connection
    // that has ended here; OVER_CREDIT when the peer sent more than granted.
    Delivery deliver(const PacketHeader& header, const unsigned char* packet, size_t length);
    void connectReply(int id, int repCode);
    void addCredit(int id, uint32_t bytes);
    // Retries the held packets of every connection.
    void flushHeld();

    // The next packet for the peer into packer: the answer to a connect
    // request whose connect has finished first, then a grant of credit, then
    // the connections in turn, each only within its credit. Returns its
    // length (the packet is packer.packet()), 0 when nothing may go.
    size_t takeNext(WidePacker& packer, size_t largest);

    // Removes connections whose worker has ended and whose packets, the
    // answer to the peer's connect request among them, have all been taken.
    void reap();
    // Ends every connection with the ending given (each worker records it).
    void closeAll(int ending);
    void wakeAll();

    // The bytes a credit packet grants.
    static uint32_t creditOf(const unsigned char* packet);
    // The record row of a request refused before any worker started for it.
    static void recordRefusal(const char* contact, const char* host, int servicePort);

    size_t size() const { return connections.size(); }
    int connectedCount() const;
    // The connections being relayed now, in the order of their names.
    void forEachCurrent(const std::function<void(const ConnectionFacts&)>& visit) const;

  private:
    struct Connection {
        std::unique_ptr<HB_SOCKETTCP> socket;
        uint32_t sendCredit = CONNECTION_WINDOW; // payload bytes we may still send
        unsigned long long received = 0;         // payload bytes the peer sent
        unsigned long long granted = 0;          // bytes granted beyond the first window
        std::deque<std::vector<unsigned char>> held;
        std::vector<unsigned char> carry; // a packet the last wide packet had no room for
        bool replyDue = false;            // the peer waits for the answer to its connect request
    };

    int limit;
    char contact[100];
    ClientPortListener listener;
    std::map<int, std::unique_ptr<Connection>> connections;
    int nextId;   // the Client side names its connections 1, 2, ... and wraps
    int lastTurn; // the connection that sent last

    Connection* find(int id) const;
    int freeId();
    std::unique_ptr<Connection> makeConnection(int id);
    void holdOrQueue(Connection& connection, const unsigned char* packet, size_t length);
    void flush(Connection& connection);
    size_t takeConnectReply(WidePacker& packer);
    size_t takeGrant(WidePacker& packer);
    size_t takeData(Connection& connection, WidePacker& packer, size_t largest);
    bool maySend(const Connection& connection) const;
};
