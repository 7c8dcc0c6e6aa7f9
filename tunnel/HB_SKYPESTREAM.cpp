// The stream's send and receive paths. See HB_SKYPESTREAM.h for the overview.
#include "tunnel/HB_SKYPESTREAM.h"

#include "common/diag.h"
#include "common/text.h"
#include "skype/HB_SKYPECOM.h"
#include "tcp/ConnectionReport.h"
#include "tcp/HB_SOCKETTCP.h"
#include "tcp/HB_TCPMANAGER.h"

#include <winsock2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

HB_SKYPESTREAM::HB_SKYPESTREAM()
    : listed(0), servicePort(0), sendSeq(0), recvSeq(0), port(0), streamId(0), sendReady(1),
      peerState1(0), peerFree1(0), peerState2(0), peerFree2(0), tcpManager(nullptr), idleTicks(0),
      sentBytes(0), receivedBytes(0), sendWaitTicks(0), readHeld(0) {
    copyText(className, "HB_SKYPESTREAM");
    memset(host, 0, sizeof(host));
    memset(commandBuffer, 0, sizeof(commandBuffer));
    memset(receiveBuffer, 0, sizeof(receiveBuffer));
    memset(textBuffer, 0, sizeof(textBuffer));
    memset(user, 0, sizeof(user));
    memset(appName, 0, sizeof(appName));
    memset(outPacket, 0, sizeof(outPacket));
}

// The manager's own destructor stops its socket's worker.
HB_SKYPESTREAM::~HB_SKYPESTREAM() {
    delete tcpManager;
}

void HB_SKYPESTREAM::setUser(const char* name) {
    copyText(user, name);
}
void HB_SKYPESTREAM::setHost(const char* name) {
    copyText(host, name);
}
void HB_SKYPESTREAM::setAppName(const char* name) {
    copyText(appName, name);
}

void HB_SKYPESTREAM::ensureTcpManager() {
    if (!tcpManager) {
        tcpManager = new HB_TCPMANAGER(port);
        tcpManager->setContact(user);
    }
    tcpManager->openPort();
}

void HB_SKYPESTREAM::setStopEnding(int ending) {
    if (tcpManager)
        tcpManager->setStopEnding(ending);
}

void HB_SKYPESTREAM::closeTcpManager() {
    if (!tcpManager)
        return;
    tcpManager->closePort();
    delete tcpManager;
    tcpManager = nullptr;
}

HB_SOCKETTCP* HB_SKYPESTREAM::tcpSocket() const {
    return tcpManager ? tcpManager->getTcpSocket() : nullptr;
}

HB_QUE* HB_SKYPESTREAM::inQueue() const {
    HB_SOCKETTCP* socket = tcpSocket();
    return socket ? &socket->inQueue : nullptr;
}

int HB_SKYPESTREAM::isAccepting() const {
    HB_SOCKETTCP* socket = tcpSocket();
    return socket && socket->getConnState() == CONN_ACCEPTING ? 1 : 0;
}

int HB_SKYPESTREAM::isTcpConnected() const {
    HB_SOCKETTCP* socket = tcpSocket();
    return socket && socket->getConnState() == CONN_CONNECTED ? 1 : 0;
}

int HB_SKYPESTREAM::isPeerConnected() const {
    return peerState1 == CONN_CONNECTED ? 1 : 0;
}

uint32_t HB_SKYPESTREAM::takeSentBytes() {
    uint32_t bytes = sentBytes;
    sentBytes = 0;
    return bytes;
}

uint32_t HB_SKYPESTREAM::takeReceivedBytes() {
    uint32_t bytes = receivedBytes;
    receivedBytes = 0;
    return bytes;
}

// ---- sending ---------------------------------------------------------------

void HB_SKYPESTREAM::intervalTimer() {
    if (!tcpManager)
        return;
    if (!sendReady) {
        countSendWait();
        return;
    }
    if (sendQueuedPacket())
        return;
    idleTick();
}

// A WRITE the client answered with an error never gets its empty SENDING list;
// without a limit the stream would stay mute for good.
void HB_SKYPESTREAM::countSendWait() {
    if (++sendWaitTicks < SEND_WAIT_TICKS_MAX)
        return;
    diagPrintf("HB_SKYPESTREAM::intervalTimer() SENDING WAIT TIMEOUT user=%s, id=%d\n", user,
               streamId);
    sendWaitTicks = 0;
    sendReady = 1;
}

