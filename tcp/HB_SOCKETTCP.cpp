#include "tcp/HB_SOCKETTCP.h"

#include "common/diag.h"
#include "common/flags.h"
#include "common/text.h"
#include "tcp/ClientPortListener.h"
#include "tcp/ConnectionReport.h"
#include "tcp/RelayNotice.h"
#include "packet/packet.h"

#include <process.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const int kRelayPauseMs = 20;       // one relay pass
const int kIdleRelayPauseMs = 1000; // a pass while nothing is queued either way
const int kPeerPollMs = 50;         // while the peer has not answered our connect request
const int kAcceptPollMs = 50;       // how often a waiting accept looks at the stop flag
const int kConnectPollMs = 1000;    // the same for a connect, should the stop event be missing
// Reads of one pass while the gates write without the tick: enough to fill a
// wide packet, few enough that the other direction is not kept waiting.
const int kPromptReadsPerPass = 4;
const int kStartPollMs = 5;
const int kStartPolls = 200;
const DWORD kStopWaitMs = 2000;

bool isPortNumber(int port) {
    return port >= 0 && port <= 65535;
}

// Milliseconds of a steady clock. GetTickCount moves in steps of about 16 ms on
// Windows, too coarse to tell when a 20 ms pass is due.
long long steadyMilliseconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart / (frequency.QuadPart / 1000);
}

} // namespace

