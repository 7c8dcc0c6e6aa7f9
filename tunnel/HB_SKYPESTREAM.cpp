// The stream's send and receive paths. See HB_SKYPESTREAM.h for the overview.
#include "tunnel/HB_SKYPESTREAM.h"

#include "common/diag.h"
#include "common/text.h"
#include "skype/HB_SKYPECOM.h"
#include "skype/MessengerCommands.h"
#include "tcp/HB_SOCKETTCP.h"
#include "tcp/HB_TCPMANAGER.h"

#include <winsock2.h>

#include <cstdio>
#include <cstring>

HB_SKYPESTREAM::HB_SKYPESTREAM()
    : listed(0), servicePort(0), sendSeq(0), recvSeq(0), port(0), streamId(0), sendReady(1),
      peerState1(0), peerFree1(0), peerState2(0), peerFree2(0), idleTicks(0), sentBytes(0),
      receivedBytes(0), sendWaitTicks(0), readHeld(0), disconnectAsked(0),
      connectionLimit(CONNECTIONS_DEFAULT_LIMIT), portPending(0), agreementWaitTicks(0),
      stopEnding(ENDING_USER) {
    copyText(className, "HB_SKYPESTREAM");
    memset(host, 0, sizeof(host));
    memset(commandBuffer, 0, sizeof(commandBuffer));
    memset(receiveBuffer, 0, sizeof(receiveBuffer));
    memset(textBuffer, 0, sizeof(textBuffer));
    memset(user, 0, sizeof(user));
    memset(appName, 0, sizeof(appName));
    memset(outPacket, 0, sizeof(outPacket));
}

// The manager ends first: its own destructor stops its socket's worker.
HB_SKYPESTREAM::~HB_SKYPESTREAM() {
    tcpManager.reset();
    connections.reset();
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
        tcpManager = std::make_unique<HB_TCPMANAGER>(port);
        tcpManager->setContact(user);
    }
    // A Client side that announces itself learns first whether the peer takes
    // many connections: its port then belongs to the set, not to the classic
    // worker. Meanwhile the port listens and clients wait in its backlog.
    if (tcpManager->getTcpMode() == TCPMODE_CLIENT && agreement.isEnabled() && !connections) {
        portPending = 1;
        if (!earlyPort.listen(port))
            diagPrintf("HB_SKYPESTREAM: the Client port %d cannot listen user=%s, id=%d\n", port,
                       user, streamId);
        return;
    }
    tcpManager->openPort();
}

void HB_SKYPESTREAM::setStopEnding(int ending) {
    stopEnding = ending;
    if (tcpManager)
        tcpManager->setStopEnding(ending);
}

void HB_SKYPESTREAM::closeTcpManager() {
    earlyPort.close();
    portPending = 0;
    if (connections) {
        connections->closeAll(stopEnding);
        connections.reset();
    }
    if (!tcpManager)
        return;
    tcpManager->closePort();
    tcpManager.reset();
}

// Once the agreement is known: the set's listener, or the classic port for a
// peer that takes one connection per stream (or never announced itself).
void HB_SKYPESTREAM::settleClientPort() {
    if (!portPending)
        return;
    if (connections) {
        portPending = 0;
        connections->adoptListener(earlyPort.release());
        return;
    }
    if (!agreement.isAgreed() && agreementWaitTicks < AGREEMENT_WAIT_TICKS)
        return;
    portPending = 0;
    if (earlyPort.isListening())
        tcpManager->openPortOn(earlyPort.release());
    else
        tcpManager->openPort(); // the early listen failed: try again, with its diagnostic
}

// Every tick: new clients taken in, held packets retried, ended connections gone.
void HB_SKYPESTREAM::tendConnections() {
    if (!connections)
        return;
    connections->acceptWaiting();
    connections->flushHeld();
    connections->reap();
}

HB_SOCKETTCP* HB_SKYPESTREAM::tcpSocket() const {
    return tcpManager ? tcpManager->getTcpSocket() : nullptr;
}

HB_QUE* HB_SKYPESTREAM::inQueue() const {
    HB_SOCKETTCP* socket = tcpSocket();
    return socket ? &socket->inQueue : nullptr;
}

int HB_SKYPESTREAM::isAccepting() const {
    if (portPending)
        return earlyPort.isListening() ? 1 : 0; // clients wait in its backlog
    if (connections)
        return connections->isListening() ? 1 : 0;
    HB_SOCKETTCP* socket = tcpSocket();
    return socket && socket->getConnState() == CONN_ACCEPTING ? 1 : 0;
}

