// One messenger application stream to one peer (the pair user:id the client
// reports), seen from this side: the tunnel's engine. It owns the stream's TCP
// manager, writes the packets the TCP side produced into the messenger one at a
// time (paced by the client's SENDING reports), reads and checks the packets the
// client reports as received and hands them to the TCP side, answers the peer's
// connect requests and keeps an idle stream alive. User-interface thread only;
// the worker threads are reached only through the socket's two queues. What
// gates of this version agree on beyond that (PeerAgreement) is consulted at
// a few points: the first packet, the received kinds 16 to 31, the largest
// packet, and whether to write before the next tick.
#pragma once

#include "packet/HB_QUE.h"
#include "packet/packet.h"
#include "tunnel/ConnectionSet.h"
#include "tunnel/PeerAgreement.h"
#include "tunnel/WidePacker.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class HB_TCPMANAGER;
class HB_SOCKETTCP;

#define IDLE_TICKS_KEEPALIVE 600 // 12 s of 20 ms ticks without a write
// How long a Client side that announced itself waits for the peer's
// announcement before it serves its port the classic way: 5 s of ticks.
#define AGREEMENT_WAIT_TICKS 250
#define SEND_WAIT_TICKS_MAX 3000 // 60 s waiting for an empty SENDING list
// Command, decoded packet and packet text: each as large as one decoded READ reply.
#define STREAM_BUFFER_SIZE PACKET_RECEIVE_BUFFER_SIZE

class HB_SKYPESTREAM {
  public:
    HB_SKYPESTREAM();
    ~HB_SKYPESTREAM();
    HB_SKYPESTREAM(const HB_SKYPESTREAM&) = delete;
    HB_SKYPESTREAM& operator=(const HB_SKYPESTREAM&) = delete;

    // Filled by the owning application right after construction.
    void setUser(const char* name);
    void setStreamId(int id) { streamId = id; }
    void setPort(int clientPort) { port = clientPort; }
    void setHost(const char* name);
    void setServicePort(int value) { servicePort = value; }
    void setAppName(const char* name);

    void ensureTcpManager(); // creates the manager if needed and opens its port
    void closeTcpManager();  // closes the port and destroys the manager
    // Why the worker of this stream's connection will be stopped next (a
    // ConnectionEnding), for the record of connections.
    void setStopEnding(int ending);
    HB_TCPMANAGER* getTcpManager() const { return tcpManager.get(); }

    // The stream announces itself to the peer and, once both have, uses what
    // both can do (PeerAgreement.h). Without this call it stays classic.
    void enableAgreement() { agreement.enable(); }
    // How many connections the stream carries at once once both gates agreed
    // on many connections.
    void setConnectionLimit(int value) { connectionLimit = value; }
    // The connections of such a stream; null while it carries one the classic way.
    const ConnectionSet* getConnections() const { return connections.get(); }
    const PeerAgreement& getAgreement() const { return agreement; }
    // Between gates that agreed on prompt sending: writes the next packet at
    // once if nothing is in flight, instead of at the next tick. Classic
    // streams ignore it.
    void pump();

    void intervalTimer();           // every 20 ms: at most one packet written
    void repRead(const char* text); // a READ reply: 'user:id hex'
    void setSendReady();            // the client reported an empty SENDING list
    void repSending(int bytes);     // the client is still sending for this stream
    int disconnectStream();         // asks the client to close the stream

    int sendPacket(size_t length, unsigned char* packet);
    int writePacketText(const char* text);
    int sendConnectReply(int kind, int connectPort, int repCode, int errorCode);
    int sendNullPacket();

    int isAccepting() const;
    int isTcpConnected() const;
    int isPeerConnected() const;