HB_SOCKETTCP::HB_SOCKETTCP(int inSlots, int outSlots)
    : inQueue(inSlots), outQueue(outSlots), recvLength(0), sendLength(0), sendOffset(0),
      sendProgressMs(0), sendStallLimitMs(TCP_SEND_STALL_LIMIT_MS), targetResolved(false),
      resolveError(0), socketType(0), port(0), wirePort(0), boundPort(0), lastError(0),
      stopRequested(0), connectReply(CONNECT_WAIT), threadRunning(0), connState(CONN_IDLE),
      promptRelay(0), serviceState(SERVICE_CONNECT_NONE), stopEnding(ENDING_USER), recordStarted(0),
      recordSent(0), recordReceived(0) {
    copyText(className, "HB_SOCKETTCP");
    memset(contact, 0, sizeof contact);
    memset(recordLocalEnd, 0, sizeof recordLocalEnd);
    memset(targetHost, 0, sizeof targetHost);
    memset(recvBuffer, 0, sizeof recvBuffer);
    memset(sendBuffer, 0, sizeof sendBuffer);
    memset(&bindAddress, 0, sizeof bindAddress);
    memset(&peerAddress, 0, sizeof peerAddress);
    memset(&targetAddress, 0, sizeof targetAddress);
    stopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    wakeEvent.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

HB_SOCKETTCP::~HB_SOCKETTCP() {
    if (threadHandle)
        stopThread();
    listenSocket.close();
    dataSocket.shutdownAndClose();
}

// ---- sockets, on the user-interface thread ----

int HB_SOCKETTCP::openListeningSocket(unsigned long address, int bindPort) {
    // The object may be reused: whatever ran on it before ends first.
    if (threadHandle)
        stopThread();
    listenSocket.close();
    dataSocket.shutdownAndClose();

    memset(&bindAddress, 0, sizeof bindAddress);
    bindAddress.sin_family = AF_INET;
    bindAddress.sin_port = htons(static_cast<u_short>(bindPort));
    bindAddress.sin_addr.s_addr = address;
    int error = 0;
    SOCKET s = ClientPortListener::open(address, bindPort, &error);
    lastError = error;
    if (s == INVALID_SOCKET)
        return 0;
    listenSocket.reset(s);
    return 1;
}

int HB_SOCKETTCP::createServerSocket(int port) {
    this->port = port;
    wirePort = port;
    boundPort = port;
    unsigned long address = localOnly ? htonl(INADDR_LOOPBACK) : htonl(INADDR_ANY);
    if (!openListeningSocket(address, port))
        return 0;
    diagPrintf("サーバソケットを作成しました. port:%d\n", port);
    socketType = SOCKTYPE_SERVER;
    connState = CONN_IDLE;
    return 1;
}

int HB_SOCKETTCP::createServerSocketOn(SOCKET listening, int port) {
    if (threadHandle)
        stopThread();
    listenSocket.reset(listening);
    dataSocket.shutdownAndClose();
    this->port = port;
    wirePort = port;
    boundPort = port;
    socketType = SOCKTYPE_SERVER;
    connState = CONN_IDLE;
    return listenSocket.valid() ? 1 : 0;
}

int HB_SOCKETTCP::createServerSocketAutoPort(int port) {
    this->port = port;
    wirePort = port;
    if (!openListeningSocket(htonl(INADDR_ANY), 0))
        return 0;
    sockaddr_in bound;
    int length = sizeof bound;
    boundPort = 0;
    if (getsockname(listenSocket.get(), reinterpret_cast<sockaddr*>(&bound), &length) ==
        SOCKET_ERROR)
        diagPrintf("getsockname failed.:%d\n", WSAGetLastError());
    else
        boundPort = ntohs(bound.sin_port);
    diagPrintf("** sin.sin_port=%d\n", boundPort);
    diagPrintf("サーバソケットを作成しました. port:%d\n", port);
    socketType = SOCKTYPE_SERVER;
    connState = CONN_IDLE;
    inQueue.reset();
    outQueue.reset();
    return 1;
}

void HB_SOCKETTCP::createClientSocket(int port, const char* host) {
    // The previous connection's worker must be gone before its socket and
    // buffers are reused. The peer asks for a new connection only once its
    // previous one has ended.
    if (threadHandle) {
        stopEnding = ENDING_PEER;
        stopThread();
    }
    dataSocket.shutdownAndClose();

    this->port = port;
    wirePort = port;
    copyText(targetHost, host ? host : "");
    openClientSocket();
    if (!resolveTarget())
        return;
    diagPrintf("クライアントソケットを作成しました. port:%d\n", port);
    socketType = SOCKTYPE_CLIENT;
    connState = CONN_IDLE;
    inQueue.reset();
    outQueue.reset();
}

void HB_SOCKETTCP::openClientSocket() {
    dataSocket.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (dataSocket.valid())
        ClientPortListener::enlargeBuffers(dataSocket.get());
}

// targetHost:port into targetAddress. false, with resolveError, when it names
// no IPv4 address.
bool HB_SOCKETTCP::resolveTarget() {
    memset(&targetAddress, 0, sizeof targetAddress);
    targetAddress.sin_family = AF_INET;
    targetAddress.sin_port = htons(static_cast<u_short>(port));
    targetResolved = false;
    resolveError = 0;
    if (!isPortNumber(port)) {
        resolveError = WSAEADDRNOTAVAIL;
        return false;
    }
    unsigned long address = inet_addr(targetHost);
    if (address != INADDR_NONE) {
        targetAddress.sin_addr.s_addr = address;
    } else {
        hostent* entry = gethostbyname(targetHost);
        if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
            !entry->h_addr_list[0]) {
            // No connect may go anywhere now: an unset address would reach
            // this machine on some systems.
            resolveError = WSAGetLastError() ? WSAGetLastError() : WSAHOST_NOT_FOUND;
            return false;
        }
        memcpy(&targetAddress.sin_addr, entry->h_addr_list[0], 4);
    }
    targetResolved = true;
    return true;
}

int HB_SOCKETTCP::connectToServer() {
    int error = 0;
    if (!dataSocket.valid())
        error = WSAENOTSOCK;
    else if (!targetResolved)
        error = resolveError ? resolveError : WSAHOST_NOT_FOUND;
    else if (connect(dataSocket.get(), reinterpret_cast<sockaddr*>(&targetAddress),
                     sizeof targetAddress) == SOCKET_ERROR)
        error = WSAGetLastError();
    if (error)
        return failConnect(error);
    markConnected();
    return 1;
}

// The socket error number stays readable through WSAGetLastError and getLastError.
int HB_SOCKETTCP::failConnect(int error) {
    lastError = error;
    diagPrintf("connect Error : %d\n", error);
    dataSocket.close();
    WSASetLastError(error);
    return 0;
}

void HB_SOCKETTCP::markConnected() {
    lastError = 0;
    diagPrintf("connctしました. port:%d\n", port);
    connState = CONN_CONNECTED;
    char service[64];
    formatText(service, sizeof service, "%s:%d", targetHost, port);
    beginRecord(service);
}