int HB_SKYPESTREAM::isTcpConnected() const {
    if (connections)
        return connections->connectedCount() > 0 ? 1 : 0;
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
    applyPromptRelay();
    if (portPending) {
        ++agreementWaitTicks;
        settleClientPort();
    }
    tendConnections();
    if (!sendReady) {
        countSendWait();
        return;
    }
    if (agreement.mustAnnounce()) {
        sendAnnouncement();
        return;
    }
    if (sendQueuedPacket())
        return;
    idleTick();
}

void HB_SKYPESTREAM::pump() {
    if (!tcpManager || !agreement.promptSending())
        return;
    applyPromptRelay();
    if (sendReady)
        sendQueuedPacket();
}

// The announcement is the first packet of the stream, written on the first
// tick like any other packet: a classic peer counts it and ignores it.
void HB_SKYPESTREAM::sendAnnouncement() {
    unsigned char packet[PACKET_HEADER_SIZE + ANNOUNCE_PAYLOAD_SIZE];
    size_t length = agreement.writeAnnouncement(packet);
    sendPacket(length, packet);
    noteAgreement();
}

void HB_SKYPESTREAM::noteAgreement() {
    if (!agreement.takeNewAgreement())
        return;
    if (agreement.widePackets())
        packer = std::make_unique<WidePacker>();
    if (agreement.manyConnections())
        startConnectionSet();
    settleClientPort();
    diagPrintf("HB_SKYPESTREAM: both gates announced, prompt sending %d, largest packet %u "
               "user=%s, id=%d\n",
               agreement.promptSending() ? 1 : 0, static_cast<unsigned>(agreement.largestPacket()),
               user, streamId);
    applyPromptRelay();
}

// A Client side that gave up waiting already serves its port the classic way,
// while the peer now counts on a set: the two would not understand each
// other's connections, so the stream ends and the next one starts agreed.
void HB_SKYPESTREAM::startConnectionSet() {
    if (tcpManager && tcpManager->getTcpMode() == TCPMODE_CLIENT && tcpSocket()) {
        diagPrintf("HB_SKYPESTREAM: the peer announced itself after the Client port was served "
                   "the classic way, stream closed user=%s, id=%d\n",
                   user, streamId);
        closeStreamOnce();
        return;
    }
    connections = std::make_unique<ConnectionSet>(connectionLimit, user);
}

// The socket object may be made later (Server mode) or made again: it is told
// on every tick.
void HB_SKYPESTREAM::applyPromptRelay() {
    if (!agreement.promptSending())
        return;
    if (HB_SOCKETTCP* socket = tcpSocket())
        socket->setPromptRelay(1);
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
    if (connections)
        return sendConnectionPacket();
    HB_SOCKETTCP* socket = tcpSocket();
    if (socket && packer)
        return sendWidePacket(*socket);
    if (!socket || !socket->outQueue.deque(outPacket))
        return 0;
    socket->wakeWorker();
    const PacketHeader header = PacketHeader::read(outPacket);
    if (sendPacket(header.length(), outPacket) != 1)
        return 0; // the client did not take it: the packet is lost
    diagPrintf("HB_SKYPESTREAM::intervalTimer():Send A2A packet deque port=%d,kind=%d\n",
               header.port, header.kind);
    return 1;
}

int HB_SKYPESTREAM::sendWidePacket(HB_SOCKETTCP& socket) {
    size_t length = packer->take(socket.outQueue, agreement.largestPacket());
    if (length == 0)
        return 0;
    socket.wakeWorker();
    const PacketHeader header = PacketHeader::read(packer->packet());
    if (sendPacket(length, packer->packet()) != 1)
        return 0; // the client did not take it: the packet is lost
    diagPrintf("HB_SKYPESTREAM::intervalTimer():Send A2A packet deque port=%d,kind=%d\n",
               header.port, header.kind);
    return 1;
}