int HB_SKYPESTREAM::sendQueuedPacket() {
    HB_SOCKETTCP* socket = tcpSocket();
    if (!socket || !socket->outQueue.deque(outPacket))
        return 0;
    socket->wakeWorker();
    if (sendPacket(packetLength(outPacket), outPacket) != 1)
        return 0; // the client did not take it: the packet is lost
    diagPrintf("HB_SKYPESTREAM::intervalTimer():Send A2A packet deque port=%d,kind=%d\n",
               readPacketU16(outPacket, PKT_PORT), readPacketU16(outPacket, PKT_KIND));
    return 1;
}

// Written data does not reset the count: a keep-alive goes out every 600 ticks
// on which nothing was written, counted since the last keep-alive.
void HB_SKYPESTREAM::idleTick() {
    if (idleTicks < IDLE_TICKS_KEEPALIVE) {
        ++idleTicks;
        return;
    }
    if (sendNullPacket())
        idleTicks = 0;
}

int HB_SKYPESTREAM::sendPacket(size_t length, unsigned char* packet) {
    HB_SOCKETTCP* socket = tcpSocket();
    if (socket) {
        writePacketU16(packet, PKT_CONN_STATE1, static_cast<unsigned>(socket->getConnState()));
        writePacketU16(packet, PKT_QUEUE_FREE1,
                       static_cast<unsigned>(socket->inQueue.freeEntries()));
    }
    writePacketU32(packet, PKT_SEQ, sendSeq++);
    sentBytes += readPacketU16(packet, PKT_DATA_SIZE);
    if (length < PACKET_HEADER_SIZE || length > QUE_ENTRY_SIZE) {
        // Never built by this side; its sequence number is used up like any lost packet.
        diagPrintf("HB_SKYPESTREAM::sendPacket() bad length=%u\n", static_cast<unsigned>(length));
        return 1;
    }
    encodeHex(length, packet, textBuffer);
    return writePacketText(textBuffer);
}

int HB_SKYPESTREAM::writePacketText(const char* text) {
    if (strlen(text) + strlen(appName) + strlen(user) + 37 > 65534)
        return 1; // too long for one command: counted as written, the peer sees a gap
    snprintf(commandBuffer, sizeof(commandBuffer), "ALTER APPLICATION %s WRITE %s:%d %s", appName,
             user, streamId, text);
    if (!sendCommandBuffer())
        return 0;
    sendReady = 0;
    sendWaitTicks = 0;
    return 1;
}

int HB_SKYPESTREAM::sendCommandBuffer() {
    return HB_SKYPECOM::instance()->sendCommand(commandBuffer) ? 1 : 0;
}

void HB_SKYPESTREAM::setSendReady() {
    sendReady = 1;
    sendWaitTicks = 0;
}

void HB_SKYPESTREAM::repSending(int bytes) {
    diagPrintf("HB_SKYPESTREAM::repSending() user=%s, id=%d, bytes=%d\n", user, streamId, bytes);
}

int HB_SKYPESTREAM::sendConnectReply(int kind, int connectPort, int repCode, int errorCode) {
    unsigned char packet[PACKET_HEADER_SIZE] = {0};
    initPacketHeader(packet);
    writePacketU16(packet, PKT_KIND, static_cast<unsigned>(kind));
    writePacketU16(packet, PKT_CODE, CONNECT_REPLY);
    writePacketU16(packet, PKT_PORT, static_cast<unsigned>(connectPort));
    writePacketU16(packet, PKT_REP_CODE, static_cast<unsigned>(repCode));
    writePacketU16(packet, PKT_ERROR_CODE, static_cast<unsigned>(errorCode));
    return sendPacket(PACKET_HEADER_SIZE, packet);
}

int HB_SKYPESTREAM::sendNullPacket() {
    unsigned char packet[PACKET_HEADER_SIZE] = {0};
    initPacketHeader(packet);
    writePacketU16(packet, PKT_KIND, KIND_NULL);
    return sendPacket(PACKET_HEADER_SIZE, packet);
}

int HB_SKYPESTREAM::disconnectStream() {
    snprintf(commandBuffer, sizeof(commandBuffer), "ALTER APPLICATION %s DISCONNECT %s:%d", appName,
             user, streamId);
    return sendCommandBuffer();
}

// ---- receiving -------------------------------------------------------------

// The reply is this stream's only when 'user:id' is followed by a blank or the
// end: 'bob:31 ...' belongs to bob:31, not to bob:3.
int HB_SKYPESTREAM::matchesReply(const char* text, const char** hex) const {
    char prefix[128];
    int length = snprintf(prefix, sizeof(prefix), "%s:%d", user, streamId);
    if (length <= 0 || strncmp(text, prefix, static_cast<size_t>(length)) != 0)
        return 0;
    char next = text[length];
    if (next != ' ' && next != '\0')
        return 0;
    *hex = next == '\0' ? text + length : text + length + 1;
    return 1;
}