void HB_SOCKETTCP::startConnecting(int port, const char* host, int connectionId) {
    if (threadHandle)
        stopThread();
    dataSocket.shutdownAndClose();
    this->port = port;
    wirePort = connectionId;
    copyText(targetHost, host ? host : "");
    socketType = SOCKTYPE_CONNECTS_ITSELF;
    connState = CONN_IDLE;
    serviceState = SERVICE_CONNECTING;
    inQueue.reset();
    outQueue.reset();
    startThread();
    if (threadHandle)
        return;
    // Without a worker nobody would ever answer the peer.
    lastError = WSAENOBUFS;
    ConnectionReport::publishUnconnected(contact, targetHost, port, ENDING_REFUSED);
    serviceState = SERVICE_CONNECT_FAILED;
}

void HB_SOCKETTCP::adoptAccepted(SOCKET accepted, const sockaddr_in& from, int connectionId) {
    if (threadHandle)
        stopThread();
    dataSocket.reset(accepted);
    peerAddress = from;
    port = connectionId;
    wirePort = connectionId;
    socketType = SOCKTYPE_ACCEPTED;
    connState = CONN_CONNECTED;
    inQueue.reset();
    outQueue.reset();
}

// ---- the worker thread ----

void HB_SOCKETTCP::startThread() {
    if (threadHandle)
        stopThread();
    stopRequested = 0;
    stopEnding = ENDING_USER;
    if (stopEvent)
        ResetEvent(stopEvent.get());
    uintptr_t handle = _beginthreadex(nullptr, 0, threadEntry, this, 0, nullptr);
    if (!handle) {
        diagPrintf("スレッド作成失敗\n");
        return;
    }
    threadHandle.reset(reinterpret_cast<HANDLE>(handle));
    diagPrintf("スレッドを作成しました\n");
    for (int i = 0; i < kStartPolls && !threadRunning; ++i) {
        // A worker that has already finished will never report that it runs.
        if (WaitForSingleObject(threadHandle.get(), 0) == WAIT_OBJECT_0)
            break;
        Sleep(kStartPollMs);
    }
}

void HB_SOCKETTCP::stopThread() {
    stopRequested = 1;
    if (stopEvent)
        SetEvent(stopEvent.get());
    diagPrintf("スレッド終了を指示\n");
    if (threadHandle) {
        // The sockets and buffers belong to the worker until it has ended, so
        // the wait goes on past the warning.
        if (WaitForSingleObject(threadHandle.get(), kStopWaitMs) == WAIT_TIMEOUT) {
            diagPrintf("スレッドが%lums以内に終了しません. 終了を待ちます port=%d\n",
                       static_cast<unsigned long>(kStopWaitMs), port);
            WaitForSingleObject(threadHandle.get(), INFINITE);
        }
        threadHandle.reset();
    }
    listenSocket.close();
    dataSocket.shutdownAndClose();
    connState = CONN_IDLE;
    diagPrintf("スレッド終了を検知しました\n");
}

void HB_SOCKETTCP::wakeWorker() {
    if (wakeEvent)
        SetEvent(wakeEvent.get());
}

// Ends early on a stop or a wake; every caller looks again at what it waits for.
void HB_SOCKETTCP::pause(int milliseconds) {
    HANDLE events[2];
    DWORD count = 0;
    if (stopEvent)
        events[count++] = stopEvent.get();
    if (wakeEvent)
        events[count++] = wakeEvent.get();
    if (count)
        WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(milliseconds));
    else
        Sleep(static_cast<DWORD>(milliseconds));
}

unsigned __stdcall HB_SOCKETTCP::threadEntry(void* self) {
    return static_cast<HB_SOCKETTCP*>(self)->threadProc();
}

unsigned HB_SOCKETTCP::threadProc() {
    diagPrintf("スレッド開始 port=%d\n", getPort());
    if (socketType == SOCKTYPE_CLIENT)
        executeClient();
    else if (socketType == SOCKTYPE_SERVER)
        executeServer();
    else if (socketType == SOCKTYPE_ACCEPTED)
        executeAccepted();
    else if (socketType == SOCKTYPE_CONNECTS_ITSELF)
        executeConnectsItself();
    else
        diagPrintf("スレッド起動失敗：サーバ・クライアント種別が設定されていません\n");
    diagPrintf("スレッド終了 port=%d\n", getPort());
    return 0;
}