int HB_SKYPESTREAM::sendConnectionPacket() {
    size_t length = connections->takeNext(*packer, agreement.largestPacket());
    if (length == 0)
        return 0;
    return sendPacket(length, packer->packet()) == 1 ? 1 : 0;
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
    PacketHeader header = PacketHeader::read(packet);
    HB_SOCKETTCP* socket = tcpSocket();
    if (socket) {
        header.connState1 = static_cast<uint16_t>(socket->getConnState());
        header.queueFree1 = static_cast<uint16_t>(socket->inQueue.freeEntries());
    } else if (connections) {
        // The state of the stream's connections as a whole; each has its own room.
        header.connState1 = connections->connectedCount() > 0 ? CONN_CONNECTED
                            : connections->isListening()      ? CONN_ACCEPTING
                                                              : CONN_IDLE;
        header.queueFree1 = QUE_ENTRY_MAX;
    }
    header.seq = sendSeq++;
    header.write(packet);
    sentBytes += static_cast<uint32_t>(header.payloadSize());
    if (length < PACKET_HEADER_SIZE || length > agreement.largestPacket()) {
        // Never built by this side; its sequence number is used up like any lost packet.
        diagPrintf("HB_SKYPESTREAM::sendPacket() bad length=%u\n", static_cast<unsigned>(length));
        return 1;
    }
    char* text = packer ? packer->text() : textBuffer;
    encodeHex(length, packet, text);
    return writePacketText(text);
}

// A command of the classic size, or of a wide packet's once both gates agreed on them.
size_t HB_SKYPESTREAM::commandLimit() const {
    return packer ? WIDE_COMMAND_SIZE - 1 : 65534;
}

int HB_SKYPESTREAM::writePacketText(const char* text) {
    if (strlen(text) + strlen(appName) + strlen(user) + 37 > commandLimit())
        return 1; // too long for one command: counted as written, the peer sees a gap
    char* command = packer ? packer->command() : commandBuffer;
    size_t size = packer ? WIDE_COMMAND_SIZE : sizeof(commandBuffer);
    formatWriteStream(command, size, appName, user, streamId, text);
    if (!HB_SKYPECOM::instance()->sendCommand(command))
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
    unsigned char packet[PACKET_HEADER_SIZE];
    writeConnectReply(packet, kind, connectPort, repCode, errorCode);
    return sendPacket(PACKET_HEADER_SIZE, packet);
}

int HB_SKYPESTREAM::sendNullPacket() {
    unsigned char packet[PACKET_HEADER_SIZE] = {0};
    PacketHeader().write(packet); // kind KIND_NULL
    return sendPacket(PACKET_HEADER_SIZE, packet);
}

int HB_SKYPESTREAM::disconnectStream() {
    formatDisconnectStream(commandBuffer, sizeof(commandBuffer), appName, user, streamId);
    return sendCommandBuffer();
}

// ---- receiving -------------------------------------------------------------

// The reply is this stream's only when 'user:id' is followed by a blank or the
// end: 'bob:31 ...' belongs to bob:31, not to bob:3.
int HB_SKYPESTREAM::matchesReply(const char* text, const char** hex) const {
    char prefix[128];
    formatStreamAddress(prefix, sizeof(prefix), user, streamId);
    size_t length = strlen(prefix);
    if (strncmp(text, prefix, length) != 0)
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
    const PacketHeader header = PacketHeader::read(receiveBuffer);
    if (header.headerSize == 0) {
        diagPrintf("●●●●DATA NASHI headerSize=%d\n", 0);
        return;
    }
    peerState1 = header.connState1;
    peerFree1 = header.queueFree1;
    peerState2 = header.connState2;
    peerFree2 = header.queueFree2;
    if (header.seq != recvSeq) {
        diagPrintf("SEQ NO Error headerSEQ=%d, thisSEQ=%d\n", static_cast<int>(header.seq),
                   static_cast<int>(recvSeq));
        disconnectStream();
    }
    ++recvSeq;
    receivedBytes += static_cast<uint32_t>(header.payloadSize());
    if (handleAgreement(header, decodedLength))
        return;
    if (!isWellFormed(header, decodedLength))
        return;
    dispatch(header, receiveBuffer);
}

// The packets of the extension; 1 when the packet was one (handled here), 0
// when the classic path takes it.
int HB_SKYPESTREAM::handleAgreement(const PacketHeader& header, int decodedLength) {
    switch (agreement.examine(header, receiveBuffer, static_cast<size_t>(decodedLength))) {
    case PeerAgreement::CLASSIC:
        return 0;
    case PeerAgreement::TAKEN:
        noteAgreement();
        return 1;
    case PeerAgreement::WIDE:
        queueWidePacket(header);
        return 1;
    case PeerAgreement::CREDIT:
        if (connections)
            connections->addCredit(header.port, ConnectionSet::creditOf(receiveBuffer));
        return 1;
    case PeerAgreement::BROKEN:
        break;
    }
    breakAgreement(agreement.problem().c_str());
    return 1;
}

void HB_SKYPESTREAM::breakAgreement(const char* why) {
    diagPrintf("HB_SKYPESTREAM: the peer broke what it announced (%s), stream closed user=%s, "
               "id=%d\n",
               why, user, streamId);
    closeStreamOnce();
}