void HB_SKYPESTREAM::repRead(const char* text) {
    const char* hex = nullptr;
    if (!text || !matchesReply(text, &hex)) {
        diagPrintf("HB_SKYPESTREAM::repRead() SKIP NOT user=%s, id=%d\n", user, streamId);
        return;
    }
    diagPrintf("READ REPLY OK\n");
    memset(receiveBuffer, 0, sizeof(receiveBuffer));
    handleDecoded(decodeHex(hex, receiveBuffer, sizeof(receiveBuffer)));
    wakeTcpWorker();
}

// The worker passes every 20 ms by itself; a wake lets it pass a packet on at
// once, or refill the outQueue before the next tick.
void HB_SKYPESTREAM::wakeTcpWorker() {
    if (HB_SOCKETTCP* socket = tcpSocket())
        socket->wakeWorker();
}

void HB_SKYPESTREAM::handleDecoded(int decodedLength) {
    const unsigned char* packet = receiveBuffer;
    if (readPacketU16(packet, PKT_HEADER_SIZE) == 0) {
        diagPrintf("●●●●DATA NASHI headerSize=%d\n", 0);
        return;
    }
    peerState1 = readPacketU16(packet, PKT_CONN_STATE1);
    peerFree1 = readPacketU16(packet, PKT_QUEUE_FREE1);
    peerState2 = readPacketU16(packet, PKT_CONN_STATE2);
    peerFree2 = readPacketU16(packet, PKT_QUEUE_FREE2);
    uint32_t seq = readPacketU32(packet, PKT_SEQ);
    if (seq != recvSeq) {
        diagPrintf("SEQ NO Error headerSEQ=%d, thisSEQ=%d\n", static_cast<int>(seq),
                   static_cast<int>(recvSeq));
        disconnectStream();
    }
    ++recvSeq;
    receivedBytes += readPacketU16(packet, PKT_DATA_SIZE);
    if (!isWellFormed(decodedLength))
        return;
    dispatch(packet, packetLength(packet));
}

// A header that lies about its sizes would make the TCP side read bytes that
// never arrived, or a packet too big for a queue slot.
int HB_SKYPESTREAM::isWellFormed(int decodedLength) const {
    unsigned headerSize = readPacketU16(receiveBuffer, PKT_HEADER_SIZE);
    unsigned dataSize = readPacketU16(receiveBuffer, PKT_DATA_SIZE);
    if (headerSize == PACKET_HEADER_SIZE && dataSize <= PACKET_DATA_SIZE_MAX &&
        PACKET_HEADER_SIZE + dataSize <= static_cast<unsigned>(decodedLength))
        return 1;
    diagPrintf("HB_SKYPESTREAM::repRead() BROKEN PACKET headerSize=%u, dataSize=%u, decoded=%d\n",
               headerSize, dataSize, decodedLength);
    return 0;
}

void HB_SKYPESTREAM::dispatch(const unsigned char* packet, size_t length) {
    switch (readPacketU16(packet, PKT_KIND)) {
    case KIND_NULL:
        diagPrintf("receive NULL packet !\n");
        break;
    case KIND_CONNECTION:
        dispatchConnection(packet, length);
        break;
    case KIND_DATALINK:
        dispatchDataLink(packet);
        break;
    case KIND_DATA:
        if (tcpSocket())
            deliverData(packet, length);
        break;
    default: // data-link data and unknown kinds: no such connection here
        break;
    }
}

void HB_SKYPESTREAM::dispatchConnection(const unsigned char* packet, size_t length) {
    if (!tcpManager)
        return;
    int connectPort = readPacketU16(packet, PKT_PORT);
    switch (readPacketU16(packet, PKT_CODE)) {
    case CONNECT_REQUEST:
        diagPrintf("A2A RECIEV CONNECT-REQUEST:port:%d\n", connectPort);
        answerConnectRequest(connectPort);
        break;
    case CONNECT_REPLY:
        diagPrintf("A2A RECIEV CONNECT-REPLY:port:%d\n", connectPort);
        tcpManager->notifyTcpConnectReply(connectPort, readPacketU16(packet, PKT_REP_CODE));
        break;
    case DISCONNECT_REQUEST:
        diagPrintf("A2A RECIEV DISCONNECT-REQUEST:port:%d\n", connectPort);
        handlePeerDisconnect(packet, length);
        break;
    default:
        break;
    }
}

