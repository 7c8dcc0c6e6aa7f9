// One TCP endpoint of a forwarded port and the worker thread that moves its
// bytes to and from the tunnel. The listening role (Client mode) accepts one
// local program at a time, asks the peer for the matching connection and
// relays; the connecting role (Server mode) relays a connection made to the
// local service. The worker and the stream meet only in the two queues and in
// a few atomic integers.
#pragma once

#include "common/Owners.h"
#include "tcp/ConnectionFacts.h"
#include "packet/HB_QUE.h"

#include <atomic>

// Roles.
#define SOCKTYPE_CLIENT 1          // connecting
#define SOCKTYPE_SERVER 2          // listening
#define SOCKTYPE_ACCEPTED 3        // one client taken from a listener by someone else
#define SOCKTYPE_CONNECTS_ITSELF 4 // connecting, the worker makes the connection itself

// How far a worker that makes its own connection has got.
#define SERVICE_CONNECT_NONE 0 // not such a worker
#define SERVICE_CONNECTING 1
#define SERVICE_CONNECTED 2
#define SERVICE_CONNECT_FAILED 3 // getLastError says why

// The peer's answer to our connect request.
#define CONNECT_WAIT 0
#define CONNECT_OK 1
#define CONNECT_NG 2

// Connection state, copied by the stream into every packet it writes.
#define CONN_IDLE 0
#define CONN_ACCEPTING 1
#define CONN_CONNECTED 2

#define TCP_BUFFER_SIZE 33024
// How long a local end may take no byte at all of a write before its
// connection is given up: a slow reader is waited for, a dead one is not.
#define TCP_SEND_STALL_LIMIT_MS 60000
static_assert(PACKET_HEADER_SIZE + PACKET_DATA_MAX <= TCP_BUFFER_SIZE,
              "a read and its header fit one buffer");

class HB_SOCKETTCP {
  public:
    // The queues' slots: the classic sizes unless a connection's credit
    // bounds what its queues must hold.
    explicit HB_SOCKETTCP(int inSlots = QUE_ENTRY_MAX, int outSlots = QUE_ENTRY_MAX);
    ~HB_SOCKETTCP();
    HB_SOCKETTCP(const HB_SOCKETTCP&) = delete;
    HB_SOCKETTCP& operator=(const HB_SOCKETTCP&) = delete;

    // Listening role: 127.0.0.1 while localOnly is set, every interface otherwise.
    int createServerSocket(int port);
    // The same on a socket that already listens at port (made by
    // ClientPortListener, clients perhaps waiting in its backlog). Takes it.
    int createServerSocketOn(SOCKET listening, int port);
    // Listening on every interface at a port the system chooses (see getBoundPort).
    int createServerSocketAutoPort(int port);
    // Connecting role: a new socket aimed at host:port; ends a previous worker first.
    void createClientSocket(int port, const char* host);
    // Blocking connect on the caller's thread; on failure the socket error
    // number stays readable through WSAGetLastError and getLastError.
    int connectToServer();
    // Connecting role for one connection of a stream that carries several:
    // starts a worker that resolves host, connects and then relays, so that
    // the caller never waits for a service that does not answer.
    // serviceConnect tells how far it got. A failed connect ends the worker
    // with a refused row, a stop while connecting with a row of the stop's
    // ending. connectionId names the connection's packets.
    void startConnecting(int port, const char* host, int connectionId);
    int serviceConnect() const { return serviceState; }
    // One client accepted elsewhere (a stream with many connections): the
    // worker asks the peer for the connection named connectionId, relays it
    // and ends with it. Takes the socket.
    void adoptAccepted(SOCKET accepted, const sockaddr_in& from, int connectionId);
    // The port field of every packet this worker makes: the forwarded port,
    // or the connection's name when a stream carries several.
    void setWirePort(int value) { wirePort = value; }

    void startThread(); // ends a previous worker first
    void stopThread();  // returns once the worker has ended

    int getPort() const { return port; }
    int getBoundPort() const { return boundPort; }
    int getLastError() const { return lastError; }
    void setConnectReply(int reply) {
        connectReply = reply;
        wakeWorker();
    }
    // Tells the worker that a queue changed (a packet for TCP, or room for one
    // from TCP), so that it acts now instead of at its next pass.
    void wakeWorker();
    int getConnectReply() const { return connectReply; }
    int getConnState() const { return connState; }
    // 1 while a connection's worker takes the peer's packets from the inQueue:
    // connected, and in the listening role no longer waiting for the peer's
    // answer (whatever the peer sent before its answer belongs to an earlier
    // connection).
    int takesPeerPackets() const;
    // The limit of a write that makes no progress (TCP_SEND_STALL_LIMIT_MS),
    // shorter in the tests.
    void setSendStallLimit(int milliseconds) { sendStallLimitMs = milliseconds; }
    int isThreadRunning() const { return threadRunning; }
    // Set by the stream once both gates agreed on prompt sending: the worker
    // then reads whatever the local end has sent while the outQueue has room,
    // not one chunk per 20 ms pass, and tells the user-interface thread of
    // every queue change through RelayNotice.
    void setPromptRelay(int on) { promptRelay = on; }