void HB_SKYPESTREAM::closeStreamOnce() {
    if (disconnectAsked)
        return;
    disconnectAsked = 1;
    disconnectStream();
}

void HB_SKYPESTREAM::deliverToConnection(const PacketHeader& header, const unsigned char* packet,
                                         size_t length) {
    if (connections->deliver(header, packet, length) == ConnectionSet::OVER_CREDIT)
        breakAgreement("more data for a connection than its credit");
}

void HB_SKYPESTREAM::queueWidePacket(const PacketHeader& header) {
    if (connections) {
        WidePacker::split(header, receiveBuffer, [this](const unsigned char* piece, size_t length) {
            deliverToConnection(PacketHeader::read(piece), piece, length);
        });
        return;
    }
    if (!tcpSocket())
        return; // as a data packet without a connection
    WidePacker::split(header, receiveBuffer, [this](const unsigned char* piece, size_t length) {
        queueOrHold(piece, length);
    });
}

// A header that lies about its sizes would make the TCP side read bytes that
// never arrived, or a packet too big for a queue slot.
int HB_SKYPESTREAM::isWellFormed(const PacketHeader& header, int decodedLength) const {
    unsigned headerSize = header.headerSize;
    unsigned dataSize = header.dataSize;
    if (headerSize == PACKET_HEADER_SIZE && dataSize <= PACKET_DATA_MAX &&
        PACKET_HEADER_SIZE + dataSize <= static_cast<unsigned>(decodedLength))
        return 1;
    diagPrintf("HB_SKYPESTREAM::repRead() BROKEN PACKET headerSize=%u, dataSize=%u, decoded=%d\n",
               headerSize, dataSize, decodedLength);
    return 0;
}

void HB_SKYPESTREAM::dispatch(const PacketHeader& header, const unsigned char* packet) {
    if (connections && (header.kind == KIND_CONNECTION || header.kind == KIND_DATA)) {
        dispatchManyConnection(header, packet);
        return;
    }
    switch (header.kind) {
    case KIND_NULL:
        diagPrintf("receive NULL packet !\n");
        break;
    case KIND_CONNECTION:
        dispatchConnection(header, packet);
        break;
    case KIND_DATALINK:
        dispatchDataLink(header);
        break;
    case KIND_DATA:
        if (tcpSocket())
            queueOrHold(packet, header.length());
        break;
    default: // data-link data and unknown kinds: no such connection here
        break;
    }
}

void HB_SKYPESTREAM::dispatchConnection(const PacketHeader& header, const unsigned char* packet) {
    if (!tcpManager)
        return;
    int connectPort = header.port;
    switch (header.code) {
    // A connect request or reply starts a new connection: whatever is still
    // held belongs to the one before, whose worker is gone or going.
    case CONNECT_REQUEST:
        diagPrintf("A2A RECIEV CONNECT-REQUEST:port:%d\n", connectPort);
        dropPending();
        answerConnectRequest(connectPort);
        break;
    case CONNECT_REPLY:
        diagPrintf("A2A RECIEV CONNECT-REPLY:port:%d\n", connectPort);
        dropPending();
        tcpManager->notifyTcpConnectReply(connectPort, header.repCode);
        break;
    case DISCONNECT_REQUEST:
        diagPrintf("A2A RECIEV DISCONNECT-REQUEST:port:%d\n", connectPort);
        handlePeerDisconnect(connectPort, packet, header.length());
        break;
    default:
        break;
    }
}

// Every request goes to this side's own configured target; the request's port
// only names the connection in the reply.
void HB_SKYPESTREAM::answerConnectRequest(int connectPort) {
    if (tcpManager->notifyTcpConnectRequest(servicePort, host) == 1) {
        applyPromptRelay();
        sendConnectReply(KIND_CONNECTION, connectPort, REPCODE_OK, 0);
        return;
    }
    int error = WSAGetLastError();
    ConnectionSet::recordRefusal(user, host, servicePort);
    sendConnectReply(KIND_CONNECTION, connectPort, REPCODE_NG, error);
}

// Each connection of a stream that carries several: its name is the port.
void HB_SKYPESTREAM::dispatchManyConnection(const PacketHeader& header,
                                            const unsigned char* packet) {
    if (header.kind == KIND_CONNECTION && header.code == CONNECT_REQUEST) {
        // Only a refusal is answered here; the connect's own answer comes
        // from the set once the connection's worker knows it.
        int error = 0;
        if (!connections->connectService(header.port, host, servicePort, &error))
            sendConnectReply(KIND_CONNECTION, header.port, REPCODE_NG, error);
    } else if (header.kind == KIND_CONNECTION && header.code == CONNECT_REPLY) {
        connections->connectReply(header.port, header.repCode);
    } else if (header.kind == KIND_DATA ||
               (header.kind == KIND_CONNECTION && header.code == DISCONNECT_REQUEST)) {
        deliverToConnection(header, packet, header.length());
    }
}