int HB_SOCKETTCP::acceptConnection() {
    connState = CONN_ACCEPTING;
    for (;;) {
        if (stopRequested) {
            connState = CONN_IDLE;
            return 0;
        }
        SOCKET listening = listenSocket.get();
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listening, &readable);
        timeval timeout = {0, kAcceptPollMs * 1000};
        int ready = select(0, &readable, nullptr, nullptr, &timeout);
        if (ready == 0)
            continue;
        if (ready > 0) {
            int length = sizeof peerAddress;
            SOCKET accepted = accept(listening, reinterpret_cast<sockaddr*>(&peerAddress), &length);
            if (accepted != INVALID_SOCKET) {
                dataSocket.reset(accepted);
                break;
            }
            if (WSAGetLastError() == WSAEWOULDBLOCK)
                continue; // the client left between select and accept
        }
        diagPrintf("accept Error: %d\n", WSAGetLastError());
        connState = CONN_IDLE;
        return 0;
    }
    diagPrintf("accepted connection from %s, port=%d\n", inet_ntoa(peerAddress.sin_addr),
               ntohs(peerAddress.sin_port));
    connState = CONN_CONNECTED;
    return 1;
}

// Reads behind the room for a header, so that the bytes become a packet where
// they are.
int HB_SOCKETTCP::receiveFromTcp() {
    if (recvLength <= 0 || recvLength > TCP_BUFFER_SIZE - PACKET_HEADER_SIZE)
        recvLength = PACKET_DATA_MAX;
    int n = recv(dataSocket.get(), reinterpret_cast<char*>(recvBuffer) + PACKET_HEADER_SIZE,
                 recvLength, 0);
    if (n > 0) {
        recvLength = n;
        return 1;
    }
    int error = WSAGetLastError();
    if (n == SOCKET_ERROR && error == WSAEWOULDBLOCK) {
        recvLength = -1;
        return 1;
    }
    diagPrintf("Thread:recv Error : 0x%x,n=%d\n", static_cast<unsigned>(error), n);
    recvLength = 0;
    return 0;
}

// Writes what is left of sendBuffer, as far as the local end takes it now. A
// local end that is slow to read is waited for (WRITE_BLOCKED: the relay goes
// on with the other direction and comes back when the socket is writable);
// only one that has taken nothing at all for the stall limit, or an error,
// ends the connection.
HB_SOCKETTCP::WriteResult HB_SOCKETTCP::sendToTcp() {
    while (sendOffset < sendLength) {
        int n = send(dataSocket.get(), reinterpret_cast<const char*>(sendBuffer) + sendOffset,
                     sendLength - sendOffset, 0);
        if (n != SOCKET_ERROR) {
            sendOffset += n;
            sendProgressMs = steadyMilliseconds();
            continue;
        }
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            diagPrintf("Thread:send Error : %d\n", error);
            return WRITE_FAILED;
        }
        long long stalled = steadyMilliseconds() - sendProgressMs;
        if (stalled < sendStallLimitMs)
            return WRITE_BLOCKED;
        diagPrintf("Thread:send Error the local end took nothing for %d ms port=%d\n",
                   static_cast<int>(stalled), port);
        diagPrintf("Thread:send Error Send WaitCount OVER : %d\n", error);
        return WRITE_FAILED;
    }
    return WRITE_DONE;
}

// Goes on with the write in sendBuffer. Returns 1 when the connection ends.
int HB_SOCKETTCP::finishWrite(bool serverRole, RelayEnd* end) {
    WriteResult result = sendToTcp();
    if (result == WRITE_BLOCKED)
        return 0;
    if (result == WRITE_DONE) {
        diagPrintf("Thread:Send complete! port=%d,len=%d\n", port, sendLength);
        recordReceived += static_cast<unsigned long long>(sendLength);
        return 0;
    }
    if (serverRole)
        diagPrintf("Thread:Send Error! port=%d, len=%d\n", port, sendLength);
    else
        diagPrintf("Thread:Send Fatal Error exit thread port=%d\n", port);
    *end = RELAY_SEND_FAILED;
    return 1;
}