    // The record of connections: the contact is named by the stream before
    // the worker starts; the ending of a stop is told before stopThread (the
    // stop alone does not say why: a closed gate, a lost link or the peer).
    void setContact(const char* name);
    void setStopEnding(int ending) { stopEnding = ending; }
    // The connection being relayed now: its start, contact and bytes so far.
    // 0 when there is none.
    int getCurrent(ConnectionFacts* facts) const;
    // Payload bytes from the peer that the local end has taken so far.
    unsigned long long deliveredBytes() const { return recordReceived; }

    // Packets from the peer for this connection: filled by the stream, drained by the worker.
    HB_QUE inQueue;
    // Packets from this connection for the peer: filled by the worker, drained by the stream.
    HB_QUE outQueue;

  private:
    friend class SocketTestAccess; // lets the tests break a listening socket underneath the worker

    enum RelayEnd { RELAY_STOPPED, RELAY_RECV_FAILED, RELAY_SEND_FAILED, RELAY_PEER_DISCONNECT };
    enum WriteResult { WRITE_DONE, WRITE_BLOCKED, WRITE_FAILED };

    int openListeningSocket(unsigned long address, int bindPort);
    void openClientSocket();
    bool resolveTarget();
    int failConnect(int error);
    void markConnected();
    int connectInWorker();
    int awaitConnect(HANDLE connectEvent);
    void noticeConnectOutcome();
    int acceptConnection();
    int receiveFromTcp();
    WriteResult sendToTcp();
    bool writePending() const { return sendOffset < sendLength; }
    int finishWrite(bool serverRole, RelayEnd* end);
    void buildControlPacket(int code);
    int queueControlPacket(int code);
    void queueConnectRequest();
    void queueDisconnectRequest();
    int queueReceivedData();
    int readTcpIntoOutQueue(bool serverRole, bool passDue);
    int readTcpPromptly();
    void queueRead(bool serverRole);
    int relayPeerPacket(bool serverRole, RelayEnd* end);
    int relayPeerPackets(bool serverRole, RelayEnd* end);
    void waitForRelayWork(HANDLE socketEvent, bool wantTcp, long long untilMs);
    RelayEnd relay(bool serverRole);
    int waitConnectPeer();
    void endConnection();
    void pause(int milliseconds);
    void beginRecord(const char* localEnd);
    void finishRecord(int ending);
    int endingOf(RelayEnd end, bool serverRole) const;
    static unsigned __stdcall threadEntry(void* self);
    unsigned threadProc();
    void executeServer();
    void executeClient();
    void executeConnectsItself();
    void relayClient();
    void executeAccepted();
    void serveAccepted();

    char className[13];
    unsigned char recvBuffer[TCP_BUFFER_SIZE];
    int recvLength;
    unsigned char sendBuffer[TCP_BUFFER_SIZE];
    int sendLength;
    int sendOffset;           // bytes of sendBuffer the local end has taken
    long long sendProgressMs; // when it last took any
    std::atomic<int> sendStallLimitMs;
    SharedSocket listenSocket;
    SharedSocket dataSocket;
    sockaddr_in bindAddress;
    sockaddr_in peerAddress;
    sockaddr_in targetAddress;
    char targetHost[260]; // as the manager named it, for the record
    bool targetResolved;
    int resolveError;
    int socketType;
    int port;
    int wirePort;
    int boundPort;
    std::atomic<int> lastError; // read by the user-interface thread once a worker's connect failed
    ScopedHandle threadHandle;
    ScopedHandle stopEvent; // set with stopRequested, so that every pause ends at once
    ScopedHandle wakeEvent; // set by wakeWorker: a pause ends early to look at the queues
    std::atomic<int> stopRequested;
    std::atomic<int> connectReply;
    std::atomic<int> threadRunning;
    std::atomic<int> connState;
    std::atomic<int> promptRelay;
    std::atomic<int> serviceState; // SERVICE_CONNECT_*
    // The record: set by the user-interface thread before the worker starts,
    // or by the worker and only read across threads through the atomics.
    char contact[100];
    char recordLocalEnd[64];
    std::atomic<int> stopEnding;
    std::atomic<long long> recordStarted; // 0 while no connection is up
    std::atomic<unsigned long long> recordSent;
    std::atomic<unsigned long long> recordReceived;
};