    // Packets the inQueue refused wait here, in order, and are never dropped
    // for want of room.
    int hasPendingPackets() const { return pending.empty() ? 0 : 1; }
    // 1 while the TCP side cannot take another packet (some are held, or the
    // connection's inQueue is full): the application then holds back this
    // stream's READ, so the client keeps the unread data and the peer's
    // writes back up behind it.
    int mustHoldRead() const;
    void holdRead() { readHeld = 1; }
    // Retries the held packets; 1 when a held-back READ may now be sent. The
    // client announces its data once, so the READ is this stream's to resume.
    int takeReleasedRead();

    const char* getUser() const { return user; }
    int getStreamId() const { return streamId; }
    int getListed() const { return listed; }
    void setListed(int value) { listed = value; }
    int getSendReady() const { return sendReady; }
    uint32_t takeSentBytes();
    uint32_t takeReceivedBytes();

  private:
    char className[16];
    int listed;
    char host[260];
    int servicePort;
    char commandBuffer[STREAM_BUFFER_SIZE];
    unsigned char receiveBuffer[STREAM_BUFFER_SIZE];
    char textBuffer[STREAM_BUFFER_SIZE];
    uint32_t sendSeq;
    uint32_t recvSeq;
    int port;
    char user[100];
    int streamId;
    char appName[100];
    int sendReady;
    uint16_t peerState1, peerFree1;
    uint16_t peerState2, peerFree2;
    std::unique_ptr<HB_TCPMANAGER> tcpManager;
    int idleTicks;
    uint32_t sentBytes;
    uint32_t receivedBytes;
    // Beyond the wire-visible state: the packet taken from the outQueue, the
    // ticks spent waiting for SENDING, and the packets the inQueue refused.
    unsigned char outPacket[QUE_ENTRY_SIZE];
    int sendWaitTicks;
    std::deque<std::vector<unsigned char>> pending;
    int readHeld;
    // What this version adds: the agreement with the peer, and the wide
    // packets' buffers once both sides agreed on them.
    PeerAgreement agreement;
    std::unique_ptr<WidePacker> packer;
    int disconnectAsked;
    // Many connections at once: the Client port opens once the agreement is
    // known (or the peer stayed silent for AGREEMENT_WAIT_TICKS).
    std::unique_ptr<ConnectionSet> connections;
    ClientPortListener earlyPort; // listens while the agreement is not known: clients wait
    int connectionLimit;
    int portPending;
    int agreementWaitTicks;
    int stopEnding;

    HB_SOCKETTCP* tcpSocket() const;
    HB_QUE* inQueue() const;
    int sendCommandBuffer();
    int sendQueuedPacket();
    int sendWidePacket(HB_SOCKETTCP& socket);
    void sendAnnouncement();
    void noteAgreement();
    void applyPromptRelay();
    void settleClientPort();
    void tendConnections();
    int sendConnectionPacket();
    void deliverToConnection(const PacketHeader& header, const unsigned char* packet,
                             size_t length);
    void dispatchManyConnection(const PacketHeader& header, const unsigned char* packet);
    void breakAgreement(const char* why);
    void startConnectionSet();
    void closeStreamOnce();
    int handleAgreement(const PacketHeader& header, int decodedLength);
    void queueWidePacket(const PacketHeader& header);
    size_t commandLimit() const;
    void idleTick();
    void countSendWait();
    int matchesReply(const char* text, const char** hex) const;
    void handleDecoded(int decodedLength);
    int isWellFormed(const PacketHeader& header, int decodedLength) const;
    void dispatch(const PacketHeader& header, const unsigned char* packet);
    void dispatchConnection(const PacketHeader& header, const unsigned char* packet);
    void dispatchDataLink(const PacketHeader& header);
    void answerConnectRequest(int connectPort);
    void handlePeerDisconnect(int connectPort, const unsigned char* packet, size_t length);
    void holdPacket(const unsigned char* packet, size_t length);
    int queueOrHold(const unsigned char* packet, size_t length);
    void flushPending();
    void dropPending();
    void wakeTcpWorker();
};