void HB_SOCKETTCP::buildControlPacket(int code) {
    memset(sendBuffer, 0, sizeof sendBuffer);
    PacketHeader header;
    header.port = static_cast<uint16_t>(wirePort);
    header.kind = KIND_CONNECTION;
    header.code = static_cast<uint16_t>(code);
    header.write(sendBuffer);
}

// Control packets are not dropped for a full queue: the stream empties it
// every tick, so the worker waits for room unless it is told to stop.
int HB_SOCKETTCP::queueControlPacket(int code) {
    buildControlPacket(code);
    for (;;) {
        if (outQueue.isNotFull() && outQueue.enque(sendBuffer, PACKET_HEADER_SIZE))
            return 1;
        if (stopRequested)
            return outQueue.enque(sendBuffer, PACKET_HEADER_SIZE);
        pause(kRelayPauseMs);
    }
}

void HB_SOCKETTCP::queueConnectRequest() {
    queueControlPacket(CONNECT_REQUEST);
}

void HB_SOCKETTCP::queueDisconnectRequest() {
    queueControlPacket(DISCONNECT_REQUEST);
}

// The packet is built around the bytes read, in recvBuffer: sendBuffer may
// still hold a write that the local end has not taken yet. The caller saw room
// in the outQueue, and only this thread fills it, so the enque is not refused.
int HB_SOCKETTCP::queueReceivedData() {
    memset(recvBuffer, 0, PACKET_HEADER_SIZE);
    PacketHeader header;
    header.dataSize = static_cast<uint16_t>(recvLength);
    header.port = static_cast<uint16_t>(wirePort);
    header.kind = KIND_DATA;
    header.write(recvBuffer);
    return outQueue.enque(recvBuffer, PACKET_HEADER_SIZE + recvLength);
}

// Handles at most one packet from the peer. Returns 1 when the connection ends.
int HB_SOCKETTCP::relayPeerPacket(bool serverRole, RelayEnd* end) {
    int stored = 0;
    if (!inQueue.deque(recvBuffer, &stored))
        return 0;
    PacketHeader header = PacketHeader::read(recvBuffer);
    if (header.kind == KIND_CONNECTION && header.code == DISCONNECT_REQUEST) {
        *end = RELAY_PEER_DISCONNECT;
        return 1;
    }
    if (header.kind != KIND_DATA)
        return 0;
    int dataSize = header.dataSize;
    if (serverRole)
        diagPrintf("Thread:A2A-Recieve len=%d\n", dataSize);
    if (PACKET_HEADER_SIZE + dataSize > stored || PACKET_HEADER_SIZE + dataSize > TCP_BUFFER_SIZE) {
        diagPrintf("Thread:A2A-Recieve DATA_SIZE_OVER port=%d,len=%d,packet=%d\n", port, dataSize,
                   stored);
        return 0;
    }
    sendLength = dataSize;
    sendOffset = 0;
    sendProgressMs = steadyMilliseconds();
    memset(sendBuffer, 0, sizeof sendBuffer);
    memcpy(sendBuffer, recvBuffer + PACKET_HEADER_SIZE, static_cast<size_t>(dataSize));
    return finishWrite(serverRole, end);
}

// Everything the peer has sent so far goes to TCP in one pass: the stream
// delivers at most one packet per tick, so the queue never holds much, and a
// worker that took one per pass would fall behind the tick whenever a pass
// runs late. While the local end has not taken a whole packet, no further one
// is taken from the inQueue: the queue fills, and the stream stops reading
// from the messenger. Returns 1 when the connection ends.
int HB_SOCKETTCP::relayPeerPackets(bool serverRole, RelayEnd* end) {
    if (writePending() && finishWrite(serverRole, end))
        return 1;
    int handled = 0;
    for (; handled < QUE_ENTRY_MAX && !writePending() && !inQueue.isEmpty(); ++handled)
        if (relayPeerPacket(serverRole, end))
            return 1;
    // Room in the inQueue may free a READ the stream held back.
    if (handled > 0 && promptRelay)
        RelayNotice::post();
    return 0;
}