// Every request goes to this side's own configured target; the request's port
// only names the connection in the reply.
void HB_SKYPESTREAM::answerConnectRequest(int connectPort) {
    if (tcpManager->notifyTcpConnectRequest(servicePort, host) == 1) {
        sendConnectReply(KIND_CONNECTION, connectPort, REPCODE_OK, 0);
        return;
    }
    int error = WSAGetLastError();
    // A refused service never had a worker: the record hears of it from here.
    ConnectionFacts facts = {};
    facts.started = facts.ended = static_cast<long long>(time(nullptr));
    copyText(facts.contact, user);
    formatText(facts.localEnd, sizeof facts.localEnd, "%s:%d", host, servicePort);
    facts.ending = ENDING_REFUSED;
    ConnectionReport::publish(facts);
    sendConnectReply(KIND_CONNECTION, connectPort, REPCODE_NG, error);
}

void HB_SKYPESTREAM::dispatchDataLink(const unsigned char* packet) {
    if (!tcpManager)
        return;
    int linkPort = readPacketU16(packet, PKT_PORT);
    switch (readPacketU16(packet, PKT_CODE)) {
    case CONNECT_REQUEST: {
        if (tcpManager->notifyDataLinkConnectRequest(linkPort, host) == 1) {
            sendConnectReply(KIND_DATALINK, linkPort, REPCODE_OK, 0);
        } else {
            int error = WSAGetLastError();
            sendConnectReply(KIND_DATALINK, linkPort, REPCODE_NG, error);
        }
        break;
    }
    case CONNECT_REPLY:
        diagPrintf("A2A RECIEV CONNECT-REPLY:port:%d\n", linkPort);
        tcpManager->notifyDataLinkConnectReply(linkPort, readPacketU16(packet, PKT_REP_CODE));
        break;
    case DISCONNECT_REQUEST:
        tcpManager->notifyDataLinkDisconnect(linkPort);
        break;
    default:
        break;
    }
}

// The peer's disconnect goes behind the data already waiting for the TCP side;
// only when it cannot wait does the manager hear of it at once.
void HB_SKYPESTREAM::handlePeerDisconnect(const unsigned char* packet, size_t length) {
    int connectPort = readPacketU16(packet, PKT_PORT);
    HB_QUE* queue = inQueue();
    if (!queue) {
        tcpManager->notifyTcpDisconnect(connectPort);
        diagPrintf("PEERからのDISCONNECTをオブジェクト設定がないのでTCPMANAGERに通知しました\n");
        return;
    }
    if (pending.empty() && queue->isNotFull() && queue->enque(packet, static_cast<int>(length))) {
        diagPrintf("PEERからのDISCONNECTをQUEしました\n");
        return;
    }
    if (!pending.empty() && holdPacket(packet, length))
        return;
    tcpManager->notifyTcpDisconnect(connectPort);
    diagPrintf("PEERからのDISCONNECTをTCPMANAGERに通知しました\n");
}

// Data the inQueue refuses is held, in order, instead of being lost.
void HB_SKYPESTREAM::deliverData(const unsigned char* packet, size_t length) {
    flushPending();
    HB_QUE* queue = inQueue();
    if (pending.empty() && queue->isNotFull() && queue->enque(packet, static_cast<int>(length)))
        return;
    if (!holdPacket(packet, length))
        diagPrintf("HB_SKYPESTREAM::repRead() too many held packets, packet lost user=%s, id=%d\n",
                   user, streamId);
}

int HB_SKYPESTREAM::holdPacket(const unsigned char* packet, size_t length) {
    if (pending.size() >= STREAM_PENDING_MAX)
        return 0;
    pending.emplace_back(packet, packet + length);
    diagPrintf("HB_SKYPESTREAM::repRead() inQueue full, packet held user=%s, id=%d, held=%u\n",
               user, streamId, static_cast<unsigned>(pending.size()));
    return 1;
}

// Held packets belong to the connection that was up when they arrived; once the
// worker has no connection they would only reach the next local program.
void HB_SKYPESTREAM::flushPending() {
    if (pending.empty())
        return;
    HB_SOCKETTCP* socket = tcpSocket();
    if (!socket || socket->getConnState() != CONN_CONNECTED) {
        diagPrintf("HB_SKYPESTREAM::flushPending() connection gone, %u held packets dropped\n",
                   static_cast<unsigned>(pending.size()));
        pending.clear();
        return;
    }
    while (!pending.empty() && socket->inQueue.isNotFull() &&
           socket->inQueue.enque(pending.front().data(), static_cast<int>(pending.front().size())))
        pending.pop_front();
    socket->wakeWorker();
}

int HB_SKYPESTREAM::takeReleasedRead() {
    flushPending();
    if (!readHeld || !pending.empty())
        return 0;
    readHeld = 0;
    return 1;
}