void HB_SKYPESTREAM::dispatchDataLink(const PacketHeader& header) {
    if (!tcpManager)
        return;
    int linkPort = header.port;
    switch (header.code) {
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
        tcpManager->notifyDataLinkConnectReply(linkPort, header.repCode);
        break;
    case DISCONNECT_REQUEST:
        tcpManager->notifyDataLinkDisconnect(linkPort);
        break;
    default:
        break;
    }
}

// The peer's disconnect goes behind the data already waiting for the TCP side,
// held like data when the inQueue is full: the worker ends only that
// connection once the data before it has been written, and a listening worker
// goes back to accepting. Only without a socket object does the manager hear
// of it directly.
void HB_SKYPESTREAM::handlePeerDisconnect(int connectPort, const unsigned char* packet,
                                          size_t length) {
    if (!inQueue()) {
        tcpManager->notifyTcpDisconnect(connectPort);
        diagPrintf("PEERからのDISCONNECTをオブジェクト設定がないのでTCPMANAGERに通知しました\n");
        return;
    }
    if (queueOrHold(packet, length) == 1)
        diagPrintf("PEERからのDISCONNECTをQUEしました\n");
}

// Into the inQueue behind whatever is held, or held when it is full. 1 queued,
// 2 held, 0 dropped: a full queue that no connection drains holds only what
// an earlier connection left (or what the peer sent before answering our
// connect request), and nothing of it may reach the next local program.
int HB_SKYPESTREAM::queueOrHold(const unsigned char* packet, size_t length) {
    flushPending();
    HB_SOCKETTCP* socket = tcpSocket();
    HB_QUE* queue = &socket->inQueue;
    if (pending.empty() && queue->isNotFull() && queue->enque(packet, static_cast<int>(length)))
        return 1;
    if (!socket->takesPeerPackets()) {
        diagPrintf("HB_SKYPESTREAM::repRead() no connection takes the packet, dropped user=%s, "
                   "id=%d\n",
                   user, streamId);
        return 0;
    }
    holdPacket(packet, length);
    return 2;
}

// No limit of its own: the READs stop while anything is held, so only the
// READ replies already on their way can add to it.
void HB_SKYPESTREAM::holdPacket(const unsigned char* packet, size_t length) {
    pending.emplace_back(packet, packet + length);
    diagPrintf("HB_SKYPESTREAM::repRead() inQueue full, packet held user=%s, id=%d, held=%u\n",
               user, streamId, static_cast<unsigned>(pending.size()));
}

// Held packets belong to the connection that was up when they arrived; once the
// worker no longer relays it they would only reach the next local program.
void HB_SKYPESTREAM::flushPending() {
    if (pending.empty())
        return;
    HB_SOCKETTCP* socket = tcpSocket();
    if (!socket || !socket->takesPeerPackets()) {
        dropPending();
        return;
    }
    while (!pending.empty() && socket->inQueue.isNotFull() &&
           socket->inQueue.enque(pending.front().data(), static_cast<int>(pending.front().size())))
        pending.pop_front();
    socket->wakeWorker();
}

void HB_SKYPESTREAM::dropPending() {
    if (pending.empty())
        return;
    diagPrintf("HB_SKYPESTREAM: connection gone, %u held packets dropped user=%s, id=%d\n",
               static_cast<unsigned>(pending.size()), user, streamId);
    pending.clear();
}

int HB_SKYPESTREAM::mustHoldRead() const {
    // Each connection holds what its credit allows, so the stream always reads.
    if (connections)
        return 0;
    if (!pending.empty())
        return 1;
    HB_SOCKETTCP* socket = tcpSocket();
    if (!socket || !socket->takesPeerPackets())
        return 0;
    // A wide packet fills several slots: the READ waits until all of them are free.
    int room = agreement.widePackets() ? WIDE_PACKET_SLOTS : 1;
    return socket->inQueue.freeEntries() < room ? 1 : 0;
}

int HB_SKYPESTREAM::takeReleasedRead() {
    if (connections)
        connections->flushHeld();
    flushPending();
    if (!readHeld || mustHoldRead())
        return 0;
    readHeld = 0;
    return 1;
}