// Reads at most one chunk into the outQueue (none while it is full, which is
// the back-pressure towards the local program): on every 20 ms pass, and at
// once when the queue has run empty, so that the stream's next tick has a
// packet. Between passes the bytes a local program writes in small pieces
// gather in the socket and leave as one packet. Returns 0 when TCP failed.
int HB_SOCKETTCP::readTcpIntoOutQueue(bool serverRole, bool passDue) {
    if (!outQueue.isNotFull()) {
        if (serverRole && passDue)
            diagPrintf("PORT%d A2ASEND QUE FULL\n", port);
        return 1;
    }
    if (promptRelay)
        return readTcpPromptly();
    if (!passDue && !outQueue.isEmpty())
        return 1;
    recvLength = PACKET_DATA_MAX;
    if (!receiveFromTcp())
        return 0;
    if (recvLength > 0)
        queueRead(serverRole);
    return 1;
}

void HB_SOCKETTCP::queueRead(bool serverRole) {
    if (serverRole)
        diagPrintf("Thread:TCP-Recieve port=%d,len=%d\n", port, recvLength);
    if (queueReceivedData())
        recordSent += static_cast<unsigned long long>(recvLength);
}

// Whatever the local end has sent, as long as the outQueue has room; the
// stream writes it as soon as it is told.
int HB_SOCKETTCP::readTcpPromptly() {
    for (int reads = 0; reads < kPromptReadsPerPass && outQueue.isNotFull(); ++reads) {
        recvLength = PACKET_DATA_MAX;
        if (!receiveFromTcp())
            return 0;
        if (recvLength <= 0)
            break;
        queueRead(false);
        RelayNotice::post();
    }
    return 1;
}

// Waits until the pass is due, the stream wakes us, or, while we would read
// at once or wait to write, the socket has news.
void HB_SOCKETTCP::waitForRelayWork(HANDLE socketEvent, bool wantTcp, long long untilMs) {
    long long left = untilMs - steadyMilliseconds();
    if (left <= 0)
        return;
    HANDLE events[3] = {stopEvent.get(), wakeEvent.get(), socketEvent};
    DWORD count = wantTcp && socketEvent ? 3 : 2;
    DWORD result = WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(left));
    if (result == WAIT_OBJECT_0 + 2) {
        WSANETWORKEVENTS happened;
        WSAEnumNetworkEvents(dataSocket.get(), socketEvent, &happened); // resets the event
    }
}

// One thread serves both directions. Each pass writes what the peer sent to
// TCP and reads from TCP for the peer; a pass is due every 20 ms, and a wake
// from the stream or arriving bytes start one early.
HB_SOCKETTCP::RelayEnd HB_SOCKETTCP::relay(bool serverRole) {
    ScopedHandle socketEvent(WSACreateEvent());
    if (!socketEvent ||
        WSAEventSelect(dataSocket.get(), socketEvent.get(), FD_READ | FD_WRITE | FD_CLOSE) != 0)
        socketEvent.reset(); // the 20 ms passes alone still relay everything
    u_long nonBlocking = 1;
    ioctlsocket(dataSocket.get(), FIONBIO, &nonBlocking);
    if (serverRole)
        diagPrintf("thread:Server port=%d start tcp rcv-send\n", port);
    long long lastPass = steadyMilliseconds() - kRelayPauseMs;
    sendLength = 0; // a write left by an earlier connection is not this one's
    sendOffset = 0;
    RelayEnd end = RELAY_STOPPED;
    while (!stopRequested) {
        long long now = steadyMilliseconds();
        bool passDue = now - lastPass >= kRelayPauseMs;
        if (passDue)
            lastPass = now;
        if (!readTcpIntoOutQueue(serverRole, passDue)) {
            diagPrintf("Thread:Recv Fatal Error exit thread port=%d\n", port);
            end = RELAY_RECV_FAILED;
            break;
        }
        if (relayPeerPackets(serverRole, &end))
            break;
        // With nothing queued either way, only a wake, a stop or the local
        // program's bytes can bring work: the passes rest, and an idle
        // connection costs no CPU.
        // A write the local end did not take goes on when the socket says
        // it is writable (or at the next pass).
        bool outQueueEmpty = outQueue.isEmpty();
        bool writing = writePending();
        bool promptRoom = promptRelay && outQueue.isNotFull();
        bool idle = socketEvent && outQueueEmpty && !writing && inQueue.isEmpty();
        waitForRelayWork(socketEvent.get(), outQueueEmpty || writing || promptRoom,
                         lastPass + (idle ? kIdleRelayPauseMs : kRelayPauseMs));
    }
    if (socketEvent)
        WSAEventSelect(dataSocket.get(), nullptr, 0);
    return end;
}

int HB_SOCKETTCP::takesPeerPackets() const {
    if (connState != CONN_CONNECTED)
        return 0;
    return socketType == SOCKTYPE_SERVER && connectReply == CONNECT_WAIT ? 0 : 1;
}

int HB_SOCKETTCP::waitConnectPeer() {
    while (!stopRequested) {
        int reply = connectReply;
        if (reply == CONNECT_WAIT) {
            diagPrintf("WaitConnectPeer");
            pause(kPeerPollMs);
        } else if (reply == CONNECT_OK) {
            diagPrintf("Thread:CONNECT_OK detect:port:%d\n", port);
            return 1;
        } else if (reply == CONNECT_NG) {
            diagPrintf("Thread:CONNECT_NG detect:port:%d\n", port);
            return 0;
        } else {
            pause(100);
        }
    }
    return 0;
}

void HB_SOCKETTCP::endConnection() {
    connState = CONN_IDLE;
    dataSocket.shutdownAndClose();
}

// One client from connect request to its end, with its record row.
void HB_SOCKETTCP::serveAccepted() {
    diagPrintf("Thread:accept exec　OK:port:%d\n", port);
    char client[64];
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&peerAddress.sin_addr);
    formatText(client, sizeof client, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
               static_cast<unsigned>(ntohs(peerAddress.sin_port)));
    beginRecord(client);
    connectReply = CONNECT_WAIT;
    // Leftovers of an earlier connection go before the request leaves, so
    // nothing the peer sends for the new one can be caught by the reset.
    inQueue.reset();
    queueConnectRequest();
    diagPrintf("Thread:PEERにconnect-RequestをQueしました\n");
    if (!waitConnectPeer()) {
        endConnection();
        finishRecord(connectReply == CONNECT_NG ? ENDING_REFUSED : stopEnding.load());
        return;
    }
    RelayEnd end = relay(true);
    switch (end) {
    // The state turns idle before the request is queued: the stream may
    // write packets carrying our state while the request waits for room.
    case RELAY_RECV_FAILED:
        connState = CONN_IDLE;
        queueDisconnectRequest();
        endConnection();
        diagPrintf("PORT(%d):PEERから切断されました.\n", port);
        break;
    case RELAY_SEND_FAILED:
        connState = CONN_IDLE;
        queueDisconnectRequest();
        endConnection();
        break;
    case RELAY_PEER_DISCONNECT:
        endConnection(); // the peer knows already: nothing is sent back
        break;
    case RELAY_STOPPED:
        break;
    }
    finishRecord(endingOf(end, true));
}

void HB_SOCKETTCP::executeAccepted() {
    threadRunning = 1;
    serveAccepted();
    dataSocket.shutdownAndClose();
    connState = CONN_IDLE;
    threadRunning = 0;
}

void HB_SOCKETTCP::executeServer() {
    diagPrintf("executeServer Start:port:%d\n", port);
    threadRunning = 1;
    while (!stopRequested) {
        if (!acceptConnection()) {
            // Never relay on a socket that accept did not give us.
            dataSocket.close();
            if (!stopRequested)
                pause(kRelayPauseMs);
            continue;
        }
        serveAccepted();
    }
    queueDisconnectRequest();
    dataSocket.shutdownAndClose();
    threadRunning = 0;
    diagPrintf("Server Thread end:port:%d\n", port);
    connState = CONN_IDLE;
}

void HB_SOCKETTCP::executeClient() {
    threadRunning = 1;
    relayClient();
    threadRunning = 0;
}

void HB_SOCKETTCP::relayClient() {
    RelayEnd end = relay(false);
    diagPrintf("Client Thread:end :port:%d\n", port);
    queueDisconnectRequest();
    dataSocket.shutdownAndClose();
    connState = CONN_IDLE;
    finishRecord(endingOf(end, false));
}

// Whatever the peer sends meanwhile waits in the inQueue and is written once
// the connection is up. A connect that never came up leaves its row here: the
// peer hears of it through the stream, which reads serviceConnect.
void HB_SOCKETTCP::executeConnectsItself() {
    threadRunning = 1;
    if (connectInWorker()) {
        serviceState = SERVICE_CONNECTED;
        noticeConnectOutcome();
        relayClient();
    } else {
        int ending = stopRequested ? stopEnding.load() : ENDING_REFUSED;
        ConnectionReport::publishUnconnected(contact, targetHost, port, ending);
        serviceState = SERVICE_CONNECT_FAILED;
        noticeConnectOutcome();
    }
    threadRunning = 0;
}

// The stream answers the peer at once instead of at its next tick.
void HB_SOCKETTCP::noticeConnectOutcome() {
    if (promptRelay)
        RelayNotice::post();
}

// A connect that the stop can cut short: a service whose host drops our SYN
// would otherwise hold the worker, and whoever stops it, for the system's
// whole connect timeout. Returns 1 once connected.
int HB_SOCKETTCP::connectInWorker() {
    openClientSocket();
    if (!dataSocket.valid())
        return failConnect(WSAGetLastError() ? WSAGetLastError() : WSAENOTSOCK);
    if (!resolveTarget())
        return failConnect(resolveError);
    ScopedHandle connectEvent(WSACreateEvent());
    if (!connectEvent || WSAEventSelect(dataSocket.get(), connectEvent.get(), FD_CONNECT) != 0)
        return failConnect(WSAGetLastError());
    int error = 0;
    if (connect(dataSocket.get(), reinterpret_cast<sockaddr*>(&targetAddress),
                sizeof targetAddress) == SOCKET_ERROR)
        error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK)
        error = awaitConnect(connectEvent.get());
    WSAEventSelect(dataSocket.get(), nullptr, 0);
    if (error)
        return failConnect(error);
    markConnected();
    return 1;
}

// The connect's own result, or WSAEINTR when the worker is told to stop first.
int HB_SOCKETTCP::awaitConnect(HANDLE connectEvent) {
    HANDLE events[2] = {connectEvent, stopEvent.get()};
    DWORD count = stopEvent ? 2 : 1;
    while (!stopRequested) {
        DWORD result = WaitForMultipleObjects(count, events, FALSE, kConnectPollMs);
        if (result == WAIT_TIMEOUT)
            continue;
        if (result != WAIT_OBJECT_0)
            break;
        WSANETWORKEVENTS happened = {};
        if (WSAEnumNetworkEvents(dataSocket.get(), connectEvent, &happened) != 0)
            return WSAGetLastError();
        if (happened.lNetworkEvents & FD_CONNECT)
            return happened.iErrorCode[FD_CONNECT_BIT];
    }
    return WSAEINTR;
}

// ---- the record of connections ----

void HB_SOCKETTCP::setContact(const char* name) {
    copyText(contact, name);
}

void HB_SOCKETTCP::beginRecord(const char* localEnd) {
    copyText(recordLocalEnd, localEnd);
    recordSent = 0;
    recordReceived = 0;
    recordStarted = static_cast<long long>(time(nullptr));
}

// The local end failing is the local program's (Client side) or the
// service's (Server side) doing as far as this side can tell: a closed
// socket and one that stopped taking bytes look alike to a relay.
int HB_SOCKETTCP::endingOf(RelayEnd end, bool serverRole) const {
    switch (end) {
    case RELAY_RECV_FAILED:
    case RELAY_SEND_FAILED:
        return serverRole ? ENDING_LOCAL : ENDING_SERVICE;
    case RELAY_PEER_DISCONNECT:
        return ENDING_PEER;
    case RELAY_STOPPED:
    default:
        return stopEnding;
    }
}

void HB_SOCKETTCP::finishRecord(int ending) {
    long long started = recordStarted.exchange(0);
    if (started == 0)
        return; // no connection was up, or it is reported already
    ConnectionFacts facts = {};
    facts.started = started;
    facts.ended = static_cast<long long>(time(nullptr));
    copyText(facts.contact, contact);
    copyText(facts.localEnd, recordLocalEnd);
    facts.sent = recordSent;
    facts.received = recordReceived;
    facts.ending = ending;
    ConnectionReport::publish(facts);
}

int HB_SOCKETTCP::getCurrent(ConnectionFacts* facts) const {
    long long started = recordStarted;
    if (started == 0)
        return 0;
    *facts = ConnectionFacts();
    facts->started = started;
    copyText(facts->contact, contact);
    facts->sent = recordSent;
    facts->received = recordReceived;
    return 1;
}
